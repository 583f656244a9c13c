#include "safe_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string directory_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// The first file of a sequence (numbered from 1, as the image muxer starts); the pattern itself
// when it does not number files.
std::string first_of_sequence(const std::string& pattern) {
  char name[4096];
  if (av_get_frame_filename(name, sizeof name, pattern.c_str(), 1) < 0) return pattern;
  return name;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

mode_t new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

bool is_sequence(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const size_t percent = name.find('%');
  if (percent == std::string::npos) return false;
  size_t i = percent + 1;
  while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
  return i < name.size() && name[i] == 'd' && name.find('%', i) == std::string::npos;
}

Status check_output(const std::string& in, const std::string& out, bool overwrite) {
  const std::string dir = directory_of(out);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error{"cannot write " + out + ": the directory " + dir + " does not exist"};
  if (access(dir.c_str(), W_OK | X_OK) != 0)
    return Error{"cannot write " + out + ": the directory " + dir + " is not writable (" + std::strerror(errno) + ")"};
  const std::string target = is_sequence(out) ? first_of_sequence(out) : out;
  struct stat out_st;
  if (stat(target.c_str(), &out_st) != 0) return {};  // nothing there to lose
  if (S_ISDIR(out_st.st_mode)) return Error{"cannot write " + out + ": it is a directory"};
  struct stat in_st;
  const bool in_known = in == "-" ? fstat(STDIN_FILENO, &in_st) == 0 : stat(in.c_str(), &in_st) == 0;
  if (in_known && same_file(in_st, out_st))
    return Error{out + " is the input file itself" + std::string(in == "-" ? " (standard input reads it)" : "") +
                 "; writing it would destroy the input"};
  if (!overwrite) return Error{target + " exists; give -y (--overwrite) to replace it"};
  return {};
}

Result<SafeOutput> SafeOutput::create(const std::string& out) {
  SafeOutput s;
  s.out_ = out;
  s.sequence_ = is_sequence(out);
  const std::string dir = directory_of(out);
  const std::string name = fs::path(out).filename().string();
  if (s.sequence_) {
    std::string tmpl = dir + "/.vornel-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
      return Error{"cannot make a temporary directory in " + dir + ": " + std::strerror(errno)};
    s.dir_ = buf.data();
    s.path_ = s.dir_ + "/" + name;
    return s;
  }
  const std::string ext = fs::path(name).extension().string();
  std::string tmpl = dir + "/." + name + ".vornel-XXXXXX" + ext;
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
      done_(o.done_) {
  o.done_ = true;
}

SafeOutput::~SafeOutput() {
  if (!done_) remove_temporary();
}

void SafeOutput::remove_temporary() {
  std::error_code ec;
  if (sequence_) {
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  } else if (!path_.empty()) {
    fs::remove(path_, ec);
  }
}

Status SafeOutput::commit(bool overwrite) {
  if (!sequence_) {
    struct stat st;
    const mode_t mode = stat(out_.c_str(), &st) == 0 ? (st.st_mode & 07777) : new_file_mode();
    if (!overwrite && access(out_.c_str(), F_OK) == 0) return Error{out_ + " appeared during the run; it was left as it was"};
    if (chmod(path_.c_str(), mode) != 0 || rename(path_.c_str(), out_.c_str()) != 0)
      return Error{"cannot put " + out_ + " in place: " + std::strerror(errno)};
    done_ = true;
    return {};
  }
  // A sequence: its files move into place one by one, after a check that none would replace a
  // file that is there.
  const std::string dir = directory_of(out_);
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
  rmdir(dir_.c_str());
  done_ = true;
  return {};
}

}  // namespace vornel::cli
