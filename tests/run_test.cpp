// vornel run on real clips that ffmpeg's lavfi makes here: what a user's video must keep (every
// stream, timestamps, geometry, colour, depth), what the encoding options do, and how every
// failure behaves: a message, an exit status, and nothing of the user's lost.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "vornel_host/instance.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vornel::test_support::capture_output;

using vornel::test_support::Ran;

std::string slurp(const fs::path& p) { return vornel::test_support::slurp(p.string()); }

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

  static void SetUpTestSuite() {
    dir = fs::temp_directory_path() / ("vornel-run-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string d = dir.string() + "/";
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
    spit(dir / "chapters.txt",
         ";FFMETADATA1\ntitle=Chaptered\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Two\n");
    spit(dir / "subs.srt", "1\n00:00:00,200 --> 00:00:01,000\nhello\n\n2\n00:00:01,200 --> 00:00:01,800\nthere\n");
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
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  static Ran vornel(std::vector<std::string> args, const std::string& stdin_path = "/dev/null") {
    args.insert(args.begin(), VORNEL_CLI_PATH);
    return vornel::test_support::run_captured(args, dir.string(), stdin_path);
  }
  static std::string path(const std::string& name) { return (dir / name).string(); }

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

  // Chapters and subtitles, Matroska to Matroska; the subtitles cannot go into MP4.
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
  EXPECT_NE(m.err.find("stream #2 (subtitle, subrip) cannot go into mp4; dropped"), std::string::npos) << m.err;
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

// SIGINT in the middle of a run: it stops, says so, and leaves the old output and no temporary.
TEST_F(Run, AnInterruptedRunLeavesTheOldOutput) {
  // A clip long enough to be interrupted: raw frames through a pipe that the test keeps open.
  spit(dir / "old.mkv", "old output");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  const std::string err_path = path("interrupt.stderr");
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = {VORNEL_CLI_PATH, "run", "-y", "--size", "32x32", "-", path("old.mkv")};
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, args[0].c_str(), &fa, nullptr, cargs.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[0]);
  const std::vector<uint32_t> frame(32 * 32, 0x00406080u);
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(write(fds[1], frame.data(), frame.size() * 4), static_cast<ssize_t>(frame.size() * 4));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bool temporary_during_run = !no_temporary_left();
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[1]);
  EXPECT_TRUE(temporary_during_run) << "the output is written under a temporary name";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_NE(slurp(err_path).find("stopped by signal 2; " + path("old.mkv") + " was left as it was"), std::string::npos)
      << slurp(err_path);
  EXPECT_EQ(slurp(dir / "old.mkv"), "old output");
  EXPECT_TRUE(no_temporary_left());
}

}  // namespace
