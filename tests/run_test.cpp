// SPDX-License-Identifier: MIT
// vornel run on real clips that ffmpeg's lavfi makes here: what a user's video must keep (every
// stream, timestamps, geometry, colour, depth), what the encoding options do, and how every
// failure behaves: a message, an exit status, and nothing of the user's lost.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "run_clips.h"
#include "vornel_alpha.h"
#include "vornel_host/instance.h"
#include "vornel_params.h"
#include "vornel_presets.h"
#include "vornel_session.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vornel::test_support::capture_output;

using vornel::test_support::Ran;

std::string slurp(const fs::path& p) { return vornel::test_support::slurp(p.string()); }

bool is_pattern(const std::string& name) { return name.find('%') != std::string::npos; }

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class Run : public ::testing::Test {
 protected:
  static fs::path dir;

  static void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = 0;
    capture_output(argv, &status);
    ASSERT_EQ(status, 0) << "ffmpeg could not make a test clip: " << args.back();
  }

  // The clips come from the folder the test run's fixture made them in (run_clips); a process
  // that finds none made by this build (a case run by hand) makes its own.
  static void SetUpTestSuite() {
    dir = fs::temp_directory_path() / ("vornel-run-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    if (vornel::test_support::copy_shared_run_clips(VORNEL_RUN_CLIPS_DIR, dir)) return;
    const std::string failed = vornel::test_support::make_run_clips(dir);
    ASSERT_EQ(failed, "");
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  static Ran vornel(std::vector<std::string> args, const std::string& stdin_path = "/dev/null") {
    args.insert(args.begin(), VORNEL_CLI_PATH);
    return vornel::test_support::run_captured(args, dir.string(), stdin_path);
  }
  static std::string path(const std::string& name) { return (dir / name).string(); }
  // Every frame of a file in the test folder as bgr0 bytes, as stored: none repeated for a
  // constant rate.
  static std::string stored_frames(const std::string& name) {
    int status = 0;
    const std::string raw = capture_output({"ffmpeg", "-v", "error", "-i", path(name), "-fps_mode", "passthrough", "-f",
                                            "rawvideo", "-pix_fmt", "bgr0", "-"},
                                           &status);
    EXPECT_EQ(status, 0) << name;
    return raw;
  }

  // What ffprobe says, one value per line.
  static std::string probe(const std::string& file, const std::string& entries, const std::string& streams = "") {
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    if (!streams.empty()) argv.insert(argv.end(), {"-select_streams", streams});
    argv.insert(argv.end(), {"-show_entries", entries, "-of", "default=noprint_wrappers=1", file});
    int status = 0;
    const std::string out = capture_output(argv, &status);
    EXPECT_EQ(status, 0) << "ffprobe " << file;
    return out;
  }
  static std::string packet_count(const std::string& file, const std::string& streams) {
    int status = 0;
    const std::string out = capture_output({"ffprobe", "-v", "error", "-count_packets", "-select_streams", streams,
                                            "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", file},
                                           &status);
    EXPECT_EQ(status, 0) << file;
    return out;
  }
  // Every packet of the selected streams, copied as they are: timestamps, sizes and checksums.
  static std::string packets(const std::string& file, const std::string& map) {
    int status = 0;
    std::string out = capture_output({"ffmpeg", "-v", "error", "-i", file, "-map", map, "-c", "copy", "-f", "framemd5", "-"},
                                     &status);
    EXPECT_EQ(status, 0) << file;
    std::string kept;  // without the header comments, which name the file
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("#", 0) != 0 || line.rfind("#tb", 0) == 0) kept += line + "\n";
    return kept;
  }
  // The frames of the first video stream as bgr0, turned upright by ffmpeg unless `stored`.
  static std::vector<std::vector<uint32_t>> frames(const std::string& file, bool stored = false) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
    if (stored) argv.push_back("-noautorotate");
    argv.insert(argv.end(), {"-i", file, "-map", "0:v:0", "-f", "rawvideo", "-pix_fmt", "bgr0", "-"});
    int status = 0;
    const std::string raw = capture_output(argv, &status);
    EXPECT_EQ(status, 0) << file;
    const std::string size = probe(file, "stream=width,height", "v:0");
    int w = 0, h = 0;
    std::sscanf(size.c_str(), "width=%d\nheight=%d", &w, &h);
    if (!stored && probe(file, "stream_side_data=rotation", "v:0").find("rotation=90") != std::string::npos)
      std::swap(w, h);
    if (!stored && probe(file, "stream_side_data=rotation", "v:0").find("rotation=-90") != std::string::npos)
      std::swap(w, h);
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<std::vector<uint32_t>> out;
    for (size_t at = 0; n > 0 && at + n * 4 <= raw.size(); at += n * 4) {
      std::vector<uint32_t> f(n);
      std::memcpy(f.data(), raw.data() + at, n * 4);
      for (uint32_t& p : f) p &= 0x00FFFFFFu;
      out.push_back(std::move(f));
    }
    return out;
  }
  static bool no_temporary_left() {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".vornel-") != std::string::npos) return false;
    return true;
  }
  // Starts `vornel run -y --size 32x32 - OUT` with its standard error in `err_path`, the stop
  // signals as a user's shell gives them (default actions, none blocked), and ten frames on a
  // pipe kept open: a run that does not end by itself. Its pid, and the pipe's end in *feed.
  static pid_t start_raw_run(const std::string& out, const std::string& err_path, int* feed) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigemptyset(&none);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> args = {VORNEL_CLI_PATH, "run", "-y", "--size", "32x32", "-", out};
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), &fa, &attr, cargs.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[0]);
    const std::vector<uint32_t> frame(32 * 32, 0x00406080u);
    for (int i = 0; i < 10 && pid > 0; ++i)
      if (write(fds[1], frame.data(), frame.size() * 4) != static_cast<ssize_t>(frame.size() * 4)) ADD_FAILURE();
    *feed = fds[1];
    return pid;
  }
};

fs::path Run::dir;

TEST_F(Run, KeepsEveryStreamTheMetadataAndTheTimestamps) {
  const Ran r = vornel({"run", "-y", "--preset", "trails", path("av.mp4"), path("av-out.mp4")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(packets(path("av-out.mp4"), "0:a"), packets(path("av.mp4"), "0:a")) << "audio packets";
  EXPECT_EQ(probe(path("av-out.mp4"), "frame=pts_time", "v"), probe(path("av.mp4"), "frame=pts_time", "v"));
  EXPECT_EQ(probe(path("av-out.mp4"), "stream=duration", "v"), probe(path("av.mp4"), "stream=duration", "v"));
  EXPECT_EQ(probe(path("av-out.mp4"), "stream=start_time"), probe(path("av.mp4"), "stream=start_time"));
  EXPECT_NE(probe(path("av.mp4"), "stream=start_time").find("start_time=1.5"), std::string::npos);
  EXPECT_EQ(probe(path("av-out.mp4"), "format_tags=title"), "TAG:title=A title\n");
  EXPECT_EQ(probe(path("av-out.mp4"), "stream_tags=language", "a"), "TAG:language=fra\n");
  EXPECT_EQ(probe(path("av-out.mp4"), "stream=nb_frames", "v"), probe(path("av.mp4"), "stream=nb_frames", "v"));

  // Chapters and subtitles, Matroska to Matroska; into MP4 the subtitles become mov_text.
  Ran m = vornel({"run", "-y", path("chapters.mkv"), path("chapters-out.mkv")});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(probe(path("chapters-out.mkv"), "chapter=start_time,end_time:chapter_tags=title"),
            probe(path("chapters.mkv"), "chapter=start_time,end_time:chapter_tags=title"));
  EXPECT_NE(probe(path("chapters-out.mkv"), "chapter_tags=title").find("title=Two"), std::string::npos);
  EXPECT_EQ(packets(path("chapters-out.mkv"), "0:s"), packets(path("chapters.mkv"), "0:s"));
  EXPECT_EQ(packets(path("chapters-out.mkv"), "0:a"), packets(path("chapters.mkv"), "0:a"));
  EXPECT_EQ(probe(path("chapters-out.mkv"), "format_tags=title"), "TAG:title=Chaptered\n");
  m = vornel({"run", "-y", path("chapters.mkv"), path("chapters-out.mp4")});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_NE(m.err.find("stream #2 (subtitle, subrip) cannot go into mp4; it is converted to mov_text"),
            std::string::npos)
      << m.err;
  EXPECT_EQ(probe(path("chapters-out.mp4"), "stream=codec_name", "s"), "codec_name=mov_text\n");
  // Every event at its time and for its duration (mov_text fills the gaps with empty ones).
  const std::string events = probe(path("chapters.mkv"), "packet=pts_time,duration_time", "s");
  const std::string converted = probe(path("chapters-out.mp4"), "packet=pts_time,duration_time", "s");
  std::istringstream lines(events);
  int count = 0;
  for (std::string pts, duration; std::getline(lines, pts) && std::getline(lines, duration); ++count)
    EXPECT_NE(converted.find(pts + "\n" + duration + "\n"), std::string::npos) << pts << " in " << converted;
  EXPECT_EQ(count, 2);
  int status = 0;
  const std::string text =
      capture_output({"ffmpeg", "-v", "error", "-i", path("chapters-out.mp4"), "-map", "0:s", "-f", "srt", "-"}, &status);
  EXPECT_NE(text.find("hello\n\n2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("there\n"), std::string::npos) << text;
  EXPECT_EQ(packet_count(path("chapters-out.mp4"), "a"), packet_count(path("chapters.mkv"), "a"));
  EXPECT_EQ(probe(path("chapters-out.mp4"), "stream=codec_name", "a"), "codec_name=aac\n");
  EXPECT_NE(probe(path("chapters-out.mp4"), "chapter_tags=title").find("title=Two"), std::string::npos);

  // --no-audio drops the audio and nothing else.
  m = vornel({"run", "-y", "--no-audio", path("chapters.mkv"), path("no-audio.mkv")});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(probe(path("no-audio.mkv"), "stream=codec_type"), "codec_type=video\ncodec_type=subtitle\n");
}

TEST_F(Run, AudioTheContainerCannotTakeIsEncodedAgainAndSaysSo) {
  const Ran r = vornel({"run", "-y", path("pcm.mov"), path("pcm-out.mp4")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("stream #1 (audio, pcm_s16le) cannot go into mp4; it is encoded as aac"), std::string::npos)
      << r.err;
  EXPECT_EQ(probe(path("pcm-out.mp4"), "stream=codec_name,sample_rate,channels", "a"),
            "codec_name=aac\nsample_rate=48000\nchannels=1\n");
  const std::string duration = probe(path("pcm-out.mp4"), "stream=duration", "a");
  EXPECT_NEAR(std::stod(duration.substr(duration.find('=') + 1)), 2.0, 0.05);
}

TEST_F(Run, VariableFrameRateStaysVariable) {
  const Ran r = vornel({"run", "-y", "--preset", "smooth", path("vfr.mp4"), path("vfr-out.mp4")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string in = probe(path("vfr.mp4"), "frame=pts_time", "v");
  EXPECT_NE(in.find("pts_time=1.020000\npts_time=1.040000"), std::string::npos) << "50 a second";
  EXPECT_NE(in.find("pts_time=1.300000\npts_time=1.620000"), std::string::npos) << "a gap";
  EXPECT_EQ(probe(path("vfr-out.mp4"), "frame=pts_time", "v"), in);
  EXPECT_EQ(std::count(in.begin(), in.end(), '\n'), 50) << "one frame out per frame in";
  EXPECT_NE(r.err.find("50 frames of 160x120"), std::string::npos) << r.err;
}

// A turned clip is filtered as stored and keeps its display matrix where the container carries
// it; Matroska does not, so the frames are turned upright first. Either way it displays as the
// input does.
TEST_F(Run, TurnedClipsDisplayAsTheInputDoes) {
  for (const char* turn : {"90", "270"}) {
    SCOPED_TRACE(turn);
    const std::string in = path(std::string("rot") + turn + ".mov");
    const auto shown = frames(in);
    ASSERT_EQ(shown.size(), 8u);

    const std::string kept = path(std::string("rot") + turn + "-out.mov");
    Ran r = vornel({"run", "-y", "--codec", "png", in, kept});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(probe(kept, "stream_side_data=rotation", "v"), probe(in, "stream_side_data=rotation", "v"));
    EXPECT_EQ(probe(kept, "stream=width,height", "v"), "width=64\nheight=48\n") << "filtered as stored";
    auto got = frames(kept);
    ASSERT_EQ(got.size(), 8u);
    for (size_t n = 4; n < 8; ++n) EXPECT_EQ(got[n], shown[n]) << "frame " << n;

    const std::string upright = path(std::string("rot") + turn + "-out.mkv");
    r = vornel({"run", "-y", "--lossless", in, upright});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("matroska cannot carry that, so the frames are turned upright before the filter"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(probe(upright, "stream=width,height", "v"), "width=48\nheight=64\n");
    got = frames(upright);
    ASSERT_EQ(got.size(), 8u);
    for (size_t n = 4; n < 8; ++n) EXPECT_EQ(got[n], shown[n]) << "frame " << n;
  }
}

TEST_F(Run, SampleAspectRatioAndColourTagsAreKept) {
  Ran r = vornel({"run", "-y", path("sar.mp4"), path("sar-out.mkv")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(probe(path("sar-out.mkv"), "stream=sample_aspect_ratio", "v"), "sample_aspect_ratio=4:3\n");

  r = vornel({"run", "-y", "--preset", "identity", path("bt709.mp4"), path("bt709-out.mp4")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string tags = "stream=color_space,color_primaries,color_transfer,color_range";
  EXPECT_EQ(probe(path("bt709-out.mp4"), tags, "v"), probe(path("bt709.mp4"), tags, "v"));
  EXPECT_NE(probe(path("bt709-out.mp4"), tags, "v").find("color_space=bt709"), std::string::npos);
  // After warm-up the patch keeps its colour within one code value.
  const auto in = frames(path("bt709.mp4")), out = frames(path("bt709-out.mp4"));
  ASSERT_EQ(in.size(), out.size());
  for (size_t n = 4; n < out.size(); ++n) {
    const uint32_t a = in[n][180 * 90 + 160], b = out[n][180 * 90 + 160];
    for (int shift : {0, 8, 16})
      EXPECT_LE(std::abs(static_cast<int>((a >> shift) & 255) - static_cast<int>((b >> shift) & 255)), 1)
          << "frame " << n << std::hex << " in " << a << " out " << b;
  }
}

TEST_F(Run, DepthAndOddSizesAreKept) {
  Ran r = vornel({"run", "-y", path("ten.mp4"), path("ten-out.mp4")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(probe(path("ten-out.mp4"), "stream=pix_fmt", "v"), "pix_fmt=yuv420p10le\n");
  EXPECT_NE(r.err.find("the input has 10-bit samples; the filter works on 8 bits"), std::string::npos) << r.err;

  r = vornel({"run", "-y", path("odd.mkv"), path("odd-out.mp4")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(probe(path("odd-out.mp4"), "stream=width,height,pix_fmt", "v"), "width=161\nheight=121\npix_fmt=yuv444p\n");
  EXPECT_NE(r.err.find("libx264 does not take yuv420p at 161x121; writing yuv444p"), std::string::npos) << r.err;
  r = vornel({"run", "-y", "--codec", "ffv1", path("odd.mkv"), path("odd-out.mkv")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(probe(path("odd-out.mkv"), "stream=width,height,pix_fmt", "v"), "width=161\nheight=121\npix_fmt=yuv420p\n");
}

// --lossless: every pixel is the module's, on the frames the run decoded. The input here is
// RGB, so the frames ffmpeg decodes are exactly those.
TEST_F(Run, LosslessPixelsEqualTheHarness) {
  const Ran r = vornel({"run", "-y", "--lossless", "--preset", "trails", "--set", "record=0@5", path("upright.mov"),
                        path("lossless.mkv")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(probe(path("lossless.mkv"), "stream=codec_name,pix_fmt", "v"), "codec_name=ffv1\npix_fmt=bgr0\n");
  const auto in = frames(path("upright.mov"));
  const auto got = frames(path("lossless.mkv"));
  static const auto module = vornel::host::Module::load(VORNEL_MODULE_PATH);
  ASSERT_TRUE(module) << module.error();
  const auto description = vornel::host::describe((*module)->api());
  auto inst = vornel::host::HostInstance::create((*module)->api(), *description);
  ASSERT_TRUE(inst);
  ASSERT_TRUE((*inst)->set_coefficients({0.25, 0, 0, 0, 1, -0.75, 0, 0}));
  ASSERT_EQ(got.size(), in.size());
  for (size_t n = 0; n < in.size(); ++n) {
    if (n == 5) (*inst)->set("record", 0);
    (*inst)->input_frame().assign(64, 48, in[n]);
    if (n == 0) {
      ASSERT_TRUE((*inst)->prime());  // the warm start
    }
    (*inst)->update();
    EXPECT_EQ(got[n], (*inst)->output_frame().copy()) << "frame " << n;
  }
}

// Every pixel of every column, at widths whose rows the conversions do not align (a phone's
// 1080, 854, 1366, 100) as at 96: identity on an H.264 clip gives the frames ffmpeg's own
// conversion with the same matrix gives, and so does a clip already in the module's format
// whose decoder pads its rows.
TEST_F(Run, EveryColumnAtWidthsThatAreNotAMultipleOfSixteen) {
  for (int w : {96, 100, 854, 1080, 1366}) {
    SCOPED_TRACE(w);
    std::string source = "testsrc2=size=", name = "w";
    source += std::to_string(w);
    source += "x16:rate=25";
    name += std::to_string(w);
    const std::string h264 = path(name + ".mp4"), rgb = path(name + ".mkv");
    ffmpeg({"-f", "lavfi", "-i", source, "-frames:v", "3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
            "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv", h264});
    ffmpeg({"-f", "lavfi", "-i", source, "-frames:v", "3", "-c:v", "ffv1", "-pix_fmt", "bgr0", rgb});
    const struct {
      std::string in;
      std::vector<std::string> decode;  // ffmpeg's frames of the input, as the module's RGB
    } inputs[] = {
        {h264, {"-vf", "scale=in_color_matrix=bt709:in_range=tv:out_range=pc:flags=bicubic"}},
        {rgb, {}},
    };
    for (const auto& in : inputs) {
      const Ran r = vornel({"run", "-y", "--quiet", "--lossless", "--set", "a0=1", "--set", "b0=1", in.in,
                            path("identity.mkv")});
      ASSERT_EQ(r.status, 0) << r.err;
      std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-i", in.in};
      argv.insert(argv.end(), in.decode.begin(), in.decode.end());
      argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", "bgr0", "-"});
      int status = 0;
      const std::string want = capture_output(argv, &status);
      const std::string got = capture_output(
          {"ffmpeg", "-v", "error", "-i", path("identity.mkv"), "-f", "rawvideo", "-pix_fmt", "bgr0", "-"}, &status);
      ASSERT_EQ(want.size(), got.size());
      ASSERT_EQ(want.size(), static_cast<size_t>(w) * 16 * 4 * 3);
      for (size_t i = 0; i < want.size(); ++i) {
        if (i % 4 == 3) continue;
        const size_t pixel = i / 4 % (static_cast<size_t>(w) * 16);
        ASSERT_EQ(got[i], want[i]) << in.in << ": column " << pixel % w << ", row " << pixel / w << ", frame "
                                   << i / (static_cast<size_t>(w) * 16 * 4);
      }
    }
  }
}

// The bands follow the frame size up to the CPUs the process may run on (its affinity mask,
// as taskset or a batch scheduler sets it), not every CPU of the machine; --threads sets them.
// The decoder takes what the bands and the encoder (counted as half the CPUs) leave, at least
// two where there are two CPUs, one on one, at most six; --codec-threads sets it.
TEST_F(Run, TheBandsAndTheDecoderFollowTheFrameSizeAndTheAffinityMask) {
  if (vornel::test_support::find_program("taskset").empty()) GTEST_SKIP() << "taskset is not installed (util-linux)";
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  const int cpus = CPU_COUNT(&mine);
  if (cpus < 2) GTEST_SKIP() << "needs two CPUs";
  int first = -1, second = -1;
  for (int c = 0; c < CPU_SETSIZE && second < 0; ++c)
    if (CPU_ISSET(c, &mine)) (first < 0 ? first : second) = c;
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-frames:v", "2", "-c:v", "ffv1", "-pix_fmt", "bgr0",
          path("hd.mkv")});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-frames:v", "2", "-c:v", "ffv1", "-pix_fmt", "bgr0",
          path("small.mkv")});
  const struct {
    std::vector<std::string> prefix, options;
    const char* in;
    int bands, decoder;
  } cases[] = {
      {{}, {}, "hd.mkv", std::min(4, cpus), std::clamp(cpus - std::min(4, cpus) - cpus / 2, 2, 6)},
      {{"taskset", "-c", std::to_string(first)}, {}, "hd.mkv", 1, 1},
      {{"taskset", "-c", std::to_string(first) + "," + std::to_string(second)}, {}, "hd.mkv", 2, 2},
      {{"taskset", "-c", std::to_string(first)}, {"--threads", "3"}, "hd.mkv", 3, 1},
      {{"taskset", "-c", std::to_string(first)}, {"--codec-threads", "3"}, "hd.mkv", 1, 3},
      {{}, {}, "small.mkv", 1, std::clamp(cpus - 1 - cpus / 2, 2, 6)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = c.prefix;
    argv.insert(argv.end(), {VORNEL_CLI_PATH, "run", "-y", "--quiet", "--json"});
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {path(c.in), path("bands.mkv")});
    const Ran r = vornel::test_support::run_captured(argv, dir.string(), "/dev/null");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"bands\": " + std::to_string(c.bands) + ","), std::string::npos)
        << (c.prefix.empty() ? "" : c.prefix.back()) << " " << c.in << ": " << r.out;
    EXPECT_NE(r.out.find("\"decoder_threads\": " + std::to_string(c.decoder) + ","), std::string::npos)
        << (c.prefix.empty() ? "" : c.prefix.back()) << " " << c.in << ": " << r.out;
  }
}

TEST_F(Run, EncodingOptions) {
  Ran r = vornel({"run", "-y", "--codec", "libx264", "--crf", "30", "--encoder-opt", "preset=ultrafast",
                  "--encoder-opt", "tune=zerolatency", path("sar.mp4"), path("opts.mp4")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(probe(path("opts.mp4"), "stream_tags=encoder", "v").find("Lavc"), std::string::npos);
  r = vornel({"run", "-y", "--codec", "mpeg4", path("sar.mp4"), path("mpeg4.mkv")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(probe(path("mpeg4.mkv"), "stream=codec_name", "v"), "codec_name=mpeg4\n");
  // The container's own encoder where the name says nothing about H.264.
  r = vornel({"run", "-y", path("sar.mp4"), path("default.avi")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(probe(path("default.avi"), "stream=codec_name", "v"), "codec_name=mpeg4\n");
  // WebM: VP9 by constant quality by default (the file --crf 31 gives, with no bit rate
  // aimed at), --crf in VP9's own range 0..63.
  for (const auto& [crf, name] : {std::pair<const char*, const char*>{nullptr, "default.webm"}, {"31", "crf31.webm"},
                                  {"60", "crf60.webm"}}) {
    std::vector<std::string> args = {"run", "-y", "--quiet", "--threads", "1"};
    if (crf != nullptr) args.insert(args.end(), {"--crf", crf});
    args.insert(args.end(), {path("sar.mp4"), path(name)});
    r = vornel(args);
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
  }
  EXPECT_EQ(probe(path("default.webm"), "stream=codec_name", "v"), "codec_name=vp9\n");
  EXPECT_EQ(fs::file_size(dir / "default.webm"), fs::file_size(dir / "crf31.webm"));
  EXPECT_LT(fs::file_size(dir / "crf60.webm"), fs::file_size(dir / "default.webm")) << "--crf takes effect";
  // Image sequences, out and back in.
  fs::create_directories(dir / "seq");
  r = vornel({"run", path("sar.mp4"), path("seq/%03d.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "seq/001.png"));
  EXPECT_TRUE(fs::exists(dir / "seq/025.png"));
  r = vornel({"run", "-y", path("seq/%03d.png"), path("from-seq.mkv")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("25 frames"), std::string::npos) << r.err;
  r = vornel({"run", path("sar.mp4"), path("seq/%03d.png")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("seq/001.png exists; give -y"), std::string::npos) << r.err;
}

TEST_F(Run, TheCommandLine) {
  Ran r = vornel({"run", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: vornel run [options] IN OUT"), std::string::npos);
  EXPECT_NE(r.out.find("--encoder-opt KEY=VAL"), std::string::npos);
  for (const char* sub : {"describe", "presets", "response", "demo"}) {
    r = vornel({sub, "--help"});
    EXPECT_EQ(r.status, 0) << sub;
    EXPECT_NE(r.out.find(std::string("vornel ") + sub), std::string::npos) << sub << ": " << r.out;
  }
  r = vornel({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("vornel 0.", 0), 0u) << r.out;
  // "--" ends the options: a file whose name starts with a dash.
  fs::copy_file(dir / "sar.mp4", dir / "-dash.mp4", fs::copy_options::overwrite_existing);
  fs::current_path(dir);
  r = vornel({"run", "-y", "--", "-dash.mp4", "dash-out.mkv"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Names are files, never protocols: "pipe:1.mkv" is a file, not standard output.
  fs::copy_file(dir / "sar.mp4", dir / "pipe:0.mp4", fs::copy_options::overwrite_existing);
  r = vornel({"run", "-y", "pipe:0.mp4", "pipe:1.mkv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "pipe:1.mkv"));
  EXPECT_EQ(r.out, "") << "nothing went to standard output";
  EXPECT_EQ(probe("file:" + path("pipe:1.mkv"), "stream=nb_frames", "v").empty(), false);
}

// Every bad option and name: exit 2 with the offending text, and nothing written.
TEST_F(Run, BadInputIsRefusedWithTheOffendingText) {
  const std::string in = path("sar.mp4"), out = path("never.mkv");
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--size", "64x48", "--rate", "abc", "-", out}, "--rate takes frames per second above 0 and at most 1000 (25, 29.97 or 30000/1001), not \"abc\""},
      {{"--rate", "25", in, out}, "--rate is for raw frames"},
      {{"--crf", "99", in, out}, "--crf takes a whole number from 0 to 63, not \"99\""},
      {{"--crf", "1x", in, out}, "not \"1x\""},
      {{"--crf", "60", in, out}, "--crf 60 is outside the range of libx264 (0..51)"},
      {{"-y", "-n", in, out}, "give either -y (--overwrite) or -n (--no-overwrite), not both"},
      {{"--loglevel", "loud", in, out}, "--loglevel takes quiet, panic, fatal, error, warning"},
      {{"--set", "record=0@-1s", in, out}, "the time after @ must be seconds of 0 or more, as in @2.5s"},
      {{"--start", "-1", in, out}, "--start takes"},
      {{"--alpha", "blend", in, out}, "--alpha takes keep, filter or drop, not \"blend\""},
      {{"--duration", "0", in, out}, "--duration takes seconds above 0, not \"0\""},
      {{"--start", "1", "--size", "16x16", "-", out}, "--start and --duration are for files"},
      {{"--set", "nosuch=0@1s", in, out}, "nosuch"},
      {{"--json", "--progress", "-", in, out}, "--json and --progress - both write to standard output"},
      {{"--json", "--size", "16x16", "-", "-"}, "--json and --progress - cannot share it"},
      {{"--threads", "0", in, out}, "--threads takes a whole number from 1 to 256, not \"0\""},
      {{"--codec", "nosuch", in, out}, "--codec: \"nosuch\" is not a video encoder"},
      {{"--codec", "aac", in, out}, "--codec: \"aac\" is not a video encoder"},
      {{"--encoder-opt", "nosuch=1", in, out}, "--encoder-opt: the encoder libx264 has no option \"nosuch\""},
      {{"--encoder-opt", "preset", in, out}, "--encoder-opt takes KEY=VALUE"},
      {{"--codec", "ffv1", in, path("never.mp4")}, "cannot hold ffv1 video"},
      {{"--lossless", "--crf", "3", in, out}, "--lossless chooses its own encoder"},
      {{"--overwrite=1", in, out}, "--overwrite takes no value"},
      {{"-q", in, out}, "unknown option -q"},
      {{in, path("missing/dir/out.mkv")}, "the directory " + path("missing/dir") + " does not exist"},
      {{in, path("never.unknownext")}, "cannot tell a container from the name"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran r = vornel(args);
    EXPECT_EQ(r.status, 2) << c.says << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << "expected \"" << c.says << "\" in: " << r.err;
  }
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(path("never.mp4")));
  EXPECT_TRUE(no_temporary_left());
}

// An existing output is refused unless -y; the input is never the output, however named.
TEST_F(Run, NothingOfTheUsersIsOverwrittenOrDestroyed) {
  const std::string in = path("sar.mp4");
  spit(dir / "mine.mkv", "my own file");
  Ran r = vornel({"run", in, path("mine.mkv")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("mine.mkv exists; give -y (--overwrite) to replace it"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dir / "mine.mkv"), "my own file");

  fs::copy_file(dir / "sar.mp4", dir / "self.mp4", fs::copy_options::overwrite_existing);
  const std::string original = slurp(dir / "self.mp4");
  fs::remove(dir / "self-link.mp4");
  fs::create_symlink(dir / "self.mp4", dir / "self-link.mp4");
  fs::remove(dir / "self-hard.mp4");
  fs::create_hard_link(dir / "self.mp4", dir / "self-hard.mp4");
  const struct {
    std::vector<std::string> args;
    std::string stdin_path;
  } same[] = {
      {{"run", "-y", path("self.mp4"), path("self-link.mp4")}, "/dev/null"},
      {{"run", "-y", path("self-link.mp4"), path("self.mp4")}, "/dev/null"},
      {{"run", "-y", path("self.mp4"), path("self-hard.mp4")}, "/dev/null"},
      {{"run", "-y", path("self.mp4"), (dir / ".." / dir.filename() / "self.mp4").string()}, "/dev/null"},
      {{"run", "-y", "--size", "160x120", "-", path("self.mp4")}, path("self.mp4")},
  };
  for (const auto& c : same) {
    r = vornel(c.args, c.stdin_path);
    EXPECT_EQ(r.status, 2) << c.args.back() << ": " << r.err;
    EXPECT_NE(r.err.find("is the input file itself"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(dir / "self.mp4"), original);
  }

  // With -y the file is replaced, in one step, at the end.
  r = vornel({"run", "-y", in, path("mine.mkv")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(slurp(dir / "mine.mkv"), "my own file");
  EXPECT_TRUE(no_temporary_left());
}

// Failures while running: exit 1 with the reason, an existing output as it was, no temporary
// file left behind.
TEST_F(Run, FailuresWhileRunningLoseNothing) {
  spit(dir / "keep.mkv", "keep me");
  // Standard input that cannot be read (a directory).
  Ran r = vornel({"run", "-y", "--size", "16x16", "-", path("keep.mkv")}, dir.string());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot read standard input: Is a directory"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dir / "keep.mkv"), "keep me");
  // Not a video.
  spit(dir / "text.mp4", "this is no video");
  r = vornel({"run", "-y", path("text.mp4"), path("keep.mkv")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot read " + path("text.mp4")), std::string::npos) << r.err;
  // A module whose output frame did not take the input's size: the run stops, and that frame
  // is never written.
  r = vornel({"run", "-y", "--module", VORNEL_SHRINKING_MODULE_PATH, path("sar.mp4"), path("keep.mkv")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("frame 0: the module did not give its output frame the input's size"), std::string::npos)
      << r.err;
  EXPECT_EQ(slurp(dir / "keep.mkv"), "keep me");
  EXPECT_TRUE(no_temporary_left());
}

// A full file system: the write error is reported with the system's reason, and the existing
// output and the directory are as they were. Needs a small tmpfs, so root.
TEST_F(Run, AFullDiskIsAFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path small = dir / "small";
  fs::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  spit(small / "out.mkv", "the old output");
  const Ran r = vornel({"run", "-y", "--lossless", path("av.mp4"), (small / "out.mkv").string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(small / "out.mkv"), "the old output");
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(small)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "no temporary file left";
  umount(small.c_str());
}

// A signal in the middle of a run (Ctrl-C, kill, a closed terminal, Ctrl-\\, a reader gone): it
// stops, says so, and leaves the old output and no temporary.
TEST_F(Run, AnInterruptedRunLeavesTheOldOutput) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
  SCOPED_TRACE(strsignal(sig));
  // A clip long enough to be interrupted: raw frames through a pipe that the test keeps open.
  spit(dir / "old.mkv", "old output");
  const std::string err_path = path("interrupt.stderr");
  int feed = -1;
  const pid_t pid = start_raw_run(path("old.mkv"), err_path, &feed);
  ASSERT_GT(pid, 0);
  // The run is under way once it catches the signal and writes under its temporary name; a
  // loaded machine may take a while to get it there.
  const bool catching = vornel::test_support::wait_until_catching(pid, sig, 30);
  bool temporary_during_run = false;
  for (int i = 0; i < 3000 && !(temporary_during_run = !no_temporary_left()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
  close(feed);
  EXPECT_TRUE(catching) << "the run catches the signal";
  EXPECT_TRUE(temporary_during_run) << "the output is written under a temporary name";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
  EXPECT_NE(slurp(err_path).find("stopped by signal " + std::to_string(sig) + "; " + path("old.mkv") +
                                 " was left as it was"),
            std::string::npos)
      << slurp(err_path);
  EXPECT_EQ(slurp(dir / "old.mkv"), "old output");
  EXPECT_TRUE(no_temporary_left());
  }
}

// A stop signal that comes after vornel started but before the run catches it (while it reads
// its options and loads the module) is neither lost (SIGPIPE is ignored there) nor the end of
// the process by its default action: it waits, and stops the run the moment the run catches
// it, as in the middle of a run. The run is stopped (SIGSTOP) in that moment, which /proc shows
// (vornel ignores SIGPIPE, the run does not catch the signal yet), and signalled there.
TEST_F(Run, AStopSignalBeforeTheRunCatchesItStopsTheRun) {
  const auto masks = [](pid_t pid) {  // SigIgn and SigCgt, bit n - 1 for signal n; all set when it has gone
    std::pair<uint64_t, uint64_t> m{0, 0};
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in.is_open()) return std::pair<uint64_t, uint64_t>{~uint64_t{0}, ~uint64_t{0}};
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("SigIgn:", 0) == 0) m.first = std::stoull(line.substr(7), nullptr, 16);
      if (line.rfind("SigCgt:", 0) == 0) m.second = std::stoull(line.substr(7), nullptr, 16);
    }
    return m;
  };
  const auto bit = [](int sig) { return uint64_t{1} << (sig - 1); };
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    bool signalled = false;
    int attempts = 0;
    while (!signalled && ++attempts <= 200) {
      spit(dir / "early.mkv", "old output");
      const std::string err_path = path("early.stderr");
      int feed = -1;
      const pid_t pid = start_raw_run(path("early.mkv"), err_path, &feed);
      ASSERT_GT(pid, 0);
      // Until vornel ignores SIGPIPE, stopped there; a run that catches the signal by then is
      // too far, and the next is tried.
      bool early = false;
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
           std::chrono::steady_clock::now() < until;) {
        const auto [ignored, caught] = masks(pid);
        if (caught & bit(sig)) break;
        if (!(ignored & bit(SIGPIPE))) continue;
        kill(pid, SIGSTOP);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status));
        early = !(masks(pid).second & bit(sig));
        break;
      }
      if (!early) {  // it catches SIGTERM, and ends leaving no temporary
        kill(pid, SIGTERM);
        kill(pid, SIGCONT);
        waitpid(pid, nullptr, 0);
        close(feed);
        continue;
      }
      signalled = true;
      kill(pid, sig);
      kill(pid, SIGCONT);
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 6000 && !(ended = waitpid(pid, &status, WNOHANG) == pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!ended) {  // it goes on reading the open pipe: the signal was lost
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      close(feed);
      EXPECT_TRUE(ended) << "the run went on a minute after the signal";
      EXPECT_TRUE(WIFEXITED(status)) << "ended by the signal's default action";
      if (ended && WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        EXPECT_NE(slurp(err_path).find("stopped by signal " + std::to_string(sig) + "; " + path("early.mkv") +
                                       " was left as it was"),
                  std::string::npos)
            << slurp(err_path);
      }
      EXPECT_EQ(slurp(dir / "early.mkv"), "old output");
      EXPECT_TRUE(no_temporary_left());
    }
    EXPECT_TRUE(signalled) << "no run of " << attempts - 1 << " was stopped before it caught the signal";
  }
}

// A vornel run started beside the test, which feeds it, signals it and waits for it.
struct Spawned {
  pid_t pid = -1;
  std::string err_path, out_path;
  // Starts vornel with standard input from `stdin_fd` (/dev/null when -1), standard output and
  // error into files named after `name`.
  Spawned(std::vector<std::string> args, int stdin_fd, const std::string& name) {
    args.insert(args.begin(), VORNEL_CLI_PATH);
    err_path = (fs::path(name).string() + ".stderr");
    out_path = (fs::path(name).string() + ".stdout");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd >= 0)
      posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    else
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, cargs.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Its exit status (128 + a signal that ended it); -1 when it had not ended after a minute
  // (it is then killed): a run that never ends fails the test rather than hanging it.
  int wait() {
    for (int i = 0; i < 6000; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  std::string err() const { return vornel::test_support::slurp(err_path); }
  std::string out() const { return vornel::test_support::slurp(out_path); }
};

// What a JSON line reads as, through Python's strict reader (UTF-8 and JSON both checked):
// `expression` of the parsed object d, printed; "invalid: ..." when it does not parse.
std::string read_json(const std::string& line, const std::string& expression, const fs::path& scratch) {
  const fs::path file = scratch / "summary.json";
  { std::ofstream(file, std::ios::binary) << line; }
  int status = 0;
  const std::string got = capture_output(
      {"python3", "-c",
       "import json, sys\n"
       "text = open(sys.argv[1], 'rb').read()\n"
       "try:\n"
       "    lines = text.decode('utf-8').splitlines()\n"
       "    assert len(lines) == 1, 'lines: %d' % len(lines)\n"
       "    d = json.loads(lines[0])\n"
       "except Exception as e:\n"
       "    print('invalid:', e); sys.exit(0)\n"
       "print(" + expression + ")\n",
       file.string()},
      &status);
  return status == 0 ? got : "python3 failed";
}

// The progress file must not be IN or OUT, however named: refused before anything is written,
// IN and an existing OUT as they were.
TEST_F(Run, AProgressFileThatIsInOrOutIsRefused) {
  fs::copy_file(dir / "sar.mp4", dir / "p-in.mp4", fs::copy_options::overwrite_existing);
  fs::remove(dir / "p-in-hard.mp4");
  fs::create_hard_link(dir / "p-in.mp4", dir / "p-in-hard.mp4");
  const std::string original = slurp(dir / "p-in.mp4");
  spit(dir / "p-old.mkv", "old output");
  fs::current_path(dir);
  const struct {
    std::string progress, out, says;
  } cases[] = {
      {path("p-in.mp4"), path("p-out.mkv"), "is the input"},
      {"p-in.mp4", path("p-out.mkv"), "is the input"},
      {path("p-in-hard.mp4"), path("p-out.mkv"), "is the input"},
      {"./p-new.mkv", "p-new.mkv", "is the output"},
      {path("p-old.mkv"), "p-old.mkv", "is the output"},
  };
  for (const auto& c : cases) {
    const Ran r = vornel({"run", "-y", "--progress", c.progress, path("p-in.mp4"), c.out});
    EXPECT_EQ(r.status, 2) << c.progress << ": " << r.err;
    EXPECT_NE(r.err.find("--progress " + c.progress + " " + c.says), std::string::npos) << r.err;
    EXPECT_EQ(slurp(dir / "p-in.mp4"), original) << c.progress;
  }
  EXPECT_EQ(slurp(dir / "p-old.mkv"), "old output");
  EXPECT_FALSE(fs::exists(dir / "p-new.mkv"));
  EXPECT_FALSE(fs::exists(dir / "p-out.mkv"));
}

// A --progress reader that reads a little and goes away: the progress ends, with a warning,
// and the run writes every frame and exits 0.
TEST_F(Run, AProgressReaderThatGoesAwayEndsTheProgressNotTheRun) {
  fs::remove(dir / "progress.fifo");
  ASSERT_EQ(mkfifo(path("progress.fifo").c_str(), 0644), 0);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Spawned run({"run", "-y", "--quiet", "--size", "32x32", "--progress", path("progress.fifo"), "-", path("gone.mkv")},
              fds[0], path("gone"));
  close(fds[0]);
  ASSERT_GT(run.pid, 0);
  const std::vector<uint32_t> frame(32 * 32, 0x00406080u);
  ASSERT_EQ(write(fds[1], frame.data(), frame.size() * 4), static_cast<ssize_t>(frame.size() * 4));
  {
    const int reader = open(path("progress.fifo").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    char ten[10];
    EXPECT_EQ(vornel::test_support::read_full(reader, ten, sizeof ten), sizeof ten);
    close(reader);  // gone: every later block finds no reader
  }
  for (int i = 0; i < 9; ++i)
    ASSERT_EQ(write(fds[1], frame.data(), frame.size() * 4), static_cast<ssize_t>(frame.size() * 4));
  close(fds[1]);
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_NE(run.err().find("--progress: its reader went away; the run goes on without progress"), std::string::npos)
      << run.err();
  EXPECT_EQ(packet_count(path("gone.mkv"), "v"), "10\n");
}

// An abort wakes every stage and every opening blocked in a read or a write: an input FIFO
// that stalls after half a stream or never gets a writer, an output FIFO whose reader does not
// read or that never gets one, a --progress FIFO without a reader. Each ends with 128 + the signal, the message on a
// line of its own, and no temporary left.
TEST_F(Run, AStopSignalEndsARunBlockedInAReadOrAWrite) {
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "4", "-c:v", "libx264", "-f", "mpegts",
          path("stall.ts")});
  const std::string ts = slurp(dir / "stall.ts");
  const fs::path fifo = dir / "stall.fifo";
  enum class Blocked { stalled_input, idle_input, unread_output, output_without_reader, progress_without_reader };
  for (Blocked blocked : {Blocked::stalled_input, Blocked::idle_input, Blocked::unread_output,
                          Blocked::output_without_reader, Blocked::progress_without_reader})
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(blocked)) + ", " + strsignal(sig));
      fs::remove(fifo);
      ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
      std::vector<std::string> args = {"run", "-y", "--quiet"};
      std::string out = path("stall-out.mkv");
      if (blocked == Blocked::stalled_input || blocked == Blocked::idle_input) {
        args.insert(args.end(), {fifo.string(), out});
      } else if (blocked == Blocked::unread_output || blocked == Blocked::output_without_reader) {
        out = fifo.string();  // FFV1 frames, more than the pipe holds
        args.insert(args.end(), {"--lossless", path("stall.ts"), out});
      } else {
        args.insert(args.end(), {"--progress", fifo.string(), path("av.mp4"), out});
      }
      // The other end: a writer that sends half the stream and keeps the FIFO open, or a reader
      // that opens it and never reads.
      int other = -1;
      std::thread opener([&] {
        if (blocked == Blocked::stalled_input) {
          other = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
          if (other >= 0) vornel::test_support::write_full(other, ts.data(), ts.size() / 2);
        } else if (blocked == Blocked::unread_output) {
          other = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        }
      });
      Spawned run(args, -1, path("stall"));
      ASSERT_GT(run.pid, 0);
      opener.join();
      EXPECT_TRUE(vornel::test_support::wait_until_catching(run.pid, sig, 30)) << "the run catches the signal";
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      kill(run.pid, sig);
      EXPECT_EQ(run.wait(), 128 + sig) << run.err();
      EXPECT_NE(run.err().find("stopped by signal " + std::to_string(sig) + "; "), std::string::npos) << run.err();
      ASSERT_FALSE(run.err().empty());
      EXPECT_EQ(run.err().back(), '\n') << run.err();
      if (other >= 0) close(other);
      EXPECT_FALSE(fs::exists(path("stall-out.mkv")));
      EXPECT_TRUE(no_temporary_left());
    }
}

// A run that was killed (kill -9: an OOM kill, a pre-empted job) leaves its temporary file;
// the next run on that OUT removes it, and keeps the one of a run that is still going.
TEST_F(Run, TheTemporaryOfAKilledRunIsRemovedByTheNext) {
  const std::vector<uint32_t> frame(32 * 32, 0x00406080u);
  auto start_raw = [&](int fds[2], const std::string& name) {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Spawned run({"run", "-y", "--quiet", "--size", "32x32", "-", path("killed.mkv")}, fds[0], path(name));
    close(fds[0]);
    EXPECT_EQ(write(fds[1], frame.data(), frame.size() * 4), static_cast<ssize_t>(frame.size() * 4));
    return run;
  };
  auto temporaries = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(".killed.mkv.vornel-", 0) == 0) found.push_back(e.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  };
  auto wait_for_temporaries = [&](size_t n) {
    for (int i = 0; i < 500 && temporaries().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return temporaries();
  };
  int killed_fds[2], going_fds[2];
  Spawned going = start_raw(going_fds, "going");
  ASSERT_EQ(wait_for_temporaries(1).size(), 1u);
  const std::string going_temporary = temporaries()[0];
  Spawned killed = start_raw(killed_fds, "killed");
  ASSERT_EQ(wait_for_temporaries(2).size(), 2u);
  kill(killed.pid, SIGKILL);
  EXPECT_EQ(killed.wait(), 128 + SIGKILL);
  close(killed_fds[1]);
  ASSERT_EQ(temporaries().size(), 2u) << "kill -9 leaves it";
  const Ran next = vornel({"run", "-y", "--quiet", path("sar.mp4"), path("killed.mkv")});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(temporaries(), std::vector<std::string>{going_temporary}) << "the killed run's is gone, the live one's kept";
  close(going_fds[1]);
  EXPECT_EQ(going.wait(), 0) << going.err();
  EXPECT_TRUE(temporaries().empty());
}

// What a finished run's counts say: no frame written, damage past --max-damage, or an input
// that ends before its index says (with --strict) is a failure with OUT as it was; without
// --strict the early end is said and counted.
TEST_F(Run, ARunThatWroteTooLittleIsAFailure) {
  // Motion JPEG of 100 frames, the 95 from frame 5 on zeroed.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "100", "-c:v", "mjpeg", path("mj.avi")});
  std::string avi = slurp(dir / "mj.avi");
  int chunk = 0;
  for (size_t at = avi.find("00dc"); at != std::string::npos; at = avi.find("00dc", at + 8)) {
    uint32_t size = 0;
    std::memcpy(&size, avi.data() + at + 4, 4);
    if (size > 0 && at + 8 + size <= avi.size() && chunk >= 5 && chunk < 100) std::fill_n(&avi[at + 8], size, '\0');
    if (size > 0) ++chunk;
  }
  ASSERT_GE(chunk, 100);
  spit(dir / "mj-zeroed.avi", avi);
  // H.264 in MP4 with its index first, cut at 60 %: the index promises 50 frames.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-frames:v", "50", "-c:v", "libx264", "-movflags",
          "+faststart", path("whole.mp4")});
  const std::string whole = slurp(dir / "whole.mp4");
  spit(dir / "cut.mp4", whole.substr(0, whole.size() * 6 / 10));

  spit(dir / "kept.mkv", "kept");
  const struct {
    std::vector<std::string> args;
    std::string stdin_path;
    int status;
    std::string says;
  } cases[] = {
      {{"--start", "5", path("sar.mp4")}, "/dev/null", 1, "no frame was written (--start is past the end of the video)"},
      {{"--size", "64x64", "-"}, "/dev/null", 1, "no frame was written (the input has none)"},
      {{path("mj-zeroed.avi")}, "/dev/null", 1, "95 of 100 video packets of " + path("mj-zeroed.avi") +
                                                    " were damaged, more than --max-damage 0.667 allows"},
      {{"--max-damage", "0.9", path("mj-zeroed.avi")}, "/dev/null", 1, "more than --max-damage 0.9 allows"},
      {{"--max-damage", "1", path("mj-zeroed.avi")}, "/dev/null", 0, "5 frames of 64x48 written to " + path("kept.mkv") +
                                                                         "; 95 damaged packets skipped"},
      {{path("cut.mp4")}, "/dev/null", 0, " of 50 frames: the file ends early"},
      {{"--strict", path("cut.mp4")}, "/dev/null", 1, "(--strict); " + path("kept.mkv") + " was left as it was"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + c.args.front());
    spit(dir / "kept.mkv", "kept");
    std::vector<std::string> args = {"run", "-y", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(path("kept.mkv"));
    const Ran r = vornel(args, c.stdin_path);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find(path("kept.mkv") + " was left as it was"), std::string::npos) << r.err;
      EXPECT_EQ(slurp(dir / "kept.mkv"), "kept");
    }
    if (c.args.back() == path("cut.mp4") && c.status == 0) {
      EXPECT_EQ(read_json(r.out, "d['frames'] < 50, d['frames_expected'], d['ends_early']", dir), "True 50 True\n");
      EXPECT_NE(r.err.find(std::to_string(std::stoi(packet_count(path("kept.mkv"), "v"))) + " of 50 frames"),
                std::string::npos)
          << r.err;
    }
  }
  // A whole input says nothing of an early end, and nor does one whose edit list leaves out
  // the frames before 0.5 s (its index still counts them).
  Ran r = vornel({"run", "-y", "--json", path("whole.mp4"), path("kept.mkv")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_json(r.out, "d['frames'], d['frames_expected'], d['ends_early']", dir), "50 50 False\n");
  ffmpeg({"-ss", "0.5", "-i", path("whole.mp4"), "-c", "copy", path("edited.mp4")});
  r = vornel({"run", "-y", "--json", "--strict", path("edited.mp4"), path("kept.mkv")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_json(r.out, "d['frames'] < 50, d['frames_expected'], d['ends_early']", dir), "True 50 False\n");
  EXPECT_TRUE(no_temporary_left());
}

// Every name the file system takes works as OUT: 80 CJK characters (240 bytes) and a name of
// 255 bytes; a link that loops is refused and stays a link.
TEST_F(Run, EveryLegalOutputNameWorksAndALoopingLinkIsRefused) {
  std::string cjk;
  for (int i = 0; i < 80; ++i) cjk += "\xe6\xbc\xa2";  // 漢
  for (const std::string& name : {cjk + ".mkv", std::string(251, 'n') + ".mkv", cjk + std::string(11, 'x') + ".mkv"}) {
    SCOPED_TRACE(name.size());
    const Ran r = vornel({"run", "-y", "--quiet", path("sar.mp4"), path(name)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(packet_count(path(name), "v"), packet_count(path("sar.mp4"), "v"));
    fs::remove(dir / name);
  }
  EXPECT_TRUE(no_temporary_left());
  fs::remove(dir / "loop-a.mkv");
  fs::remove(dir / "loop-b.mkv");
  fs::create_symlink("loop-b.mkv", dir / "loop-a.mkv");
  fs::create_symlink("loop-a.mkv", dir / "loop-b.mkv");
  const Ran r = vornel({"run", "-y", path("sar.mp4"), path("loop-a.mkv")});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("its symbolic links make a loop"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_symlink(dir / "loop-a.mkv"));
  EXPECT_EQ(fs::read_symlink(dir / "loop-a.mkv"), "loop-b.mkv");
  EXPECT_TRUE(no_temporary_left());
}

// A stop signal at any moment of a run, up to and through putting OUT in place and the exit:
// the status says what became of OUT, 0 when it was replaced and 128 + the signal when it was
// left. From a moment spread over the run's length on, SIGINT comes again and again until the
// process has ended, so that one also comes after the output is in place.
TEST_F(Run, TheStatusSaysWhetherOutWasReplaced) {
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(vornel({"run", "-y", "--quiet", path("sar.mp4"), path("race.mkv")}).status, 0);
  const auto length = std::chrono::steady_clock::now() - began;
  const int tries = 40;
  int replaced = 0, left = 0;
  for (int n = 0; n < tries; ++n) {
    SCOPED_TRACE(n);
    spit(dir / "race.mkv", "old output");
    Spawned run({"run", "-y", "--quiet", path("sar.mp4"), path("race.mkv")}, -1, path("race"));
    ASSERT_GT(run.pid, 0);
    std::this_thread::sleep_for(length * (n + 10) / (tries + 10));
    int status = 0;
    for (;;) {
      kill(run.pid, SIGINT);  // the process stays (a zombie) until it is waited for
      if (waitpid(run.pid, &status, WNOHANG) == run.pid) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Before the run catches signals (while the command line is read) SIGINT ends the process
    // as it ends any: the shell's 130 too.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const bool old = slurp(dir / "race.mkv") == "old output";
    if (code == 0) {
      EXPECT_FALSE(old) << "0, but OUT was left as it was";
      ++replaced;
    } else {
      EXPECT_EQ(code, 128 + SIGINT) << run.err();
      EXPECT_TRUE(old) << "stopped, but OUT was replaced";
      ++left;
    }
    EXPECT_TRUE(no_temporary_left());
  }
  EXPECT_EQ(replaced + left, tries);
}

// --json: one line of valid JSON at every end, an option's error included, with the version
// and the setting; a name that is not UTF-8 is escaped byte by byte (\udcXX) and reads back.
TEST_F(Run, JsonOnEveryExit) {
  const std::string in = path("sar.mp4"), out = path("json-never.mkv");
  const struct {
    std::vector<std::string> args;
    std::string says;
  } refused[] = {
      {{"--crf", "99", in, out}, "--crf takes"},
      {{"--alpha", "bogus", in, out}, "--alpha takes"},
      {{"-y", "-n", in, out}, "give either -y"},
      {{"--no-such-option", in, out}, "unknown option --no-such-option"},
      {{"--threads", "0", in, out}, "--threads takes"},
      {{"--start", "-1", in, out}, "--start takes"},
      {{in}, "usage: vornel run"},
      {{"--max-damage", "2", in, out}, "--max-damage takes"},
      {{"--progress", in, in, out}, "--progress " + in + " is the input"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = {"run", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran r = vornel(args);
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_EQ(read_json(r.out, "d['status'], d['version'] == '" + std::string(vornel_version()) +
                                   "', d['error'].startswith(" + "'" + c.says.substr(0, 12) + "')",
                        dir),
              "2 True True\n")
        << c.says << ": " << r.out;
  }
  EXPECT_FALSE(fs::exists(out));
  // Names of every kind of byte: each reads back exactly, through Python's surrogateescape.
  for (const std::string name : {"\xe6\xbc\xa2\xf0\x9f\x8e\x9e.mp4", "a\"b\\c\x01\x7f.mp4", "caf\xe9.mp4",
                                 "\xc0\xaf.mp4", "\xed\xa0\x80.mp4", "\xf4\x90\x80\x80.mp4", "cut\xe6\xbc"}) {
    std::string hex;
    for (unsigned char c : name) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "%02x", c);
      hex += byte;
    }
    const Ran r = vornel({"run", "--json", "--crf", "99", name, out});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_json(r.out, "d['input'].encode('utf-8', 'surrogateescape') == bytes.fromhex('" + hex + "')", dir),
              "True\n")
        << hex << ": " << r.out;
  }

  // A Latin-1 name, and the setting: the preset's coefficients, the record switch, the changes.
  const std::string latin = "caf\xe9.mp4";
  fs::copy_file(dir / "sar.mp4", dir / latin, fs::copy_options::overwrite_existing);
  const Ran r = vornel({"run", "-y", "--quiet", "--json", "--preset", "trails", "--set", "record=0@10", "--cold-start",
                        path(latin), path("json-out.mkv")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("caf\\udce9.mp4\""), std::string::npos) << r.out;
  EXPECT_EQ(read_json(r.out, "d['input'].encode('utf-8', 'surrogateescape') == " + std::string("b'") + path("caf") +
                                 "\\xe9.mp4'",
                      dir),
            "True\n");
  char coefficients[512];
  const VornelPreset* trails = vornel_find_preset("trails");
  ASSERT_NE(trails, nullptr);
  ASSERT_GT(vornel_setting_format(&trails->c, coefficients, sizeof coefficients), 0u);
  EXPECT_EQ(read_json(r.out,
                      "d['setting']['coefficients'], d['setting']['record'], d['setting']['warm_start'], "
                      "d['setting']['seek_restart'], d['setting']['changes']",
                      dir),
            std::string(coefficients) + " True False True ['record:0@10']\n");
}

// Every output carries the setting and vornel's version; --redo-stale makes again an output
// made with another setting (or by no vornel run) and keeps the rest; -n keeps them all.
TEST_F(Run, TheOutputSaysWhichSettingMadeIt) {
  for (const char* name : {"made.mkv", "made.mp4"}) {
    SCOPED_TRACE(name);
    const Ran r = vornel({"run", "-y", "--quiet", "--json", "--preset", "trails", path("sar.mp4"), path(name)});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find("\"setting\": ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string setting = r.out.substr(at + 11, r.out.find("}, ", at) + 1 - at - 11);
    const std::string tags = probe(path(name), "format_tags");
    EXPECT_NE(tags.find("=" + setting + "\n"), std::string::npos) << setting << " in " << tags;
    EXPECT_NE(tags.find("VORNEL_VERSION=" + std::string(vornel_version()) + "\n"), std::string::npos) << tags;
  }
  ffmpeg({"-i", path("sar.mp4"), "-c", "copy", path("by-ffmpeg.mkv")});
  const std::string by_trails = slurp(dir / "made.mkv"), by_ffmpeg = slurp(dir / "by-ffmpeg.mkv");
  const struct {
    std::vector<std::string> args;
    std::string file;
    bool made_again;
  } cases[] = {
      {{"--redo-stale", "--preset", "trails"}, "made.mkv", false},
      {{"-n", "--preset", "smooth"}, "made.mkv", false},
      {{"-n", "--redo-stale", "--preset", "smooth"}, "made.mkv", true},
      {{"--redo-stale", "--preset", "trails", "--motion-guard", "24"}, "made.mkv", true},  // the guard is the setting's
      {{"--redo-stale", "--preset", "trails", "--motion-guard", "0"}, "made.mkv", false},
      {{"--redo-stale", "--preset", "trails"}, "by-ffmpeg.mkv", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back() + " " + c.file);
    spit(dir / "made.mkv", by_trails);
    spit(dir / "by-ffmpeg.mkv", by_ffmpeg);
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {path("sar.mp4"), path(c.file)});
    const Ran r = vornel(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(dir / c.file) != (c.file == "made.mkv" ? by_trails : by_ffmpeg), c.made_again) << r.err;
    EXPECT_NE(r.err.find(c.made_again ? "it is made again" : "skipped"), std::string::npos) << r.err;
  }
  const Ran r = vornel({"run", "-y", "--redo-stale", path("sar.mp4"), path("made.mkv")});
  EXPECT_EQ(r.status, 2) << r.err;
}

// A stream that first appears after the start (late audio in MPEG-PS, as on DVDs) cannot be
// added to an output whose header is written: it is dropped with a notice, and the run goes on.
TEST_F(Run, AStreamThatAppearsLateIsDroppedWithANotice) {
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=20", "-itsoffset", "6", "-f", "lavfi", "-i",
          "sine=sample_rate=48000:duration=1", "-c:v", "mpeg2video", "-c:a", "mp2", path("late.mpg")});
  const Ran r = vornel({"run", "-y", path("late.mpg"), path("late-out.mkv")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("first appears after the start of " + path("late.mpg") + "; the output was already set up "
                       "without it, so it is dropped"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(std::stoi(packet_count(path("late-out.mkv"), "v")), std::stoi(packet_count(path("late.mpg"), "v")));
  EXPECT_TRUE(no_temporary_left());
}

// Frames without timestamps (a raw H.264 stream) and timestamps that go backwards (two TS
// files joined end to end) are timed from the frame rate: the output lasts as long as its
// frames at that rate.
TEST_F(Run, MissingAndBackwardTimestampsAreRepairedFromTheFrameRate) {
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-frames:v", "60", "-c:v", "libx264", "-f", "h264",
          path("raw.h264")});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i", "sine=duration=1",
          "-c:v", "libx264", "-c:a", "aac", path("half.ts")});
  spit(dir / "joined.ts", slurp(dir / "half.ts") + slurp(dir / "half.ts"));
  const struct {
    std::string in, says;
    double seconds;
    const char* frames;
  } cases[] = {
      {"raw.h264", "has no timestamp; frames without one are timed from the frame rate (30 fps)", 2.0, "60\n"},
      {"joined.ts", "the timestamps go backwards; they are moved on to follow the frame before", 2.0, "50\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Ran r = vornel({"run", "-y", path(c.in), path("retimed.mp4")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(packet_count(path("retimed.mp4"), "v"), c.frames);
    const std::string duration = probe(path("retimed.mp4"), "stream=duration", "v");
    EXPECT_NEAR(std::stod(duration.substr(duration.find('=') + 1)), c.seconds, 0.05) << duration;
  }
  // The joined files' audio, copied, goes on after itself as the video does.
  const std::string audio = probe(path("retimed.mp4"), "stream=duration", "a");
  ASSERT_FALSE(audio.empty());
  EXPECT_NEAR(std::stod(audio.substr(audio.find('=') + 1)), 2.0, 0.1) << audio;
  EXPECT_EQ(std::stoi(packet_count(path("retimed.mp4"), "a")), std::stoi(packet_count(path("joined.ts"), "a:0")));
}

// Every container and its default encoder get a time base they take: MPEG-1/2 count in their
// own frame rates, Theora and AVI count frames, MPEG-4 takes no 1/90000. A decoder reads
// every frame at the input's rate.
TEST_F(Run, EveryContainerGetsATimeBaseItsEncoderTakes) {
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-frames:v", "50", "-c:v", "libx264",
          "-enc_time_base", "1/1000", path("ms.mkv")});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-frames:v", "50", "-c:v", "libx264", path("tb.ts")});
  const std::pair<const char*, const char*> cases[] = {
      {"ms.mkv", "tb.ogv"}, {"ms.mkv", "tb.ts"},  {"ms.mkv", "tb.m2ts"}, {"ms.mkv", "tb.mpg"},
      {"ms.mkv", "tb.vob"}, {"ms.mkv", "tb.mxf"}, {"tb.ts", "tb.avi"},   {"tb.ts", "tb.nut"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(std::string(in) + " to " + out);
    const Ran r = vornel({"run", "-y", "--quiet", path(in), path(out)});
    ASSERT_EQ(r.status, 0) << r.err;
    int status = 0;
    const std::string read = capture_output({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                             "-show_entries", "stream=nb_read_frames,r_frame_rate", "-of", "csv=p=0",
                                             path(out)},
                                            &status);
    EXPECT_EQ(read.rfind("25/1,50\n", 0) == 0 || read.rfind("25/1,50,", 0) == 0, true) << read;
  }
}

// A stream is copied only where the muxer really writes it (a header written as a trial);
// audio it takes only as experimental (FLAC in MP4) or only on paper (Opus in MOV, AAC in Ogg)
// is encoded again, and attachments (fonts) are copied into Matroska.
TEST_F(Run, OtherStreamsGoWhereTheMuxerTakesThem) {
  const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1"};
  auto with_audio = [&](const std::string& codec, const std::string& name) {
    std::vector<std::string> a = video;
    a.insert(a.end(), {"-f", "lavfi", "-i", "sine=sample_rate=48000:duration=1", "-c:v", "libx264", "-c:a", codec,
                       path(name)});
    ffmpeg(a);
  };
  with_audio("flac", "flac.mkv");
  with_audio("libopus", "opus.mkv");
  with_audio("aac", "aac.mp4");
  const struct {
    const char *in, *out, *was, *becomes;
  } cases[] = {
      {"flac.mkv", "flac.mp4", "flac", "aac"},
      {"opus.mkv", "opus.mov", "opus", "aac"},
      {"aac.mp4", "aac.ogv", "aac", "vorbis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const Ran r = vornel({"run", "-y", path(c.in), path(c.out)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(std::string("(audio, ") + c.was + ") cannot go into"), std::string::npos) << r.err;
    EXPECT_EQ(probe(path(c.out), "stream=codec_name", "a"), std::string("codec_name=") + c.becomes + "\n");
    const std::string duration = probe(path(c.out), "stream=duration", "a");
    EXPECT_NEAR(std::stod(duration.substr(duration.find('=') + 1)), 1.0, 0.05);
  }

  spit(dir / "font.ttf", std::string("\0\1\0\0 not really a font, but bytes to keep", 41));
  std::vector<std::string> a = video;
  a.insert(a.end(), {"-c:v", "libx264", "-attach", path("font.ttf"), "-metadata:s:t", "mimetype=application/x-truetype-font",
                     path("attached.mkv")});
  ffmpeg(a);
  const Ran r = vornel({"run", "-y", path("attached.mkv"), path("attached-out.mkv")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string entries = "stream=codec_type:stream_tags=filename,mimetype";
  EXPECT_EQ(probe(path("attached-out.mkv"), entries, "t"), probe(path("attached.mkv"), entries, "t"));
  EXPECT_NE(probe(path("attached-out.mkv"), entries, "t").find("filename=font.ttf"), std::string::npos);
  int status = 0;
  capture_output({"ffmpeg", "-v", "error", "-y", "-dump_attachment:t", path("dumped.ttf"), "-i", path("attached-out.mkv")},
                 &status);
  EXPECT_EQ(slurp(dir / "dumped.ttf"), slurp(dir / "font.ttf"));
}

// A paletted input is converted to a format the encoder takes (RGB for PNG), every pixel kept.
TEST_F(Run, APalettedSequenceIsWrittenInAFormatTheEncoderTakes) {
  fs::create_directories(dir / "pal");
  fs::create_directories(dir / "pal-out");
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "4", "-vf", "format=pal8",
          path("pal/%02d.png")});
  ASSERT_EQ(probe(path("pal/01.png"), "stream=pix_fmt"), "pix_fmt=pal8\n");
  const Ran r = vornel({"run", "-y", "--set", "a0=1", "--set", "b0=1", path("pal/%02d.png"), path("pal-out/%02d.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto in = frames(path("pal/%02d.png")), out = frames(path("pal-out/%02d.png"));
  ASSERT_EQ(in.size(), 4u);
  EXPECT_EQ(out, in);
}

// A damaged packet is skipped and counted, as ffmpeg goes on; --strict makes it a failure
// that loses nothing.
TEST_F(Run, ADamagedPacketIsSkippedAndCounted) {
  std::string bytes = slurp(dir / "upright.mov");
  const std::string png = "\x89PNG\r\n\x1a\n";
  size_t at = 0;
  for (int n = 0; n < 4; ++n) at = bytes.find(png, at + 1);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at + 12, 4, "XXXX");  // the fourth frame's header chunk, renamed
  spit(dir / "damaged.mov", bytes);
  // With frame threads the decoder reports the damage on a later packet, or at the end.
  for (const char* threads : {"0", "1", "2", "16"}) {
    Ran r = vornel({"run", "-y", "--lossless", "--codec-threads", threads, path("damaged.mov"), path("damaged.mkv")});
    ASSERT_EQ(r.status, 0) << threads << " threads: " << r.err;
    EXPECT_NE(r.err.find("7 frames of 64x48 written to " + path("damaged.mkv") + "; 1 damaged packet skipped"),
              std::string::npos)
        << threads << " threads: " << r.err;
    EXPECT_EQ(packet_count(path("damaged.mkv"), "v"), "7\n") << threads << " threads";
  }
  spit(dir / "strict.mkv", "kept");
  Ran r = vornel({"run", "-y", "--strict", path("damaged.mov"), path("strict.mkv")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("(--strict); " + path("strict.mkv") + " was left as it was"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dir / "strict.mkv"), "kept");
  EXPECT_TRUE(no_temporary_left());
}

// OUT that is not a plain file: a link is written through to its target (the link stays), a
// replaced file keeps its mode, a FIFO's reader gets the video, a character device is written
// as it is, and a sequence that is also IN is refused file by file.
TEST_F(Run, OutputsThatAreNotPlainFiles) {
  const std::string in = path("sar.mp4");
  spit(dir / "target.mkv", "old");
  ASSERT_EQ(chmod(path("target.mkv").c_str(), 0640), 0);
  fs::remove(dir / "link.mkv");
  fs::create_symlink("target.mkv", dir / "link.mkv");
  Ran r = vornel({"run", "-y", "--quiet", in, path("link.mkv")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(dir / "link.mkv"));
  EXPECT_EQ(packet_count(path("target.mkv"), "v"), packet_count(in, "v"));
  EXPECT_EQ(fs::status(dir / "target.mkv").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(no_temporary_left());

  fs::remove(dir / "fifo.mkv");
  ASSERT_EQ(mkfifo(path("fifo.mkv").c_str(), 0644), 0);
  std::string got;
  std::thread reader([&] { got = slurp(dir / "fifo.mkv"); });
  r = vornel({"run", "--quiet", in, path("fifo.mkv")});
  reader.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_fifo(dir / "fifo.mkv"));
  spit(dir / "from-fifo.mkv", got);
  EXPECT_EQ(packet_count(path("from-fifo.mkv"), "v"), packet_count(in, "v"));
  EXPECT_TRUE(no_temporary_left());

  r = vornel({"run", "-y", "--quiet", in, "/dev/null"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  fs::create_directories(dir / "same");
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "8", path("same/%02d.png")});
  const std::string before = slurp(dir / "same/05.png");
  r = vornel({"run", "-y", path("same/%02d.png"), path("same/%02d.png")});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("same/01.png is the input file itself"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dir / "same/05.png"), before);
}

// -n: an existing OUT is left as it is and the run counts as done, so that a batch submitted
// again goes on where it stopped; a missing OUT is written.
TEST_F(Run, NoOverwriteSkipsWhatIsDone) {
  spit(dir / "done.mkv", "done before");
  Ran r = vornel({"run", "-n", path("sar.mp4"), path("done.mkv")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(path("done.mkv") + " exists; skipped (-n, --no-overwrite)"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dir / "done.mkv"), "done before");
  fs::remove(dir / "not-yet.mkv");
  r = vornel({"run", "--no-overwrite", "--quiet", path("sar.mp4"), path("not-yet.mkv")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(packet_count(path("not-yet.mkv"), "v"), packet_count(path("sar.mp4"), "v"));
}

// For batches: --json ends the run with a summary on standard output (also of a failure),
// --progress writes key=value blocks as ffmpeg -progress does, each ending in
// progress=continue and the last in progress=end.
TEST_F(Run, ASummaryAndProgressForBatches) {
  Ran r = vornel({"run", "-y", "--json", "--progress", path("progress.txt"), path("chapters.mkv"), path("summary.mp4")});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* part : {"{\"status\": 0, ", "\"frames\": 50, \"width\": 160, \"height\": 120, \"damaged_packets\": 0",
                           "{\"index\": 0, \"type\": \"video\", \"codec\": \"h264\", \"fate\": \"filtered, encoded as libx264\"}",
                           "{\"index\": 1, \"type\": \"audio\", \"codec\": \"aac\", \"fate\": \"copied\"}",
                           "{\"index\": 2, \"type\": \"subtitle\", \"codec\": \"subrip\", \"fate\": \"converted to mov_text\"}",
                           "\"error\": null, \"seconds\": "})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one line: " << r.out;
  const std::string progress = slurp(dir / "progress.txt");
  ASSERT_GE(progress.size(), 13u);
  EXPECT_EQ(progress.substr(progress.size() - 13), "progress=end\n") << progress;
  const size_t last = progress.rfind("frame=");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(progress.substr(last, progress.find('\n', last) - last), "frame=50");
  for (const char* key : {"fps=", "out_time_us=", "out_time_ms=", "out_time=00:00:0", "speed="})
    EXPECT_NE(progress.find(std::string("\n") + key, last), std::string::npos) << key;
  size_t blocks = 0;
  for (size_t at = 0; (at = progress.find("progress=", at)) != std::string::npos; ++at) ++blocks;
  EXPECT_EQ(static_cast<size_t>(std::count(progress.begin(), progress.end(), '\n')), blocks * 9) << "nine lines a block";

  r = vornel({"run", "-y", "--json", "--module", VORNEL_SHRINKING_MODULE_PATH, path("sar.mp4"), path("summary.mkv")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("{\"status\": 1, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"error\": \"frame 0: the module did not give its output frame the input's size"),
            std::string::npos)
      << r.out;
}

// A schedule by time: a change at @SECONDSs takes effect at the first frame that many seconds
// after the first, here on a variable-rate clip where 1.1 s is frame 30 (25 frames a second,
// then 50).
TEST_F(Run, ASetByTimeTakesEffectAtThatTime) {
  const auto run = [&](const std::string& set, const std::string& name) {
    std::vector<std::string> args = {"run", "-y", "--quiet", "--lossless", "--preset", "trails"};
    if (!set.empty()) args.insert(args.end(), {"--set", set});
    args.insert(args.end(), {path("vfr.mp4"), path(name)});
    const Ran r = vornel(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return stored_frames(name);
  };
  const size_t frame = 160 * 120 * 4;
  const std::string by_frame = run("record=0@30", "by-frame.mkv");
  const std::string by_time = run("record=0@1.1s", "by-time.mkv");
  const std::string unchanged = run("", "unchanged.mkv");
  ASSERT_EQ(by_time.size(), 50 * frame);
  EXPECT_TRUE(by_time == by_frame);
  EXPECT_FALSE(by_time == unchanged) << "the change shows";
  EXPECT_EQ(by_time.compare(0, 30 * frame, unchanged, 0, 30 * frame), 0) << "not before frame 30";
  EXPECT_NE(by_time.compare(30 * frame, frame, unchanged, 30 * frame, frame), 0) << "from frame 30";
}

// --start and --duration trim every stream alike: the frames and the audio of that stretch,
// from the file's start, moved back by --start; the first frame written is the input's frame
// at that time.
TEST_F(Run, StartAndDurationTrimEveryStreamAlike) {
  const Ran r = vornel({"run", "-y", "--quiet", "--lossless", "--set", "a0=1", "--set", "b0=1", "--start", "0.5",
                        "--duration", "1", path("av.mp4"), path("trimmed.mkv")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::stoi(packet_count(path("trimmed.mkv"), "v")), 25);
  for (const char* stream : {"v", "a"}) {  // Matroska's DURATION is where the stream ends
    const std::string end = probe(path("trimmed.mkv"), "stream_tags=DURATION", stream);
    const std::string start = probe(path("trimmed.mkv"), "stream=start_time", stream);
    const double seconds = std::stod(end.substr(end.rfind(':') + 1)) - std::stod(start.substr(start.find('=') + 1));
    EXPECT_NEAR(seconds, 1.0, 0.05) << stream << ": " << start << end;
  }
  // The file starts at 1.478 s (its audio); 0.5 s later the first frame at or after is the
  // input's frame 12 (at 1.5 + 12 / 25 s): as the whole run writes it.
  const Ran whole = vornel({"run", "-y", "--quiet", "--lossless", "--set", "a0=1", "--set", "b0=1", path("av.mp4"),
                            path("untrimmed.mkv")});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const size_t frame = 160 * 120 * 4;
  const std::string all = stored_frames("untrimmed.mkv"), out = stored_frames("trimmed.mkv");
  ASSERT_EQ(out.size(), 25 * frame);
  ASSERT_EQ(all.size(), 50 * frame);
  EXPECT_TRUE(out == all.substr(12 * frame, 25 * frame));
}

// Alpha is kept by default: written as it is where the output holds it (PNG, FFV1), while the
// module filters the colour; a notice where the output cannot hold it; --alpha drop writes
// no alpha.
TEST_F(Run, AlphaIsKeptWhereTheOutputHoldsIt) {
  fs::create_directories(dir / "rgba");
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*4'",
          "-frames:v", "4", path("rgba/%02d.png")});
  auto plane = [&](const std::string& file, const char* filter) {
    int status = 0;
    const std::string raw = capture_output(
        {"ffmpeg", "-v", "error", "-i", file, "-vf", filter, "-f", "rawvideo", "-pix_fmt", "gray", "-"}, &status);
    EXPECT_EQ(status, 0) << file;
    return raw;
  };
  const std::string alpha_in = plane(path("rgba/%02d.png"), "alphaextract");
  ASSERT_EQ(alpha_in.size(), 64u * 48 * 4);
  const struct {
    std::vector<std::string> options;
    std::string out, pix_fmt;
    bool alpha;
  } cases[] = {
      {{}, "rgba-out/%02d.png", "rgba", true},
      {{"--lossless"}, "rgba-lossless.mkv", "bgra", true},
      {{"--codec", "qtrle"}, "rgba-rle.mov", "argb", true},
      {{"--alpha", "drop"}, "rgba-drop/%02d.png", "rgb24", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    fs::create_directories(fs::path(path(c.out)).parent_path());
    std::vector<std::string> args = {"run", "-y", "--set", "a0=1", "--set", "b0=1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {path("rgba/%02d.png"), path(c.out)});
    const Ran r = vornel(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string first = is_pattern(c.out) ? path(c.out.substr(0, c.out.find('%')) + "01.png") : path(c.out);
    EXPECT_EQ(probe(first, "stream=pix_fmt"), "pix_fmt=" + c.pix_fmt + "\n");
    if (c.alpha) {
      EXPECT_TRUE(plane(path(c.out), "alphaextract") == alpha_in) << "the alpha as it was";
    }
    EXPECT_EQ(frames(path(c.out)), frames(path("rgba/%02d.png"))) << "the colour, filtered (identity)";
  }
  const Ran r = vornel({"run", "-y", path("rgba/%02d.png"), path("rgba.mp4")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("the input has alpha; libx264 in mp4 cannot hold it (yuv444p), so it is dropped"),
            std::string::npos)
      << r.err;
}

// --alpha filter puts the alpha through the same recursion as the colours, as the plug-in and
// the OBS filter do: the shared alpha filter's bytes exactly, frame by frame, for an alpha that
// changes over time; the colours are the module's as without it.
TEST_F(Run, AlphaFilterGivesTheSharedAlphaFiltersBytes) {
  fs::create_directories(dir / "fading");
  fs::create_directories(dir / "fading-out");
  fs::create_directories(dir / "fading-kept");
  ffmpeg({"-f", "lavfi", "-i",
          "testsrc2=size=64x48:rate=25,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='mod(X*4+N*60,256)'",
          "-frames:v", "6", path("fading/%02d.png")});
  const Ran r = vornel({"run", "-y", "--lowpass", "0.2", "--alpha", "filter", path("fading/%02d.png"),
                        path("fading-out/%02d.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  const Ran kept = vornel({"run", "-y", "--lowpass", "0.2", path("fading/%02d.png"), path("fading-kept/%02d.png")});
  ASSERT_EQ(kept.status, 0) << kept.err;
  auto words = [&](const std::string& file) {
    int status = 0;
    const std::string raw = capture_output(
        {"ffmpeg", "-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "bgra", "-"}, &status);
    EXPECT_EQ(status, 0) << file;
    std::vector<uint32_t> w(raw.size() / 4);
    std::memcpy(w.data(), raw.data(), w.size() * 4);
    return w;
  };
  const std::vector<uint32_t> in = words(path("fading/%02d.png")), out = words(path("fading-out/%02d.png"));
  const size_t pixels = 64 * 48;
  ASSERT_EQ(in.size(), 6 * pixels);
  ASSERT_EQ(out.size(), in.size());
  VornelCoefficients c;
  ASSERT_EQ(vornel_butterworth_lowpass(0.2, &c), 1);
  VornelAlphaFilter a;
  vornel_alpha_init(&a);
  size_t differ = 0, moved = 0;
  for (size_t n = 0; n < 6; ++n) {
    ASSERT_EQ(vornel_alpha_step(&a, in.data() + n * pixels, pixels,
                                vornel_param_find(VORNEL_PARAM_RECORD)->default_value != 0,
                                vornel_param_find(VORNEL_PARAM_WARM_START)->default_value != 0, 0, &c),
              1);
    for (size_t i = 0; i < pixels; ++i) {
      differ += (out[n * pixels + i] >> 24) != vornel_alpha_at(&a, i);
      moved += (in[n * pixels + i] >> 24) != vornel_alpha_at(&a, i);
    }
  }
  vornel_alpha_free(&a);
  EXPECT_EQ(differ, 0u) << "alpha bytes unlike the shared alpha filter's";
  EXPECT_GT(moved, pixels) << "the setting filters the alpha (it is not the input's)";
  EXPECT_EQ(frames(path("fading-out/%02d.png")), frames(path("fading-kept/%02d.png"))) << "the colours as with keep";
}

// One record rule for the colours and the alpha: the module's switch (on for 0.5 or more), so
// record=0.4@5 freezes both from frame 5 on (each output stays that of frame 5, made from the
// histories as frame 4 left them), where the alpha could otherwise go on recording while the
// colours stand still; a clip whose colours and alpha both change every frame.
TEST_F(Run, ARecordBelowOneHalfFreezesTheColoursAndTheAlphaAlike) {
  for (const char* d : {"moving", "moving-out"}) fs::create_directories(dir / d);
  ffmpeg({"-f", "lavfi", "-i",
          "testsrc2=size=64x48:rate=25,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='mod(X*4+N*40,256)'",
          "-frames:v", "10", path("moving/%02d.png")});
  const Ran r = vornel({"run", "-y", "--quiet", "--preset", "trails", "--alpha", "filter", "--set", "record=0.4@5",
                        path("moving/%02d.png"), path("moving-out/%02d.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  int status = 0;
  const std::string raw = capture_output(
      {"ffmpeg", "-v", "error", "-i", path("moving-out/%02d.png"), "-f", "rawvideo", "-pix_fmt", "bgra", "-"}, &status);
  ASSERT_EQ(status, 0);
  const size_t pixels = 64 * 48;
  ASSERT_EQ(raw.size(), 10 * pixels * 4);
  // The pixels of frame n unlike those of frame m, in the alpha or in the colours.
  auto changed = [&](size_t n, size_t m, bool alpha) {
    size_t count = 0;
    for (size_t i = 0; i < pixels * 4; ++i)
      if ((i % 4 == 3) == alpha && raw[n * pixels * 4 + i] != raw[m * pixels * 4 + i]) ++count;
    return count;
  };
  for (bool alpha : {false, true}) {
    SCOPED_TRACE(alpha ? "alpha" : "colours");
    EXPECT_GT(changed(4, 3, alpha), 0u) << "recording before frame 5";
    for (size_t n = 6; n < 10; ++n) EXPECT_EQ(changed(n, 5, alpha), 0u) << "frozen at frame " << n;
  }
}

}  // namespace
