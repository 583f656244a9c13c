// SPDX-License-Identifier: MIT
#include "run_clips.h"

#include <unistd.h>

#include <fstream>
#include <system_error>
#include <vector>

#include "process.h"

namespace vornel::test_support {

namespace fs = std::filesystem;

namespace {

// Clips made by another build of the tests may differ: the stamp names this one.
constexpr const char* kStampName = ".made-by";
constexpr const char* kStamp = "run_clips " __DATE__ " " __TIME__ "\n";

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

std::string make_run_clips(const fs::path& where) {
  std::string failed;
  auto ffmpeg = [&](const std::vector<std::string>& args) {
    if (!failed.empty()) return;
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = 0;
    capture_output(argv, &status);
    if (status != 0) failed = "ffmpeg could not make a test clip: " + args.back();
  };
  const std::string d = where.string() + "/";
  const std::vector<std::string> av = {"-f", "lavfi", "-t", "2", "-i", "testsrc2=size=160x120:rate=25",
                                       "-f", "lavfi", "-t", "2", "-i", "sine=frequency=440:sample_rate=48000"};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Audio, a title, stream languages, and a start time of 1.5 s.
  ffmpeg(with(av, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-metadata", "title=A title",
                   "-metadata:s:a:0", "language=fra", "-output_ts_offset", "1.5", d + "av.mp4"}));
  // Chapters and a subtitle track, in Matroska.
  spit(where / "chapters.txt",
       ";FFMETADATA1\ntitle=Chaptered\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
       "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Two\n");
  spit(where / "subs.srt", "1\n00:00:00,200 --> 00:00:01,000\nhello\n\n2\n00:00:01,200 --> 00:00:01,800\nthere\n");
  ffmpeg(with(av, {"-i", d + "chapters.txt", "-i", d + "subs.srt", "-map", "0:v", "-map", "1:a", "-map", "3:s",
                   "-map_metadata", "2", "-map_chapters", "2", "-c:v", "libx264", "-c:a", "aac", "-c:s", "srt",
                   d + "chapters.mkv"}));
  // Variable frame rate: 25 frames a second, then 50, with a gap of 0.3 s.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-vf",
          "settb=1/1000,setpts='(if(lt(N,25),N/25,1+(N-25)/50)+if(gt(N,40),0.3,0))/TB'", "-fps_mode", "passthrough",
          "-enc_time_base", "1/1000", "-frames:v", "50", "-c:v", "libx264", d + "vfr.mp4"});
  // Turned by the display matrix, stored as RGB (PNG in QuickTime) so that pixels compare exactly.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "8", "-c:v", "png", "-pix_fmt", "rgb24",
          d + "upright.mov"});
  for (const char* turn : {"90", "270"})
    ffmpeg({"-i", d + "upright.mov", "-c", "copy", "-metadata:s:v:0", std::string("rotate=") + turn,
            d + "rot" + turn + ".mov"});
  // Anamorphic: square pixels they are not.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "1", "-vf", "setsar=4/3", "-c:v", "libx264",
          d + "sar.mp4"});
  // BT.709, limited range: a flat patch of 189,44,30.
  ffmpeg({"-f", "lavfi", "-i", "color=c=0xBD2C1E:size=320x180:rate=25", "-t", "1", "-vf",
          "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p", "-colorspace", "bt709", "-color_primaries",
          "bt709", "-color_trc", "bt709", "-color_range", "tv", "-c:v", "libx264", "-crf", "1", d + "bt709.mp4"});
  // Ten bits per sample.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "1", "-c:v", "libx264", "-pix_fmt",
          "yuv420p10le", d + "ten.mp4"});
  // An odd size, 4:2:0 (FFV1 takes that; H.264 does not).
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=162x122:rate=25", "-t", "1", "-vf", "format=yuv444p,crop=161:121:0:0",
          "-c:v", "ffv1", "-pix_fmt", "yuv420p", d + "odd.mkv"});
  // PCM audio, which MP4 cannot hold.
  ffmpeg(with(av, {"-c:v", "libx264", "-c:a", "pcm_s16le", d + "pcm.mov"}));
  return failed;
}

std::string make_shared_run_clips(const fs::path& shared) {
  const fs::path part = shared.string() + ".part-" + std::to_string(::getpid());
  std::error_code ec;
  fs::remove_all(part, ec);
  fs::create_directories(part, ec);
  if (ec) return "cannot make " + part.string() + ": " + ec.message();
  std::string failed = make_run_clips(part);
  if (failed.empty()) {
    spit(part / kStampName, kStamp);
    fs::remove_all(shared, ec);
    fs::rename(part, shared, ec);
    if (ec) failed = "cannot put the clips in " + shared.string() + ": " + ec.message();
  }
  fs::remove_all(part, ec);
  return failed;
}

bool copy_shared_run_clips(const fs::path& shared, const fs::path& where) {
  if (slurp((shared / kStampName).string()) != kStamp) return false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(shared, ec)) {
    if (e.path().filename() == kStampName) continue;
    fs::copy(e.path(), where / e.path().filename(), fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
  }
  return !ec;
}

}  // namespace vornel::test_support
