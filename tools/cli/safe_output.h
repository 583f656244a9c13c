// Writing an output so that a failed or interrupted run loses nothing: the output is written
// under a temporary name in its own directory and put in place by a rename only when everything
// succeeded. An image sequence (a name with a %d pattern) is written into a temporary
// directory beside it, and its files are moved into place at the end.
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
  bool sequence_ = false, done_ = false;
};

}  // namespace vornel::cli

#endif
