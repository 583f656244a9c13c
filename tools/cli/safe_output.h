// SPDX-License-Identifier: MIT
// Writing an output so that a failed or interrupted run loses nothing: the output is written
// under a temporary name in its own directory and put in place by a rename only when everything
// succeeded, with the mode of the file it replaces. A symbolic link is written through: the
// temporary file is made beside its target, which the rename replaces. A FIFO or a character
// device is written directly. An image sequence (a name with a %d pattern) is written into a temporary
// directory beside it, and its files are moved into place at the end.
//
// A temporary name carries the process and host that made it (".NAME.vornel-PID@HOST-XXXXXX.ext",
// NAME cut where the whole would be too long for the directory), so that the next run on OUT
// removes what a run whose process is gone (killed, pre-empted) left. Links that make a loop
// are refused, never replaced.
#ifndef VORNEL_CLI_SAFE_OUTPUT_H
#define VORNEL_CLI_SAFE_OUTPUT_H

#include <string>

#include "vornel_host/result.h"

namespace vornel::cli {

// Whether a name is an image sequence pattern ("frames/%04d.png").
bool is_sequence(const std::string& path);

// Checks before a run that OUT can be written and would destroy nothing: its directory
// exists and is writable, it is not the input (however spelled: a link, another path, or what
// standard input reads when IN is "-"), and it does not exist unless overwriting is allowed.
vornel::host::Status check_output(const std::string& in, const std::string& out, bool overwrite);

// Whether OUT is there (for a sequence: its first file); a dangling link counts.
bool output_exists(const std::string& out);
// Whether OUT is a FIFO or a character device (after its links): written as it is, without a
// temporary file or a rename.
bool written_directly(const std::string& out);
// Where a chain of symbolic links ends (the path itself when it is no link).
std::string resolve_links(const std::string& path);

class SafeOutput {
 public:
  static vornel::host::Result<SafeOutput> create(const std::string& out);
  SafeOutput(SafeOutput&& other) noexcept;
  SafeOutput& operator=(SafeOutput&&) = delete;
  SafeOutput(const SafeOutput&) = delete;
  ~SafeOutput();  // removes whatever was not put in place

  // Where to write: the temporary file, or the pattern inside the temporary directory.
  const std::string& path() const { return path_; }
  // Puts the output in place, replacing an existing one only when `overwrite` is set.
  vornel::host::Status commit(bool overwrite);

 private:
  SafeOutput() = default;
  void remove_temporary();
  std::string out_, path_, dir_;  // dir_: the temporary directory of a sequence
  bool sequence_ = false, direct_ = false, done_ = false;
};

}  // namespace vornel::cli

#endif
