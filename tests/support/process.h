// SPDX-License-Identifier: MIT
// Child processes started from an argument vector (never through a shell, so no file name or
// value can change what runs), with a pipe to their standard input or from their output.
#ifndef VORNEL_TESTS_PROCESS_H
#define VORNEL_TESTS_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace vornel::test_support {

// The full path of a program found on PATH, or "" when there is none.
std::string find_program(const std::string& name);

class Child {
 public:
  enum class Pipe { kNone, kToChild, kFromChild };
  // Starts argv[0] (looked up on PATH) with the given pipe; check running() after.
  Child(const std::vector<std::string>& argv, Pipe pipe);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  int fd() const { return fd_; }  // our end of the pipe, -1 when none
  void close_pipe();
  // Closes the pipe and waits; the exit status, or -1 when the child did not exit normally.
  int wait();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string error_;
};

// Runs a program to the end and returns what it wrote on standard output; status gets its
// exit status (-1 when it could not be started or did not exit normally).
std::string capture_output(const std::vector<std::string>& argv, int* status);

// What a program run to its end did: its exit status (128 + the signal when a signal ended it,
// -1 when it could not be started) and what it wrote on standard output and error.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs argv[0] (looked up on PATH) with standard input from the file stdin_path, and standard
// output and error captured through files in the folder scratch.
Ran run_captured(const std::vector<std::string>& argv, const std::string& scratch,
                 const std::string& stdin_path = "/dev/null");

// Waits, up to `seconds`, until the process `pid` catches the signal `sig` (a handler is set
// for it); false when it does not in time or has gone. A test that signals a program it just
// started waits for this first: before then the signal meets whatever the program set up so far
// (its default action, or, in vornel run, a hold until the run catches it).
bool wait_until_catching(pid_t pid, int sig, double seconds);

// The contents of a file; empty when it cannot be read.
std::string slurp(const std::string& path);

// Reads exactly n bytes unless the stream ends first; returns the bytes read.
size_t read_full(int fd, void* buf, size_t n);
// Writes all n bytes; false when the reader has gone away or writing failed.
bool write_full(int fd, const void* buf, size_t n);

}  // namespace vornel::test_support

#endif
