// SPDX-License-Identifier: MIT
#include "process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

// Runs programs from argument vectors and moves data to or from them in two ways. Child resolves
// the program itself and holds one end of an optional pipe; capture_output drains that pipe to its
// end and only then waits, because waiting closes it. run_captured goes around Child and sends the
// output to files, so neither stream can fill a pipe and stall the program. The remaining helpers
// finish partial reads and writes, and poll /proc for a signal handler.
extern char** environ;

namespace vornel::test_support {

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string dirs = path;
  size_t start = 0;
  // The <= lets a trailing colon count as one last empty entry: for "/bin:" start reaches 5, the
  // size, and the loop runs once more.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty PATH entry means the current directory.
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return "";
}

Child::Child(const std::vector<std::string>& argv, Pipe pipe) {
  const std::string program = find_program(argv.at(0));
  if (program.empty()) {
    error_ = argv[0] + " not found on PATH";
    return;
  }
  int fds[2] = {-1, -1};
  // Close-on-exec keeps the original ends out of the child; a child holding the write end of its
  // own input would never see that input end. The dup2 copies below stay open across the exec.
  if (pipe != Pipe::kNone && ::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("cannot make a pipe: ") + std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipe == Pipe::kToChild) posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  if (pipe == Pipe::kFromChild) posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's end is closed here even when the spawn failed. If the parent kept the write end,
  // reading the child's output would never reach end of file.
  if (pipe == Pipe::kToChild) {
    ::close(fds[0]);
    fd_ = fds[1];
  } else if (pipe == Pipe::kFromChild) {
    ::close(fds[1]);
    fd_ = fds[0];
  }
  // posix_spawn returns its error code, so the message is built from rc, not errno.
  if (rc != 0) {
    pid_ = -1;
    close_pipe();
    error_ = "cannot start " + program + ": " + std::strerror(rc);
  }
}

Child::~Child() {
  if (pid_ > 0) wait();
  close_pipe();
}

void Child::close_pipe() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Child::wait() {
  // Closing first gives a child that reads its input the end of file it may be waiting for, which
  // avoids a deadlock.
  close_pipe();
  if (pid_ <= 0) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Forgetting the pid makes a second wait, or the destructor, leave alone a number the system may
  // have reused.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string capture_output(const std::vector<std::string>& argv, int* status) {
  Child child(argv, Child::Pipe::kFromChild);
  std::string out;
  if (!child.running()) {
    *status = -1;
    return out;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(child.fd(), buf, sizeof buf);
    if (n > 0)
      out.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  *status = child.wait();
  return out;
}

size_t read_full(int fd, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, static_cast<char*>(buf) + got, n - got);
    if (r > 0)
      got += static_cast<size_t>(r);
    else if (r == 0 || errno != EINTR)
      break;
  }
  return got;
}

bool write_full(int fd, const void* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, static_cast<const char*>(buf) + done, n - done);
    if (w > 0)
      done += static_cast<size_t>(w);
    else if (w < 0 && errno == EINTR)
      continue;
    else
      return false;
  }
  return true;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Ran run_captured(const std::vector<std::string>& argv, const std::string& scratch, const std::string& stdin_path) {
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  // The names are fixed, so runs that overlap need separate scratch folders.
  const std::string out = scratch + "/run.stdout", err = scratch + "/run.stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  Ran r;
  if (posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, cargs.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // For example, SIGKILL is 9 and gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

bool wait_until_catching(pid_t pid, int sig, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  do {
    std::ifstream in(status);
    // SigCgt is a hexadecimal mask with signal n at bit n - 1: SIGTERM, 15, is bit 14, or 4000.
    for (std::string line; std::getline(in, line);)
      if (line.rfind("SigCgt:", 0) == 0 && ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1)) return true;
    if (!in.is_open() && !std::ifstream(status).is_open()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace vornel::test_support
