// SPDX-License-Identifier: MIT
// The vornel command, run for real: ffmpeg makes the clips, the command filters them file to
// file and through pipes, and what comes out must equal the same frames run through the
// harness in this process, bit for bit.
#include <fcntl.h>
#include <locale.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "clip.h"
#include "noisy_clip.h"
#include "image.h"
#include "png_read.h"
#include "process.h"
#include "settings.h"
#include "vornel_looks.h"
#include "vornel_name.h"
#include "guard_model.h"
#include "vornel_host/instance.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vornel::test_support::capture_output;

using Result = vornel::test_support::Ran;

class Cli : public ::testing::Test {
 protected:
  static fs::path dir;

  static void SetUpTestSuite() {
    dir = fs::temp_directory_path() / ("vornel-cli-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    int status = 0;
    capture_output({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v",
                    "12", "-c:v", "ffv1", "-pix_fmt", "bgr0", (dir / "in.mkv").string()},
                   &status);
    ASSERT_EQ(status, 0) << "ffmpeg could not make the test clip";
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  // Runs the command with stdin from a file (or /dev/null); stdout and stderr captured.
  static Result vornel(const std::vector<std::string>& args, const std::string& stdin_path = "/dev/null",
                       const fs::path& cwd = {}) {
    std::vector<std::string> argv = {VORNEL_CLI_PATH};
    if (!cwd.empty()) argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.string(), VORNEL_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return vornel::test_support::run_captured(argv, dir.string(), stdin_path);
  }

  // The frames of a video file, decoded by ffmpeg as bgr0, each once (no frames repeated over
  // gaps in the timestamps).
  static std::vector<std::vector<uint32_t>> decode(const fs::path& video, int w, int h) {
    int status = 0;
    const std::string raw = capture_output({"ffmpeg", "-v", "error", "-i", video.string(), "-fps_mode", "passthrough",
                                            "-f", "rawvideo", "-pix_fmt", "bgr0", "-"},
                                           &status);
    EXPECT_EQ(status, 0);
    return split(raw, w, h);
  }
  static std::vector<std::vector<uint32_t>> split(const std::string& raw, int w, int h) {
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<std::vector<uint32_t>> frames;
    for (size_t at = 0; at + n * 4 <= raw.size(); at += n * 4) {
      std::vector<uint32_t> f(n);
      std::memcpy(f.data(), raw.data() + at, n * 4);
      frames.push_back(std::move(f));
    }
    return frames;
  }

  // The same frames through the harness in this process, with the given changes; a warm start
  // (the command's default) fills the histories with the first frame through the entry points.
  static std::vector<std::vector<uint32_t>> expected(const std::vector<std::vector<uint32_t>>& in, int w, int h,
                                                     const std::vector<vornel::cli::Change>& changes,
                                                     bool warm = true) {
    static const auto module = vornel::host::Module::load(VORNEL_MODULE_PATH);
    static const auto description = vornel::host::describe((*module)->api());
    auto inst = vornel::host::HostInstance::create((*module)->api(), *description);
    std::vector<std::vector<uint32_t>> out;
    for (size_t f = 0; f < in.size(); ++f) {
      for (const auto& c : changes)
        if (c.frame == static_cast<long>(f)) (*inst)->set(c.id, c.value);
      (*inst)->input_frame().assign(w, h, in[f]);
      if (f == 0 && warm) {
        EXPECT_TRUE((*inst)->prime());
      }
      (*inst)->update();
      out.push_back((*inst)->output_frame().copy());
    }
    return out;
  }

  static void write_raw(const fs::path& p, const std::vector<std::vector<uint32_t>>& frames, size_t extra_bytes = 0) {
    std::ofstream o(p, std::ios::binary);
    for (const auto& f : frames)
      o.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size() * 4));
    o.write(std::string(extra_bytes, '\x7F').data(), static_cast<std::streamsize>(extra_bytes));
  }
};

fs::path Cli::dir;

std::vector<std::vector<uint32_t>> colour_bits(std::vector<std::vector<uint32_t>> frames) {
  for (auto& f : frames)
    for (auto& p : f) p &= 0x00FFFFFFu;
  return frames;
}

// Warm by default (the first frame fills the histories, so trails start at the picture), and
// the engine's own warm-up with --cold-start (four black frames, then a fade from black).
TEST_F(Cli, RunFileToFileEqualsTheHarness) {
  const auto in = decode(dir / "in.mkv", 64, 48);
  ASSERT_EQ(in.size(), 12u);
  for (bool warm : {true, false}) {
    SCOPED_TRACE(warm ? "warm" : "cold");
    std::vector<std::string> args = {"run", "-y", "--lossless", "--preset", "trails"};
    if (!warm) args.push_back("--cold-start");
    args.insert(args.end(), {(dir / "in.mkv").string(), (dir / "out.mkv").string()});
    const Result r = vornel(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("12 frames of 64x48 written"), std::string::npos) << r.err;
    const auto got = colour_bits(decode(dir / "out.mkv", 64, 48));
    EXPECT_EQ(got, colour_bits(expected(in, 64, 48,
                                        vornel::cli::coefficient_changes(vornel::cli::find_preset("trails")->c), warm)));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0] == colour_bits(in)[0], warm) << "warm starts at the picture, cold at black";
  }
}

TEST_F(Cli, RunThroughPipesWithAScheduleEqualsTheHarness) {
  const auto in = decode(dir / "in.mkv", 64, 48);
  write_raw(dir / "in.raw", in);
  const Result r =
      vornel({"run", "--size", "64x48", "--preset", "smooth", "--set", "record=0@7", "--set", "a0=1@9", "-", "-"},
             (dir / "in.raw").string());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<vornel::cli::Change> changes = vornel::cli::coefficient_changes(vornel::cli::find_preset("smooth")->c);
  changes.push_back({"record", 0, 7});
  changes.push_back({"a0", 1, 9});
  const auto want = expected(in, 64, 48, changes);
  EXPECT_EQ(split(r.out, 64, 48), want);
  // The schedule takes effect on the stated frames: frozen from frame 7 on (the output stays
  // that of frame 6, where the unscheduled run moves on), a0 changed at 9.
  const auto base = expected(in, 64, 48, vornel::cli::coefficient_changes(vornel::cli::find_preset("smooth")->c));
  for (int f = 0; f < 7; ++f) EXPECT_EQ(want[f], base[f]) << f;
  EXPECT_NE(base[7], base[6]);
  EXPECT_EQ(want[7], want[6]);
  EXPECT_EQ(want[8], want[6]);
  EXPECT_NE(want[9], want[8]);
  EXPECT_EQ(want[10], want[9]);
}

// A look's options set its coefficients from the first frame, and its controls in a schedule
// (by frame or by time) set them again, with the look's other controls as they were: the frames
// are those of the eight coefficients at each change. The hand-offs give the same look.
TEST_F(Cli, ALooksOptionsAndItsScheduleSetItsCoefficients) {
  const auto in = decode(dir / "in.mkv", 64, 48);
  write_raw(dir / "in.raw", in);
  auto look = [](const char* id, std::vector<double> values, long frame) {
    VornelCoefficients c{};
    EXPECT_TRUE(vornel_look_coefficients(vornel_look_find(id), values.data(), &c));
    std::vector<vornel::cli::Change> changes = vornel::cli::coefficient_changes(c);
    for (auto& ch : changes) ch.frame = frame;
    return changes;
  };
  const struct {
    std::vector<std::string> args;
    std::vector<std::vector<vornel::cli::Change>> want;
  } cases[] = {
      {{"--trail", "8", "--strength", "0.9", "--set", "strength=0.5@5", "--set", "trail=1@8"},
       {look("trail", {8, 0.9}, 0), look("trail", {8, 0.5}, 5), look("trail", {1, 0.5}, 8)}},
      {{"--echo-feedback", "0.7", "--set", "echo_delay=1@4"}, {look("echo", {3, 0.7}, 0), look("echo", {1, 0.7}, 4)}},
      {{"--preset", "smooth", "--set", "denoise=0.25@6"}, {vornel::cli::coefficient_changes(vornel::cli::find_preset("smooth")->c), look("denoise", {0.25}, 6)}},
      // 0.2 s into a 25 frames a second run is frame 5.
      {{"--motion", "2", "--rate", "25", "--set", "motion=6@0.2s"}, {look("motion", {2}, 0), look("motion", {6}, 5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {"run", "--size", "64x48"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-", "-"});
    const Result r = vornel(args, (dir / "in.raw").string());
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<vornel::cli::Change> changes;
    for (const auto& step : c.want) changes.insert(changes.end(), step.begin(), step.end());
    const auto want = expected(in, 64, 48, changes);
    EXPECT_EQ(split(r.out, 64, 48), want);
    changes.resize(changes.size() - c.want.back().size());
    EXPECT_NE(want, expected(in, 64, 48, changes)) << "the last change shows";
  }
  const struct {
    std::vector<std::string> args;
    const char* host;
    const char* says;
  } handoffs[] = {
      {{"--trail", "8", "--strength", "0.9"}, "vornel", "vornel run --trail 8 --strength 0.9 input.mp4"},
      {{"--trail", "8", "--strength", "0.9"}, "gst", " coefficients=trail:8:0.9 "},
      {{"--preset", "trails"}, "mlt-xml", "<property name=\"9\">trail:2.409421:1</property>"},
      {{"--echo-delay", "2"}, "vornel", "vornel run --echo-delay 2 --echo-feedback 0.5 "},
      {{"--preset", "echo"}, "vornel", "--set a0=0.6 "},  // no look: the eight coefficients
  };
  for (const auto& h : handoffs) {
    std::vector<std::string> args = {"handoff", "--host", h.host};
    args.insert(args.end(), h.args.begin(), h.args.end());
    const Result r = vornel(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(h.says), std::string::npos) << r.out;
  }
}

// The motion guard over the module's frames: from the command line, switched on and off by
// frame, every frame it is on for is the model's guard of its input over the module's frame;
// thresholds that are no whole level in 0..255 are refused, by either option.
TEST_F(Cli, RunGuardsTheModulesFramesAsTheModelDoes) {
  const auto in = decode(dir / "in.mkv", 64, 48);
  write_raw(dir / "in.raw", in);
  const struct {
    std::vector<std::string> args;
    const char* preset;
    std::vector<std::pair<long, int>> thresholds;  // from frame, the threshold
  } cases[] = {
      {{"--motion-guard", "24"}, "trails", {{0, 24}}},
      {{"--set", "motion_guard=24@5"}, "trails", {{0, 0}, {5, 24}}},
      {{"--motion-guard", "8", "--set", "motion_guard=0@6"}, "smooth", {{0, 8}, {6, 0}}},
      {{"--set", "motion_guard=1"}, "smooth", {{0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = {"run", "--size", "64x48", "--preset", c.preset};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-", "-"});
    const Result r = vornel(args, (dir / "in.raw").string());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto got = colour_bits(split(r.out, 64, 48));
    const auto plain = colour_bits(expected(in, 64, 48, vornel::cli::coefficient_changes(vornel::cli::find_preset(c.preset)->c)));
    ASSERT_EQ(got.size(), plain.size());
    size_t guarded = 0;
    for (size_t f = 0; f < got.size(); ++f) {
      int t = 0;
      for (const auto& [from, threshold] : c.thresholds)
        if (static_cast<long>(f) >= from) t = threshold;
      for (size_t i = 0; i < got[f].size(); ++i) {
        ASSERT_EQ(got[f][i], vornel::test_support::guard_model(in[f][i], plain[f][i], t) & 0x00FFFFFFu)
            << "frame " << f << " pixel " << i << " threshold " << t;
        guarded += got[f][i] != plain[f][i];
      }
    }
    EXPECT_GT(guarded, 0u) << "the guard shows";
  }
  const struct {
    std::vector<std::string> args;
    const char* says;
  } bad[] = {
      {{"--motion-guard", "256"}, "--motion-guard takes a whole number from 0 to 255, not \"256\""},
      {{"--motion-guard", "2.5"}, "--motion-guard takes a whole number from 0 to 255"},
      {{"--set", "motion_guard=300"}, "motion_guard takes a whole number of levels in 0..255 (0 is off), not 300"},
      {{"--set", "motion_guard=2.5@4"}, "motion_guard takes a whole number of levels in 0..255 (0 is off), not 2.5"},
      {{"--set", "motion_guard=-1@1s"}, "motion_guard takes a whole number of levels in 0..255 (0 is off), not -1"},
  };
  for (const auto& b : bad) {
    for (const char* command : {"run", "handoff"}) {
      if (std::string(command) == "handoff" && b.args[1].find('@') != std::string::npos) continue;
      std::vector<std::string> args = {command};
      args.insert(args.end(), b.args.begin(), b.args.end());
      if (std::string(command) == "run") args.insert(args.end(), {(dir / "in.mkv").string(), (dir / "g.mkv").string()});
      const Result e = vornel(args);
      EXPECT_EQ(e.status, 2) << command << " " << b.args[1];
      EXPECT_NE(e.err.find(b.says), std::string::npos) << e.err;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "g.mkv"));
}

// Before the run, the warnings vornel response gives for the setting (with the frame a later
// setting takes over); the run still goes ahead. --quiet silences notices and warnings, not
// errors.
TEST_F(Cli, RunWarnsAboutTheSettingFirstAndQuietSilencesNotices) {
  const auto in = decode(dir / "in.mkv", 64, 48);
  write_raw(dir / "in.raw", in);
  const struct {
    std::vector<std::string> args;
    const char* says;  // null: no warning
  } cases[] = {
      {{"--lowpass", "0.04"}, "warning: "},
      {{"--set", "b1=-1.2"}, "warning: "},
      {{"--preset", "trails", "--set", "b1=-1.2@5"}, "warning (from frame 5): "},
      {{"--preset", "smooth"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = {"run", "--size", "64x48"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-", "-"});
    const Result r = vornel(args, (dir / "in.raw").string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(split(r.out, 64, 48).size(), in.size());
    if (c.says) {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    }
    args.insert(args.begin() + 1, "--quiet");
    const Result quiet = vornel(args, (dir / "in.raw").string());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "") << "--quiet";
  }
  const Result file = vornel({"run", "-y", "--quiet", "--lossless", "--lowpass", "0.04", (dir / "in.mkv").string(),
                              (dir / "quiet.mkv").string()});
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(file.err, "") << "no summary either";
  const Result bad = vornel({"run", "--quiet", "--set", "a0=12", (dir / "in.mkv").string(), (dir / "q.mkv").string()});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("outside the widget's range"), std::string::npos) << "errors are still said";
}

// The common seek rule on the file's timestamps: time jumping ahead by more than thirty frame
// intervals restarts the filter (warm again at that frame), a few dropped frames do not, and
// --no-seek-restart keeps it going. A timestamp that repeats the one before is the file's
// fault: that frame is a new frame like any other, not the last one asked for again.
TEST_F(Cli, RunRestartsOnATimestampJumpAndNotOnDroppedFrames) {
  const auto in = decode(dir / "in.mkv", 64, 48);
  const struct {
    const char* name;
    const char* setpts;  // the timestamps of the clip
    bool keep_going;
    long restart_at;  // -1: never
  } cases[] = {
      {"a jump of ten seconds", "PTS+if(gte(N\\,6)\\,10/TB\\,0)", false, 6},
      {"two dropped frames", "PTS+if(gte(N\\,6)\\,2/25/TB\\,0)", false, -1},
      {"a jump, kept going", "PTS+if(gte(N\\,6)\\,10/TB\\,0)", true, -1},
      {"each timestamp twice", "floor(N/2)*2/25/TB", false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    capture_output({"ffmpeg", "-v", "error", "-y", "-i", (dir / "in.mkv").string(), "-vf",
                    std::string("setpts=") + c.setpts, "-fps_mode", "passthrough", "-c:v", "ffv1", "-pix_fmt", "bgr0",
                    (dir / "jump.mkv").string()},
                   &status);
    ASSERT_EQ(status, 0);
    std::vector<std::string> args = {"run", "-y", "--lossless", "--preset", "trails"};
    if (c.keep_going) args.push_back("--no-seek-restart");
    args.insert(args.end(), {(dir / "jump.mkv").string(), (dir / "jump-out.mkv").string()});
    const Result r = vornel(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("starts afresh") != std::string::npos, c.restart_at >= 0) << r.err;
    const auto got = colour_bits(decode(dir / "jump-out.mkv", 64, 48));
    const auto trails = vornel::cli::coefficient_changes(vornel::cli::find_preset("trails")->c);
    auto want = colour_bits(expected(in, 64, 48, trails));
    if (c.restart_at >= 0) {
      const std::vector<std::vector<uint32_t>> tail(in.begin() + c.restart_at, in.end());
      const auto restarted = colour_bits(expected(tail, 64, 48, trails));
      std::copy(restarted.begin(), restarted.end(), want.begin() + c.restart_at);
      EXPECT_NE(want, colour_bits(expected(in, 64, 48, trails))) << "the restart shows";
    }
    EXPECT_EQ(got, want);
  }
}

// vornel handoff: the commands for every host from the one template, one host alone with
// --host, and the refusals.
TEST_F(Cli, HandoffPrintsTheCommandOfEveryHost) {
  Result r = vornel({"handoff", "--preset", "trails", "clip.mkv", "out.mkv"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* host : {"# vornel\n", "# ffmpeg\n", "# melt\n", "# mlt-xml\n", "# melt-project\n", "# gst\n"})
    EXPECT_NE(r.out.find(host), std::string::npos) << host << " in " << r.out;
  EXPECT_NE(r.out.find("vornel run --trail 2.409421 --strength 1 clip.mkv out.mkv"), std::string::npos)
      << "the trails preset is a trail: " << r.out;
  EXPECT_NE(r.out.find("'split[frame][in];[in]format=rgba,pad=ceil(iw/16)*16:ih,frei0r=filter_name=quivelle"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(",lutrgb=a=255[filtered];[frame][filtered]overlay=format=rgb' -pix_fmt yuv420p out.mkv\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("crop="), std::string::npos) << "no width in the commands: " << r.out;
  EXPECT_NE(r.out.find(" 9=trail:2.409421:1 "), std::string::npos) << r.out;
  r = vornel({"handoff", "--set", "a0=0.5", "--set", "b1=-0.4", "--cold-start", "--host", "gst"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "gst-launch-1.0 -q filesrc location=input.mp4 ! decodebin ! videoconvert ! video/x-raw,format=RGBA ! "
            "frei0r-filter-quivelle record=true 'coefficients=a0:0.5 a1:0 a2:0 a3:0 b0:1 b1:-0.4 b2:0 b3:0' "
            "seek-restart=true warm-start=false alpha=keep ! videoconvert ! video/x-raw,format=I420 ! x264enc ! mp4mux ! "
            "filesink location=output.mp4\n");
  // The run's start and seek policy and its record rule (on for 0.5 or more): record=0.4@5 is
  // the freeze from frame 5, as vornel run reads it.
  const struct {
    std::vector<std::string> args;
    std::string host, says;
  } carried[] = {
      {{"--no-seek-restart"}, "vornel", " --no-seek-restart input.mp4 output.mp4"},
      {{"--no-seek-restart"}, "ffmpeg", "|n|y|keep,"},
      {{"--no-seek-restart", "--cold-start"}, "ffmpeg", "|n|n|keep,"},
      {{"--no-seek-restart"}, "melt", " 10=0 11=1 12=keep "},
      {{"--no-seek-restart"}, "mlt-xml", "<property name=\"10\">0</property>"},
      {{"--no-seek-restart"}, "gst", " seek-restart=false warm-start=true "},
      {{"--set", "record=0.4@5"}, "vornel", " --set record=0@5 input.mp4"},
      // The motion guard, only where it is on: its level, or the plug-in's p = level / 255
      // after keep levels (given as it is, off, when the guard alone is on).
      {{"--motion-guard", "24"}, "vornel", " --motion-guard 24 input.mp4"},
      {{"--set", "motion_guard=24"}, "ffmpeg", "|none|0.025|1|1|0.5555555555555556|0.5|0.4|n|0.09411764705882353,"},
      {{"--motion-guard", "255", "--keep-levels"}, "ffmpeg", "|0.4|y|1,"},
      {{"--motion-guard", "24"}, "melt", " 12=keep 29=0.09411764705882353 threads=1 "},
      {{"--motion-guard", "24", "--keep-levels"}, "mlt-xml",
       "<property name=\"28\">1</property>\n      <property name=\"29\">0.09411764705882353</property>"},
      {{"--motion-guard", "24"}, "gst", " alpha=keep motion-guard=0.09411764705882353 ! "},
      {{"--keep-levels"}, "ffmpeg", "|0.4|y,"},
      {{"--keep-levels"}, "melt", " 28=1 threads=1 "},
      {{"--set", "motion_guard=0"}, "ffmpeg", "|y|y|keep,lutrgb=a=255"},
  };
  for (const auto& c : carried) {
    std::vector<std::string> args = {"handoff", "--preset", "trails", "--host", c.host};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = vornel(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args.back() << ": " << r.out;
  }
  const struct {
    std::vector<std::string> args;
    const char* says;
  } bad[] = {
      {{"handoff", "--set", "record=0.5@5"}, "handoff takes one freeze"},
      {{"handoff", "--host", "nope"}, "no command for host \"nope\""},
      {{"handoff", "--set", "record=0@5", "--host", "gst"}, "no command for host \"gst\""},
      {{"handoff", "--set", "a0=0.5@3"}, "no @FRAME for the coefficients"},
      {{"handoff", "in.mp4", "out.mp4", "more.mp4"}, "usage: vornel handoff"},
  };
  for (const auto& b : bad) {
    const Result e = vornel(b.args);
    EXPECT_EQ(e.status, 2) << b.args.back();
    EXPECT_NE(e.err.find(b.says), std::string::npos) << e.err;
  }
}

// vornel handoff IN reads IN where it exists: the encoders write the pixel format vornel run
// writes for that input (4:4:4 at an odd size, 10 bits kept; in GStreamer by caps before
// x264enc, which would otherwise settle on 4:4:4 for any input), every host reads and writes
// the YUV matrix and range vornel run reads and writes (where the input says none, BT.601
// below 720 lines, BT.709 from 720 up, and the limited range; as --input-colour asks where it
// is given, which the vornel command carries), and each file name that starts with '-' is
// given so that no host reads it as an option.
TEST_F(Cli, HandoffCarriesTheFormatAndColoursTheRunWritesForTheInput) {
  const struct {
    const char* name;
    const char* size;
    std::vector<std::string> tags;  // ffmpeg's options for the clip
    const char* asked;              // --input-colour, "" for none
    const char* written;            // its pixel format, and vornel run's
    const char* caps;               // GStreamer's name of it
    const char* matrix;             // as FFmpeg's scale filter names it
    bool full;
    const char* space_tag;  // the output's colour space tag
    const char* mlt;        // MLT's number of the matrix
    const char* gst;        // GStreamer's colorimetry
  } clips[] = {
      {"even420.mp4", "64x48", {"-pix_fmt", "yuv420p"}, "", "yuv420p", "I420", "bt601", false, "smpte170m", "601", "2:4:0:0"},
      {"odd.mp4", "161x121", {"-pix_fmt", "yuv444p"}, "", "yuv444p", "Y444", "bt601", false, "smpte170m", "601", "2:4:0:0"},
      {"deep.mp4", "64x48", {"-pix_fmt", "yuv420p10le"}, "", "yuv420p10le", "I420_10LE", "bt601", false, "smpte170m", "601",
       "2:4:0:0"},
      {"hd.mp4", "1280x720", {"-pix_fmt", "yuv420p"}, "", "yuv420p", "I420", "bt709", false, "bt709", "709", "2:3:0:0"},
      {"hd709full.mp4", "64x48", {"-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_range", "pc"}, "", "yuvj420p",
       "I420", "bt709", true, "bt709", "709", "1:3:0:0"},
      {"asked.mp4", "64x48", {"-pix_fmt", "yuv420p"}, "bt709,pc", "yuv420p", "I420", "bt709", true, "bt709", "709",
       "1:3:0:0"},
      {"hd-asked.mp4", "1280x720", {"-pix_fmt", "yuv420p"}, "bt601", "yuv420p", "I420", "bt601", false, "smpte170m", "601",
       "2:4:0:0"},
      {"-dash.mp4", "64x48", {"-pix_fmt", "yuv444p"}, "", "yuv444p", "Y444", "bt601", false, "smpte170m", "601", "2:4:0:0"},
  };
  for (const auto& c : clips) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> make = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     std::string("color=gray:size=") + c.size, "-frames:v", "2", "-c:v", "libx264"};
    make.insert(make.end(), c.tags.begin(), c.tags.end());
    make.push_back((dir / c.name).string());
    int status = 0;
    capture_output(make, &status);
    ASSERT_EQ(status, 0);
    const std::string in = c.name[0] == '-' ? std::string("./") + c.name : c.name;
    const std::string out = std::string("./-") + c.name;
    const std::string range = c.full ? "full" : "limited";
    const std::string space = std::string(" -colorspace ") + c.space_tag;
    const std::string asked = *c.asked ? std::string(" --input-colour ") + c.asked : std::string();
    const struct {
      const char* host;
      std::vector<std::string> says;
    } hosts[] = {
        {"vornel", {asked + " " + in + " " + out + "\n"}},
        {"ffmpeg",
         {"ffmpeg -i " + in + " -vf 'split[frame][in];[in]scale=in_color_matrix=" + c.matrix + ":in_range=" + range +
              ",format=rgba,pad=",
          std::string("overlay=format=rgb,scale=out_color_matrix=") + c.matrix + ":out_range=" + range +
              "' -pix_fmt " + c.written + space + " -color_range " + (c.full ? "pc " : "tv ") + out + "\n"}},
        {"melt",
         {"melt " + in + " force_colorspace=" + c.mlt + " force_full_range=" + (c.full ? "1" : "0") + " -filter",
          " -consumer avformat:" + out + " real_time=-1 pix_fmt=" + c.written + " mlt_image_format=rgba color_range=" +
              (c.full ? "pc" : "tv") + "\n"}},
        {"mlt-xml", {std::string("<property name=\"force_colorspace\">") + c.mlt + "</property>"}},
        {"gst",
         {std::string("decodebin ! capssetter caps=video/x-raw,colorimetry=") + c.gst + " ! videoconvert",
          std::string(" ! videoconvert ! video/x-raw,format=") + c.caps + ",colorimetry=" + c.gst +
              " ! x264enc ! mp4mux ! filesink location=" + out + "\n"}},
    };
    for (const auto& h : hosts) {
      // In the clips' folder, so that the names are given as they are.
      std::vector<std::string> args = {"handoff", "--host", h.host};
      if (*c.asked) args.insert(args.end(), {"--input-colour", c.asked});
      args.insert(args.end(), {"--", c.name, std::string("-") + c.name});
      const Result r = vornel(args, "/dev/null", dir);
      ASSERT_EQ(r.status, 0) << r.err;
      for (const std::string& says : h.says) EXPECT_NE(r.out.find(says), std::string::npos) << says << " in " << r.out;
    }
  }
  // An IN that is there but holds no video is refused, with the reason.
  {
    std::ofstream(dir / "not-a-video.mp4") << "text";
    const Result r = vornel({"handoff", (dir / "not-a-video.mp4").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not-a-video.mp4"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // --input-colour where IN is not there: every host reads and writes as asked.
  Result r = vornel({"handoff", "--input-colour", "bt2020,pc", "--", "absent.mp4", "out.mp4"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* says : {"vornel run --set", " --input-colour bt2020,pc absent.mp4 out.mp4\n",
                           "scale=in_color_matrix=bt2020:in_range=full,",
                           "scale=out_color_matrix=bt2020:out_range=full' -pix_fmt yuv420p -colorspace bt2020nc "
                           "-color_range pc out.mp4\n",
                           "capssetter caps=video/x-raw,colorimetry=1:6:0:0 !", "format=I420,colorimetry=1:6:0:0 !"})
    EXPECT_NE(r.out.find(says), std::string::npos) << says << " in " << r.out;
  // A value it does not take is refused by the hand-off and by the run alike, with what it takes.
  for (const char* command : {"handoff", "run"}) {
    for (const char* value : {"bt709,full", "709", ""}) {
      SCOPED_TRACE(std::string(command) + " --input-colour " + value);
      r = vornel({command, "--input-colour", value, "in.mp4", "out.mp4"});
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find("--input-colour takes bt601, bt709 or bt2020"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(std::string("not \"") + value + "\""), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

// The editors' guide's hand-off block is the command's output: the marker line above it names
// the command, and the block below must be what that command prints now.
TEST_F(Cli, TheDocumentedHandoffBlockIsTheCommandsOutput) {
  const std::string readme = vornel::test_support::slurp(VORNEL_HANDOFF_DOC);
  const std::string marker = "<!-- handoff: vornel ";
  const size_t at = readme.find(marker);
  ASSERT_NE(at, std::string::npos) << "no hand-off block in " << VORNEL_HANDOFF_DOC;
  const size_t end = readme.find(" -->\n", at);
  ASSERT_NE(end, std::string::npos);
  std::vector<std::string> args;
  std::stringstream words(readme.substr(at + marker.size(), end - at - marker.size()));
  for (std::string w; words >> w;) args.push_back(w);
  const std::string open = "```text\n";
  ASSERT_EQ(readme.compare(end + 5, open.size(), open), 0) << "the block follows the marker";
  const size_t body = end + 5 + open.size();
  const size_t close = readme.find("```\n", body);
  ASSERT_NE(close, std::string::npos);
  const Result r = vornel(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readme.substr(body, close - body), r.out);
}

// The command's usage names the filter by its one name and description.
TEST_F(Cli, TheUsageNamesTheFilterByItsOneName) {
  const Result r = vornel({"help"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n" VORNEL_TITLE ", "), std::string::npos) << r.out;
}

TEST_F(Cli, DescribeListsTheInputsAndWritesTheIcon) {
  const Result r = vornel({"describe", "--icon", (dir / "icon.png").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("module mod_vornel: \"Quivelle\" in group \"Custom\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("record  Record   typ_NumberType       1        radio_button     0|1"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("b3      b3       typ_NumberType       0        number_selector  -10..10      0.01  b3"),
            std::string::npos);
  const auto icon_read = read_png((dir / "icon.png").string());
  ASSERT_TRUE(icon_read) << icon_read.error();
  const vornel::cli::Image& icon = *icon_read;
  EXPECT_EQ(icon.width, 320);
  EXPECT_EQ(icon.height, 320);
  EXPECT_EQ(icon.at(0, 0).a, 0) << "the corners are transparent";
  EXPECT_EQ(icon.at(160, 160).a, 255);
  std::set<uint32_t> colours;
  for (const auto& p : icon.pixels)
    if (p.a) colours.insert(static_cast<uint32_t>(p.r) << 16 | p.g << 8 | p.b);
  EXPECT_EQ(colours.size(), 429u);
}

TEST_F(Cli, ResponseOfFirstOrderRecursions) {
  // trails: H(z) = 0.25 / (1 - 0.75 z^-1): gain 1 at DC, 0.25 / 1.75 at Nyquist, a pole at 0.75
  Result r = vornel({"response", "--preset", "trails", "--out", (dir / "response.png").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("gain at DC 1, at Nyquist 0.142857"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0.75+0i (|p| 0.75)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stable: every pole"), std::string::npos);
  const auto plot_read = read_png((dir / "response.png").string());
  EXPECT_TRUE(plot_read) << plot_read.error();
  // y[n] = (x[n] + y[n-1]) / 2 on 200: ideal 100, 150, 175, 187.5 ...; the module truncates
  // and settles at 199, the keep-levels form rounds and reaches 200; the warning names its switch,
  // and for the keep-levels form there is none
  r = vornel({"response", "--set", "b0=2", "--set", "b1=-1", "--steps", "14"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("     4   187.5      187     188\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    14   200        199     200\n"), std::string::npos) << r.out;
  for (const char* setting : {"trails", "longtrails"}) {
    SCOPED_TRACE(setting);
    r = vornel({"response", "--preset", setting});
    EXPECT_NE(r.out.find("The keep-levels switch (keep_levels; vornel run --keep-levels) holds it at 200."),
              std::string::npos)
        << r.out;
    r = vornel({"response", "--preset", setting, "--keep-levels"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
  }
  r = vornel({"response", "--lowpass", "0.04"});
  EXPECT_NE(r.out.find("Goes black"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("keep-levels switch"), std::string::npos) << "the keep-levels form goes black too: " << r.out;
  // a pole outside the unit circle
  r = vornel({"response", "--set", "b1=-1.5"});
  EXPECT_NE(r.out.find("unstable"), std::string::npos) << r.out;
}

TEST_F(Cli, BadInputGetsAMessageAndAnExitStatus) {
  const std::string in = (dir / "in.mkv").string(), out = (dir / "bad.mkv").string();
  std::vector<std::vector<uint32_t>> one_and_half(1, std::vector<uint32_t>(64 * 48, 0x00102030u));
  write_raw(dir / "partial.raw", one_and_half, 64 * 48 * 2);
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
    std::string stdin_path = "/dev/null";
  } cases[] = {
      {{"run", "--set", "q=1", in, out}, 2, "unknown input \"q\" (the number inputs are record, a0, a1"},
      {{"run", "--set", "frame=1", in, out}, 2, "unknown input \"frame\""},
      {{"run", "--set", "a0=12", in, out}, 2, "a0=12 is outside the widget's range -10..10 (--force uses it anyway)"},
      {{"run", "--set", "record=2", in, out}, 2, "record=2 is outside the widget's range 0..1"},
      {{"run", "--set", "a0=abc", in, out}, 2, "\"abc\" is not a finite number"},
      {{"run", "--set", "a0=1@x", in, out}, 2, "the frame after @ must be a whole number"},
      {{"run", "--set", "a0", in, out}, 2, "expected NAME=VALUE"},
      {{"run", "--preset", "nope", in, out}, 2, "unknown preset \"nope\" (the presets are identity, trails"},
      {{"run", "--lowpass", "1.5", in, out}, 2, "--lowpass takes a cut-off between 0 and 1"},
      {{"run", "--lowpass", "1e-200", in, out}, 2, "a cut-off of 1e-200 is too small for the design"},
      {{"run", "--preset", "trails", "--lowpass", "0.3", in, out}, 2, "either --preset or --lowpass"},
      {{"run", "--trail", "500", in, out}, 2, "--trail (Trail half-life (frames)) takes 0.5..120, not 500"},
      {{"run", "--echo-feedback", "0.95", in, out}, 2, "--echo-feedback (Echo feedback) takes 0..0.9, not 0.95"},
      {{"run", "--trail", "x", in, out}, 2, "--trail takes a number"},
      {{"run", "--trail", "8", "--echo-delay", "2", in, out}, 2, "give one look's options, not both trail and echo"},
      {{"run", "--strength", "0.5", "--preset", "trails", in, out}, 2, "either a look's options (--trail ...) or --preset"},
      {{"run", "--set", "trail=0.1@3", in, out}, 2, "--trail (Trail half-life (frames)) takes 0.5..120, not 0.1"},
      {{"run", "--set", "denoise=2@1.5s", in, out}, 2, "--denoise (Denoise strength) takes 0..1, not 2"},
      {{"handoff", "--motion", "0"}, 2, "--motion (Motion sensitivity) takes 0.5..10, not 0"},
      {{"run", "-", "-"}, 2, "needs --size WIDTHxHEIGHT"},
      {{"run", "--size", "64by48", "-", "-"}, 2, "--size takes WIDTHxHEIGHT"},
      {{"run", "--size", "32x32", in, out}, 2, "--size 32x32 does not match"},
      {{"run", (dir / "missing.mp4").string(), out}, 2, "no such input file"},
      {{"run", in, (dir / "." / "in.mkv").string()}, 2, "is the input file itself"},
      {{"run", in}, 2, "usage: vornel run"},
      {{"run", "--bogus", in, out}, 2, "unknown option --bogus"},
      {{"run", "--size", "64x48", "-", "-"},
       1,
       "the input ends inside frame 1 (6144 of 12288 bytes)",
       (dir / "partial.raw").string()},
      {{"response", "--set", "a0=1@3"}, 2, "response takes no @FRAME"},
      {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{"run", "--module", "/nonexistent/vornel.so", in, out}, 1, "cannot load module /nonexistent/vornel.so"},
  };
  for (const auto& c : cases) {
    const Result r = vornel(c.args, c.stdin_path);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "") << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << "expected \"" << c.says << "\" in: " << r.err;
  }
}

TEST_F(Cli, ForceUsesAValueOutsideTheBounds) {
  const auto in = decode(dir / "in.mkv", 64, 48);
  write_raw(dir / "in.raw", in);
  const Result r = vornel({"run", "--force", "--size", "64x48", "--set", "a0=12", "-", "-"}, (dir / "in.raw").string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("used anyway (--force)"), std::string::npos) << r.err;
  EXPECT_EQ(split(r.out, 64, 48), expected(in, 64, 48, {{"a0", 12, 0}}));
}

// The command reads and writes video with FFmpeg's libraries: it needs no ffmpeg program.
TEST_F(Cli, RunNeedsNoFfmpegProgram) {
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  setenv("PATH", "/nonexistent", 1);
  const Result r = vornel({"run", "-y", (dir / "in.mkv").string(), (dir / "no-ffmpeg.mkv").string()});
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "no-ffmpeg.mkv"));
}

// The command reads its numbers as C does under every locale: a setting with fractions (by
// --set, a preset, the low-pass design, a change by time) gives the same frames under a locale
// whose decimal mark is a comma as under C, and --set's are the harness's frames.
TEST_F(Cli, RunGivesTheSameFramesUnderEveryLocale) {
  const char* german = "de_DE.UTF-8";
  const locale_t l = newlocale(LC_ALL_MASK, german, static_cast<locale_t>(0));
  if (l == static_cast<locale_t>(0)) GTEST_SKIP() << german << " is not installed";
  freelocale(l);
  const auto in = decode(dir / "in.mkv", 64, 48);
  write_raw(dir / "in.raw", in);
  const char* saved = std::getenv("LC_ALL");
  const std::string was = saved ? saved : "";
  const std::vector<std::vector<std::string>> settings = {
      {"--set", "a0=0.25", "--set", "b1=-0.75"},
      {"--preset", "trails"},
      {"--lowpass", "0.3"},
      {"--preset", "smooth", "--set", "a0=0.5@0.2s"},
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting[1]);
    std::vector<std::string> args = {"run", "--quiet", "--size", "64x48"};
    args.insert(args.end(), setting.begin(), setting.end());
    args.insert(args.end(), {"-", "-"});
    std::vector<std::string> outs;
    for (const char* locale : {"C", german}) {
      setenv("LC_ALL", locale, 1);
      const Result r = vornel(args, (dir / "in.raw").string());
      EXPECT_EQ(r.status, 0) << locale << ": " << r.err;
      outs.push_back(r.out);
    }
    EXPECT_EQ(split(outs[0], 64, 48).size(), in.size());
    EXPECT_TRUE(outs[1] == outs[0]) << "the frames under " << german;
    if (setting[0] == "--set") {
      EXPECT_EQ(split(outs[1], 64, 48), expected(in, 64, 48, {{"a0", 0.25, 0}, {"b1", -0.75, 0}}));
    }
  }
  if (saved)
    setenv("LC_ALL", was.c_str(), 1);
  else
    unsetenv("LC_ALL");
}

TEST_F(Cli, DemoWritesTheContactSheet) {
  const Result r = vornel({"demo", "--out", (dir / "demo").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto sheet_read = read_png((dir / "demo/contact-sheet.png").string());
  ASSERT_TRUE(sheet_read) << sheet_read.error();
  const vornel::cli::Image& sheet = *sheet_read;
  EXPECT_EQ(sheet.width, 128 + 6 * (192 + 4) + 4);
  EXPECT_EQ(sheet.height, 40 + 7 * (108 + 4) + 4);
  for (const char* name : {"input", "trails", "smooth", "echo", "motion", "lowpass"})
    EXPECT_TRUE(fs::exists(dir / "demo" / (std::string(name) + ".mp4"))) << name;
}

// The built-in clip's bytes are pinned: every host and build compares frames made from it, the
// page's checksums and the demo's pictures included, so a faster drawing must draw the same.
// Frames 0, 9, 10 (the dot goes), 37, 74 and 75 (the start again), at a size the page uses, at
// an odd one and at one smaller than the shapes.
TEST(Clip, DrawsTheSameBytesAtEverySize) {
  struct Case {
    int width, height;
    std::vector<uint32_t> sums;
  };
  const Case cases[] = {
      {1280, 720, {0x4f822b72u, 0xa5be0db0u, 0x03be01e7u, 0x1a1f20e9u, 0x9626fe5bu, 0x4f822b72u}},
      {101, 77, {0xc6b9eea5u, 0xc82b1633u, 0x582497dbu, 0xd18dffd9u, 0x9f0fd8fbu, 0xc6b9eea5u}},
      {7, 3, {0x8f962311u, 0xc48c0f50u, 0x92422ed0u, 0x2bc1be9bu, 0x5d62a250u, 0x8f962311u}},
  };
  const int frames[] = {0, 9, 10, 37, 74, 75};
  for (const Case& c : cases) {
    vornel::clip::Clip clip(c.width, c.height);
    std::vector<uint32_t> pixels(static_cast<size_t>(c.width) * c.height);
    size_t next = 0;
    for (int n = 0; n <= 75; ++n) {
      clip.next(pixels.data());
      if (n != frames[next]) continue;
      EXPECT_EQ(vornel::clip::rgb_checksum(pixels.data(), pixels.size()), c.sums[next])
          << c.width << "x" << c.height << " frame " << n;
      ++next;
    }
  }
}

// The noisy clip is the clip plus noise of at most kNoiseAmplitude a channel, of mean 0 and
// the variance of the sum of two uniform integers in -12..12 (104), new every frame and the
// same again after a rewind; its bytes are pinned as the clip's are, since the page's compare
// view and the library's figures must meet on them.
TEST(NoisyClip, IsTheClipPlusBoundedNoiseNewEveryFrame) {
  const int w = 101, h = 77, frames = 12;
  const size_t n = static_cast<size_t>(w) * h;
  vornel::clip::Clip plain(w, h);
  vornel::clip::NoisyClip noisy(w, h);
  std::vector<uint32_t> expect(n), clean(n), dirty(n), first_run;
  std::vector<int> last_noise(3 * n, 0);
  double sum = 0, squares = 0;
  size_t counted = 0, changed = 0;
  for (int f = 0; f < frames; ++f) {
    plain.next(expect.data());
    noisy.next(clean.data(), dirty.data());
    ASSERT_EQ(clean, expect) << "frame " << f;
    first_run.insert(first_run.end(), dirty.begin(), dirty.end());
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(dirty[i] >> 24, 0u);
      for (int c = 0; c < 3; ++c) {
        const int x = static_cast<int>(clean[i] >> (8 * c) & 255), y = static_cast<int>(dirty[i] >> (8 * c) & 255);
        ASSERT_LE(std::abs(y - x), vornel::clip::kNoiseAmplitude) << "frame " << f << " pixel " << i;
        if (x < vornel::clip::kNoiseAmplitude || x > 255 - vornel::clip::kNoiseAmplitude) continue;  // clamped
        sum += y - x, squares += (y - x) * (y - x), counted += 1;
        changed += f > 0 && y - x != last_noise[3 * i + c];
        last_noise[3 * i + c] = y - x;
      }
    }
  }
  ASSERT_GT(counted, n * frames);
  const double mean = sum / counted, variance = squares / counted - mean * mean;
  EXPECT_LT(std::fabs(mean), 0.2);
  EXPECT_NEAR(variance, 104, 4);
  EXPECT_GT(static_cast<double>(changed), 0.9 * counted * (frames - 1) / frames);
  EXPECT_EQ(vornel::clip::rgb_checksum(first_run.data(), n), 0x92d8fb9cu);
  EXPECT_EQ(vornel::clip::rgb_checksum(first_run.data() + (frames - 1) * n, n), 0x1744f890u);
  noisy.rewind();
  for (int f = 0; f < frames; ++f) {
    noisy.next(clean.data(), dirty.data());
    ASSERT_TRUE(std::equal(dirty.begin(), dirty.end(), first_run.begin() + static_cast<ptrdiff_t>(f * n))) << f;
  }
}

// The squared error of the red, green and blue bytes (never the fourth), summed past what 32
// bits hold, and its PSNR.
TEST(NoisyClip, SquaredErrorAndPsnr) {
  struct Case {
    uint32_t a, b;
    size_t pixels;
    uint64_t error;
    double psnr;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0x00102030u, 0x00102030u, 5, 0, inf},
      {0xff102030u, 0x00102030u, 5, 0, inf},  // the fourth byte is no channel
      {0x00102030u, 0x00112131u, 7, 21, 10 * std::log10(255.0 * 255.0)},
      {0x00ffffffu, 0x00000000u, 40000, uint64_t{40000} * 3 * 255 * 255, 0},  // past 2^32
      {0x00000010u, 0x00000000u, 3, 3 * 256, 10 * std::log10(255.0 * 255.0 * 9 / 768)},
  };
  for (const Case& c : cases) {
    const std::vector<uint32_t> a(c.pixels, c.a), b(c.pixels, c.b);
    const uint64_t e = vornel::clip::rgb_squared_error(a.data(), b.data(), c.pixels);
    EXPECT_EQ(e, c.error) << std::hex << c.a << " " << c.b;
    const double got = vornel::clip::psnr(e, 3 * c.pixels);
    if (std::isinf(c.psnr))
      EXPECT_EQ(got, c.psnr) << std::hex << c.a << " " << c.b;
    else
      EXPECT_NEAR(got, c.psnr, 1e-12) << std::hex << c.a << " " << c.b;
  }
  EXPECT_TRUE(std::isnan(vornel::clip::psnr(0, 0)));
}

// Bands of a frame drawn one by one, in any order, are the frame next() draws, frame after
// frame (the noise runs on across rows and frames): one band, a band a row, uneven bands.
TEST(Clip, BandsDrawTheFrameNextDraws) {
  struct Case {
    int width, height;
    std::vector<int> bands;  // first rows, drawn last band first
  };
  const Case cases[] = {{101, 77, {0}}, {101, 77, {0, 1, 2, 40, 76}}, {7, 3, {0, 1, 2}}, {640, 360, {0, 89, 90, 271}}};
  for (const Case& c : cases) {
    vornel::clip::Clip whole(c.width, c.height), banded(c.width, c.height);
    const size_t n = static_cast<size_t>(c.width) * c.height;
    std::vector<uint32_t> expected(n), got(n);
    for (int frame = 0; frame < 80; ++frame) {
      whole.next(expected.data());
      std::fill(got.begin(), got.end(), 0xFFFFFFFFu);
      for (size_t b = c.bands.size(); b-- > 0;) {
        const int end = b + 1 < c.bands.size() ? c.bands[b + 1] : c.height;
        banded.draw(got.data(), c.bands[b], end - c.bands[b]);
      }
      banded.advance();
      ASSERT_EQ(got, expected) << c.width << "x" << c.height << " in " << c.bands.size() << " bands, frame " << frame;
    }
    EXPECT_EQ(banded.frame(), whole.frame());
  }
}

}  // namespace
