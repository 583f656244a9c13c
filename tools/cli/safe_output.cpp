// SPDX-License-Identifier: MIT
#include "safe_output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace vornel::cli {

namespace fs = std::filesystem;
using vornel::host::Error;
using vornel::host::Result;
using vornel::host::Status;

namespace {

// A bare file name has an empty parent, so "clip.mp4" gives "." and "/tmp/clip.mp4" gives "/tmp";
// callers can put "/" and a name after the result.
std::string directory_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// The first file of a sequence (numbered from 1, as the image muxer starts); the pattern itself
// when it does not number files.
std::string first_of_sequence(const std::string& pattern) {
  char name[4096];
  // With "img%03d.png" this gives "img001.png".
  if (av_get_frame_filename(name, sizeof name, pattern.c_str(), 1) < 0) return pattern;
  return name;
}

// An inode number is unique only within its device, so both must match. Two different paths to one
// file, such as hard links, compare equal.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether a chain of links loops (or is longer than the system follows).
bool links_loop(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0 && errno == ELOOP;
}

// What a temporary name says of the run that made it: "vornel-PID@HOST-", the host cut to a
// name's safe characters, so that a later run on the same host can tell one whose process is
// gone (killed, the machine pre-empted) from one still running.
std::string host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "host";
  std::string host;
  for (const char* c = buf; *c != '\0' && host.size() < 32; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c)) || *c == '-' || *c == '.') host += *c;
  return host.empty() ? "host" : host;
}

std::string run_tag() { return "vornel-" + std::to_string(getpid()) + "@" + host_name() + "-"; }

// The longest name a file in `dir` may have.
size_t name_max(const std::string& dir) {
  const long n = pathconf(dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : 255;
}

// The start of the temporary names of OUT's file `name`: "." and the name, cut (at a character
// of UTF-8, where it is UTF-8) so that the whole temporary name fits within `room` bytes.
std::string temporary_prefix(const std::string& name, size_t room) {
  size_t keep = std::min(name.size(), room > 2 ? room - 2 : 0);
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return "." + name.substr(0, keep) + ".";
}

// Whether the process a temporary name's tag names is gone, on this host.
bool made_by_a_run_that_is_gone(const std::string& entry, const std::string& prefix) {
  if (entry.rfind(prefix + "vornel-", 0) != 0) return false;
  const std::string rest = entry.substr(prefix.size() + 7);
  const size_t at = rest.find('@');
  if (at == 0 || at == std::string::npos || at > 10) return false;
  for (size_t i = 0; i < at; ++i)
    if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
  const std::string host = host_name() + "-";
  if (rest.compare(at + 1, host.size(), host) != 0) return false;
  const long pid = std::stol(rest.substr(0, at));
  return pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes the temporary files (and a sequence's directories) beside OUT that runs whose
// process is gone left behind.
void remove_left_behind(const std::string& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!made_by_a_run_that_is_gone(name, prefix)) continue;
    std::error_code ignored;
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
      fs::remove_all(entry.path(), ignored);
    else
      fs::remove(entry.path(), ignored);
  }
}

// The umask can only be read by setting it, so it is cleared and put straight back. A umask of 022
// gives 0644.
mode_t new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

// Only the last path component counts, and it must hold exactly one '%', then optional digits,
// then 'd'. "img%03d.png" passes; "a%d_%d.png" fails on its second '%', and "100%.png" fails
// because '.' follows.
bool is_sequence(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const size_t percent = name.find('%');
  if (percent == std::string::npos) return false;
  size_t i = percent + 1;
  while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
  return i < name.size() && name[i] == 'd' && name.find('%', i) == std::string::npos;
}

std::string resolve_links(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {  // a loop ends here as a link; links_loop tells it
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1);
    const ssize_t n = readlink(at.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) return at;
    const fs::path target(std::string(buf.data(), static_cast<size_t>(n)));
    at = target.is_absolute() ? target.string() : (fs::path(directory_of(at)) / target).string();
  }
  return at;
}

bool written_directly(const std::string& out) {
  if (is_sequence(out)) return false;
  struct stat st;
  // stat follows links, so a link to a FIFO or character device also counts.
  return stat(out.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
}

bool output_exists(const std::string& out) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing. For a sequence only file
  // number 1 is looked at.
  return lstat((is_sequence(out) ? first_of_sequence(out) : out).c_str(), &st) == 0;
}

namespace {

// The files of a sequence that are there: numbered from `first` on while they follow one
// another, the first of them found among 0..4 as the image demuxer looks.
std::vector<std::string> files_of_sequence(const std::string& pattern, bool from_any_start) {
  // With files 3, 4 and 6 present, `from_any_start` finds 3 and 4 and stops at the gap; without it
  // the count starts at 1, which is missing, and the list is empty.
  std::vector<std::string> files;
  char name[4096];
  int n = 1;
  if (from_any_start) {
    for (n = 0; n < 5; ++n)
      if (av_get_frame_filename(name, sizeof name, pattern.c_str(), n) >= 0 && access(name, F_OK) == 0) break;
  }
  for (;; ++n) {
    if (av_get_frame_filename(name, sizeof name, pattern.c_str(), n) < 0 || access(name, F_OK) != 0) break;
    files.emplace_back(name);
  }
  return files;
}

}  // namespace

Status check_output(const std::string& in, const std::string& out_named, bool overwrite) {
  if (!is_sequence(out_named) && links_loop(out_named))
    return Error{"cannot write " + out_named + ": its symbolic links make a loop (" + std::strerror(ELOOP) + ")"};
  // A FIFO or a device is written as it is: nothing there to lose, no file to replace.
  if (written_directly(out_named)) return {};
  struct stat named;
  if (!is_sequence(out_named) && stat(out_named.c_str(), &named) == 0 && !S_ISREG(named.st_mode) &&
      !S_ISDIR(named.st_mode))
    return Error{"cannot write " + out_named + ": it is neither a file, a FIFO nor a character device"};
  // A link is written through to its target, in the target's directory.
  const std::string out = is_sequence(out_named) ? out_named : resolve_links(out_named);
  const std::string dir = directory_of(out);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error{"cannot write " + out + ": the directory " + dir + " does not exist"};
  if (access(dir.c_str(), W_OK | X_OK) != 0)
    return Error{"cannot write " + out + ": the directory " + dir + " is not writable (" + std::strerror(errno) + ")"};
  // Every file the output would replace against every file of the input: a sequence as IN and
  // OUT is checked file by file.
  std::vector<struct stat> inputs;
  struct stat in_st;
  if (in == "-") {
    if (fstat(STDIN_FILENO, &in_st) == 0) inputs.push_back(in_st);
  } else if (is_sequence(in)) {
    for (const std::string& f : files_of_sequence(in, true))
      if (stat(f.c_str(), &in_st) == 0) inputs.push_back(in_st);
  } else if (stat(in.c_str(), &in_st) == 0) {
    inputs.push_back(in_st);
  }
  const std::vector<std::string> targets = is_sequence(out) ? files_of_sequence(out, false) : std::vector<std::string>{out};
  for (const std::string& target : targets) {
    struct stat out_st;
    if (stat(target.c_str(), &out_st) != 0) continue;  // nothing there to lose
    if (S_ISDIR(out_st.st_mode)) return Error{"cannot write " + target + ": it is a directory"};
    for (const struct stat& i : inputs)
      if (same_file(i, out_st))
        return Error{(target == out_named || is_sequence(out) ? target : out_named + " (" + target + ")") +
                     " is the input file itself" + std::string(in == "-" ? " (standard input reads it)" : "") +
                     "; writing it would destroy the input"};
  }
  for (const std::string& target : targets)
    if (access(target.c_str(), F_OK) == 0 && !overwrite)
      return Error{target + " exists; give -y (--overwrite) to replace it"};
  return {};
}

Result<SafeOutput> SafeOutput::create(const std::string& named) {
  SafeOutput s;
  if (written_directly(named)) {
    s.out_ = s.path_ = named;
    s.direct_ = true;
    return s;
  }
  if (!is_sequence(named) && links_loop(named))
    return Error{"cannot write " + named + ": its symbolic links make a loop (" + std::strerror(ELOOP) + ")"};
  const std::string out = is_sequence(named) ? named : resolve_links(named);
  s.out_ = out;
  s.sequence_ = is_sequence(out);
  const std::string dir = directory_of(out);
  const std::string name = fs::path(out).filename().string();
  const std::string tag = run_tag();
  if (s.sequence_) {
    remove_left_behind(dir, ".");
    std::string tmpl = dir + "/." + tag + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
      return Error{"cannot make a temporary directory in " + dir + ": " + std::strerror(errno)};
    s.dir_ = buf.data();
    s.path_ = s.dir_ + "/" + name;
    return s;
  }
  std::string ext = fs::path(name).extension().string();
  if (ext.size() > 16) ext.clear();
  // Every name the directory takes works: a long one is cut in the temporary name.
  const size_t tail = tag.size() + 6 + ext.size();
  const size_t room = name_max(dir);
  const std::string prefix = temporary_prefix(name, room > tail + 2 ? room - tail : 2);
  remove_left_behind(dir, prefix);
  std::string tmpl = dir + "/" + prefix + tag + "XXXXXX" + ext;
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const int fd = mkstemps(buf.data(), static_cast<int>(ext.size()));
  if (fd < 0) return Error{"cannot make a temporary file in " + dir + ": " + std::strerror(errno)};
  close(fd);
  s.path_ = buf.data();
  return s;
}

SafeOutput::SafeOutput(SafeOutput&& o) noexcept
    : out_(std::move(o.out_)), path_(std::move(o.path_)), dir_(std::move(o.dir_)), sequence_(o.sequence_),
      direct_(o.direct_), done_(o.done_) {
  // The moved-from object must not delete the temporary that the new one now owns.
  o.done_ = true;
}

SafeOutput::~SafeOutput() {
  if (!done_) remove_temporary();
}

void SafeOutput::remove_temporary() {
  if (direct_) return;
  // Errors go to `ec` instead of being thrown, as this runs in the destructor.
  std::error_code ec;
  if (sequence_) {
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  } else if (!path_.empty()) {
    fs::remove(path_, ec);
  }
}

Status SafeOutput::commit(bool overwrite) {
  if (direct_) {
    done_ = true;
    return {};
  }
  if (!sequence_) {
    struct stat st;
    // mkstemps creates the file readable by its owner only, so it takes the mode of the file it
    // replaces, or the default for a new one. This must be read before the rename replaces that
    // file.
    const mode_t mode = stat(out_.c_str(), &st) == 0 ? (st.st_mode & 07777) : new_file_mode();
    if (!overwrite && access(out_.c_str(), F_OK) == 0) return Error{out_ + " appeared during the run; it was left as it was"};
    // The mode is set first, so the file never appears under its final name with the temporary's
    // permissions. On failure `done_` stays false and the destructor removes the temporary.
    if (chmod(path_.c_str(), mode) != 0 || rename(path_.c_str(), out_.c_str()) != 0)
      return Error{"cannot put " + out_ + " in place: " + std::strerror(errno)};
    done_ = true;
    return {};
  }
  // A sequence: its files move into place one by one, after a check that none would replace a
  // file that is there.
  const std::string dir = directory_of(out_);
  // Listed in full before anything moves, since the renames change the directory being read.
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) files.push_back(entry.path());
  if (ec) return Error{"cannot read " + dir_ + ": " + ec.message()};
  if (!overwrite)
    for (const fs::path& f : files)
      if (fs::exists(fs::path(dir) / f.filename()))
        return Error{(fs::path(dir) / f.filename()).string() + " exists; give -y (--overwrite) to replace it"};
  for (const fs::path& f : files) {
    if (rename(f.c_str(), (fs::path(dir) / f.filename()).c_str()) != 0)
      return Error{"cannot put " + (fs::path(dir) / f.filename()).string() + " in place: " + std::strerror(errno)};
    chmod((fs::path(dir) / f.filename()).c_str(), new_file_mode());
  }
  // rmdir removes only an empty directory, which this is once every entry has moved.
  rmdir(dir_.c_str());
  done_ = true;
  return {};
}

}  // namespace vornel::cli
