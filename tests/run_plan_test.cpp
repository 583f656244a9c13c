// SPDX-License-Identifier: MIT
// vornel run's plan, decision by decision: what becomes of every stream, the encoder with its
// pixel format, time base and colour tags, the display matrix and the alpha, and the choices
// it refuses. The plan asks FFmpeg's real muxers (a header written to memory) and encoders (an
// open at a small size); no file is written and no process started. Then the scheduler the
// stages run under: its queues' ends, its abort, its first failure and its signal path.
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/display.h>
}

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "run/plan.h"
#include "run/stages.h"

namespace {

using namespace vornel::cli;
using plan::AlphaMode;
using plan::Fate;

struct ParametersDeleter {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using Parameters = std::unique_ptr<AVCodecParameters, ParametersDeleter>;

Parameters parameters(AVMediaType type, AVCodecID id, const std::vector<uint8_t>& extradata = {}) {
  Parameters p(avcodec_parameters_alloc());
  p->codec_type = type;
  p->codec_id = id;
  if (type == AVMEDIA_TYPE_AUDIO) {
    p->sample_rate = 48000;
    av_channel_layout_default(&p->ch_layout, 2);
    p->format = AV_SAMPLE_FMT_FLTP;
    p->frame_size = 1024;
  }
  if (!extradata.empty()) {
    p->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(extradata.begin(), extradata.end(), p->extradata);
    p->extradata_size = static_cast<int>(extradata.size());
  }
  return p;
}

// A 64x48 source at 25 fps, in Matroska's time base unless said.
plan::SourceVideo video(AVPixelFormat format = AV_PIX_FMT_YUV420P, AVRational time_base = {1, 1000}) {
  plan::SourceVideo v;
  v.width = 64;
  v.height = 48;
  v.format = format;
  v.time_base = time_base;
  v.frame_rate = {25, 1};
  v.sample_aspect = {1, 1};
  return v;
}

// The plan with the real probes: the muxer's header and the encoder's open.
struct Planner {
  stage::Settings settings;
  vornel::host::Result<plan::Plan> operator()(const plan::Request& r) {
    settings.encoder_options.clear();
    stage::EncoderOpener opener(settings, r.video);
    return plan::plan_run(r, plan::Probes{plan::muxer_writes_header, std::ref(opener)});
  }
};

plan::Request request(const std::string& out, plan::SourceVideo v = video()) {
  plan::Request r;
  r.in = "in.mkv";
  r.out = out;
  r.video = v;
  r.video_index = 0;
  return r;
}

::testing::AssertionResult said(const plan::Plan& p, const std::string& text) {
  std::string all;
  for (const std::string& n : p.notices) {
    if (n.find(text) != std::string::npos) return ::testing::AssertionSuccess();
    all += "\n  " + n;
  }
  return ::testing::AssertionFailure() << "no notice \"" << text << "\" among:" << all;
}

// Every other stream: copied where the muxer really writes it, audio encoded again to the
// container's own codec where it does not, text subtitles converted to mov_text for MP4 and
// MOV, attachments copied into Matroska only, and a notice for each that is not copied.
TEST(Plan, EachStreamIsCopiedEncodedConvertedOrDropped) {
  const std::vector<uint8_t> aac_config = {0x11, 0x90};  // AAC LC, 48 kHz, stereo
  const struct {
    AVMediaType type;
    AVCodecID codec;
    std::vector<uint8_t> extradata;
    std::string out;
    Fate fate;
    AVCodecID to;
    std::string notice, summary;
  } cases[] = {
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, aac_config, "out.mp4", Fate::copy, AV_CODEC_ID_AAC, "", "copied"},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, aac_config, "out.mkv", Fate::copy, AV_CODEC_ID_AAC, "", "copied"},
      // FLAC in MP4 is experimental in FFmpeg 5.1: the header fails, so it is encoded again.
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_FLAC, {}, "out.mp4", Fate::reencode, AV_CODEC_ID_AAC,
       "stream #1 (audio, flac) cannot go into mp4; it is encoded as aac", "encoded as aac"},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, aac_config, "out.ogv", Fate::reencode, AV_CODEC_ID_VORBIS,
       "stream #1 (audio, aac) cannot go into ogv; it is encoded as vorbis", "encoded as vorbis"},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_S16LE, {}, "out.mp4", Fate::reencode, AV_CODEC_ID_AAC,
       "stream #1 (audio, pcm_s16le) cannot go into mp4; it is encoded as aac", "encoded as aac"},
      {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP, {}, "out.mp4", Fate::convert, AV_CODEC_ID_MOV_TEXT,
       "stream #1 (subtitle, subrip) cannot go into mp4; it is converted to mov_text", "converted to mov_text"},
      {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP, {}, "out.mov", Fate::convert, AV_CODEC_ID_MOV_TEXT,
       "it is converted to mov_text", "converted to mov_text"},
      {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP, {}, "out.mkv", Fate::copy, AV_CODEC_ID_SUBRIP, "", "copied"},
      // A bitmap subtitle MP4 does not take cannot become text.
      {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_HDMV_PGS_SUBTITLE, {}, "out.mp4", Fate::drop, AV_CODEC_ID_NONE,
       "stream #1 (subtitle, hdmv_pgs_subtitle) cannot go into mp4; dropped", "dropped"},
      {AVMEDIA_TYPE_ATTACHMENT, AV_CODEC_ID_TTF, {}, "out.mkv", Fate::copy, AV_CODEC_ID_TTF, "", "copied"},
      {AVMEDIA_TYPE_ATTACHMENT, AV_CODEC_ID_TTF, {}, "out.mp4", Fate::drop, AV_CODEC_ID_NONE,
       "stream #1 (attachment, ttf) cannot go into mp4; dropped", "dropped"},
  };
  Planner planner;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(avcodec_get_name(c.codec)) + " into " + c.out);
    const Parameters par = parameters(c.type, c.codec, c.extradata);
    plan::Request r = request(c.out);
    r.streams = {{1, par.get(), AVRational{1, 1000}}};
    const auto p = planner(r);
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->streams.size(), 1u);
    const plan::StreamPlan& s = p->streams[0];
    EXPECT_EQ(s.index, 1);
    EXPECT_EQ(static_cast<int>(s.fate), static_cast<int>(c.fate));
    EXPECT_EQ(s.codec, c.to) << avcodec_get_name(s.codec);
    if (c.notice.empty())
      EXPECT_EQ(s.notice, "");
    else
      EXPECT_NE(s.notice.find(c.notice), std::string::npos) << s.notice;
    EXPECT_EQ(s.summary, c.summary);
  }
}

// --no-audio says so once for all the audio; a stream whose parameters were not probed and a
// stream that appears after the output was set up are dropped with a notice.
TEST(Plan, DroppedStreamsSaySoOnce) {
  const Parameters a = parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, {0x11, 0x90});
  const Parameters b = parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, {0x11, 0x90});
  Parameters unknown = parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP2);
  unknown->sample_rate = 0;
  Planner planner;
  plan::Request r = request("out.mkv");
  r.no_audio = true;
  r.streams = {{1, a.get(), {1, 1000}}, {2, b.get(), {1, 1000}}};
  auto p = planner(r);
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->streams.size(), 2u);
  EXPECT_EQ(p->streams[0].notice, "audio dropped (--no-audio)");
  EXPECT_EQ(p->streams[1].notice, "");
  for (const auto& s : p->streams) {
    EXPECT_EQ(static_cast<int>(s.fate), static_cast<int>(Fate::drop));
    EXPECT_EQ(s.summary, "dropped (--no-audio)");
  }

  r.no_audio = false;
  r.streams = {{1, unknown.get(), {1, 1000}}};
  p = planner(r);
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->streams.size(), 1u);
  EXPECT_EQ(static_cast<int>(p->streams[0].fate), static_cast<int>(Fate::drop));
  EXPECT_EQ(p->streams[0].notice, "stream #1 (audio, mp2): its parameters could not be read from the start of in.mkv; dropped");

  const plan::StreamPlan late = plan::plan_late_stream("in.vob", 3, a.get());
  EXPECT_EQ(static_cast<int>(late.fate), static_cast<int>(Fate::drop));
  EXPECT_EQ(late.notice,
            "stream #3 (audio, aac) first appears after the start of in.vob; the output was already set up without it, "
            "so it is dropped");
  EXPECT_EQ(late.summary, "dropped (appears late)");
}

// The encoder, its pixel format and its time base: the input's time base where the encoder and
// container keep variable rates, one of the frame rate where they count frames (Theora, AVI,
// MPEG-1/2) or refuse it (MPEG-4 Part 2 above 1/65535).
TEST(Plan, EncoderFormatAndTimeBase) {
  const struct {
    std::string out, codec;
    AVPixelFormat source;
    AVRational source_tb;
    std::string encoder;
    AVPixelFormat format;
    AVRational time_base;
    long crf;
  } cases[] = {
      {"out.mp4", "", AV_PIX_FMT_YUV420P, {1, 1000}, "libx264", AV_PIX_FMT_YUV420P, {1, 1000}, 18},
      {"out.mkv", "", AV_PIX_FMT_YUV422P, {1, 1000}, "libx264", AV_PIX_FMT_YUV422P, {1, 1000}, 18},
      {"out.mp4", "", AV_PIX_FMT_YUV420P, {1, 25}, "libx264", AV_PIX_FMT_YUV420P, {1, 25}, 18},
      {"out.ogv", "", AV_PIX_FMT_YUV420P, {1, 1000}, "libtheora", AV_PIX_FMT_YUV420P, {1, 25}, -1},
      {"out.mpg", "", AV_PIX_FMT_YUV420P, {1, 1000}, "mpeg1video", AV_PIX_FMT_YUV420P, {1, 25}, -1},
      {"out.ts", "", AV_PIX_FMT_YUV420P, {1, 90000}, "mpeg2video", AV_PIX_FMT_YUV420P, {1, 25}, -1},
      {"out.avi", "", AV_PIX_FMT_YUV420P, {1, 90000}, "mpeg4", AV_PIX_FMT_YUV420P, {1, 25}, -1},
      {"out.mkv", "mpeg4", AV_PIX_FMT_YUV420P, {1, 90000}, "mpeg4", AV_PIX_FMT_YUV420P, {1, 25}, -1},
      {"out.webm", "", AV_PIX_FMT_YUV420P, {1, 1000}, "libvpx-vp9", AV_PIX_FMT_YUV420P, {1, 1000}, 31},
      // A palette (which may hold alpha) is written as full RGB with alpha; 4:2:2 where the
      // encoder takes only 4:2:0, as 4:2:0.
      {"out/%02d.png", "", AV_PIX_FMT_PAL8, {1, 25}, "png", AV_PIX_FMT_RGBA, {1, 25}, -1},
      {"out/%02d.png", "", AV_PIX_FMT_YUV420P, {1, 25}, "png", AV_PIX_FMT_RGB24, {1, 25}, -1},
      {"out.ogv", "", AV_PIX_FMT_YUV422P, {1, 1000}, "libtheora", AV_PIX_FMT_YUV422P, {1, 25}, -1},
      {"out.mpg", "", AV_PIX_FMT_YUV422P, {1, 1000}, "mpeg1video", AV_PIX_FMT_YUV420P, {1, 25}, -1},
  };
  Planner planner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + " from " + plan::format_name(c.source));
    plan::Request r = request(c.out, video(c.source, c.source_tb));
    r.codec = c.codec;
    const auto p = planner(r);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(std::string(p->encoder->name), c.encoder);
    EXPECT_EQ(plan::format_name(p->pixel_format), plan::format_name(c.format));
    EXPECT_EQ(av_cmp_q(p->time_base, c.time_base), 0) << p->time_base.num << "/" << p->time_base.den;
    EXPECT_EQ(p->crf, c.crf);
  }
}

// The colour tags: the input's for a YUV input, RGB's for an RGB output, and the matrix of the
// conversion (BT.709 from 720 lines, BT.601 below) when RGB becomes YUV.
TEST(Plan, ColourTags) {
  const struct {
    AVPixelFormat source;
    int height;
    std::string out;
    AVColorSpace space;
    AVColorRange range;
  } cases[] = {
      {AV_PIX_FMT_YUV420P, 48, "out.mp4", AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},  // as tagged
      {AV_PIX_FMT_RGB24, 48, "out.mp4", AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG},
      {AV_PIX_FMT_RGB24, 720, "out.mp4", AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
      {AV_PIX_FMT_YUV420P, 48, "out/%02d.png", AVCOL_SPC_RGB, AVCOL_RANGE_JPEG},
  };
  Planner planner;
  for (const auto& c : cases) {
    SCOPED_TRACE(plan::format_name(c.source) + " into " + c.out);
    plan::SourceVideo v = video(c.source);
    v.height = c.height;
    v.width = c.height * 4 / 3;
    v.colour.space = AVCOL_SPC_BT709;
    v.colour.range = AVCOL_RANGE_MPEG;
    const auto p = planner(request(c.out, v));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->colour.space, c.space);
    EXPECT_EQ(p->colour.range, c.range);
  }
}

// A YUV input that does not say its matrix is read with BT.601 below 720 lines and BT.709
// from 720 up, one that does not say its range with the limited range (the full range for a
// yuvj format), and the plan says which it assumed; --input-colour reads it as asked whatever
// it says, and says so. The output is tagged with what the input was read with. A tagged
// input, or an RGB one, brings no such notice.
TEST(Plan, TheColourAnInputIsReadWithIsSaidAndWritten) {
  const char* const untagged = "the input does not say its YUV matrix and range; it is read with ";
  const struct {
    AVPixelFormat source;
    int height;
    AVColorSpace space;
    AVColorRange range;
    const char* asked;  // --input-colour, "" for none
    AVColorSpace read_space;
    AVColorRange read_range;
    std::string notice;  // "" for none
  } cases[] = {
      {AV_PIX_FMT_YUV420P, 48, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, "", AVCOL_SPC_SMPTE170M,
       AVCOL_RANGE_MPEG, std::string(untagged) + "the bt601 matrix and the limited range"},
      {AV_PIX_FMT_YUV420P, 576, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, "", AVCOL_SPC_SMPTE170M,
       AVCOL_RANGE_MPEG, std::string(untagged) + "the bt601 matrix and the limited range"},
      {AV_PIX_FMT_YUV420P, 718, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, "", AVCOL_SPC_SMPTE170M,
       AVCOL_RANGE_MPEG, std::string(untagged) + "the bt601 matrix and the limited range"},
      {AV_PIX_FMT_YUV420P, 720, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, "", AVCOL_SPC_BT709,
       AVCOL_RANGE_MPEG, std::string(untagged) + "the bt709 matrix and the limited range"},
      {AV_PIX_FMT_YUV420P10LE, 1080, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, "", AVCOL_SPC_BT709,
       AVCOL_RANGE_MPEG, std::string(untagged) + "the bt709 matrix and the limited range"},
      {AV_PIX_FMT_YUV444P, 48, AVCOL_SPC_BT709, AVCOL_RANGE_UNSPECIFIED, "", AVCOL_SPC_BT709, AVCOL_RANGE_MPEG,
       "the input does not say its YUV range; it is read with the limited range"},
      {AV_PIX_FMT_YUVJ420P, 48, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, "", AVCOL_SPC_SMPTE170M,
       AVCOL_RANGE_JPEG, std::string(untagged) + "the bt601 matrix and the full range"},
      {AV_PIX_FMT_YUV420P10LE, 48, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_JPEG, "", AVCOL_SPC_SMPTE170M,
       AVCOL_RANGE_JPEG, "the input does not say its YUV matrix; it is read with the bt601 matrix"},
      {AV_PIX_FMT_YUV420P, 48, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, "", AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, ""},
      {AV_PIX_FMT_YUV420P, 1080, AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG, "", AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG, ""},
      {AV_PIX_FMT_YUV420P, 48, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, "bt709", AVCOL_SPC_BT709,
       AVCOL_RANGE_MPEG, "the input is read with the bt709 matrix and the limited range (--input-colour)"},
      {AV_PIX_FMT_YUV420P, 1080, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, "bt601,pc", AVCOL_SPC_SMPTE170M,
       AVCOL_RANGE_JPEG, "the input is read with the bt601 matrix and the full range (--input-colour)"},
      {AV_PIX_FMT_YUVJ420P, 48, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, "bt2020", AVCOL_SPC_BT2020_NCL,
       AVCOL_RANGE_JPEG, "the input is read with the bt2020 matrix and the full range (--input-colour)"},
      {AV_PIX_FMT_YUV444P, 48, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_JPEG, "bt709,tv", AVCOL_SPC_BT709,
       AVCOL_RANGE_MPEG, "the input is read with the bt709 matrix and the limited range (--input-colour)"},
      {AV_PIX_FMT_RGB24, 720, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, "", AVCOL_SPC_UNSPECIFIED,
       AVCOL_RANGE_UNSPECIFIED, ""},
      {AV_PIX_FMT_RGB24, 48, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, "bt709", AVCOL_SPC_UNSPECIFIED,
       AVCOL_RANGE_UNSPECIFIED, "the input is not YUV (rgb24); --input-colour is not used"},
  };
  Planner planner;
  for (const auto& c : cases) {
    SCOPED_TRACE(plan::format_name(c.source) + " " + std::to_string(c.height) + " lines tagged " +
                 std::to_string(c.space) + "/" + std::to_string(c.range) + " --input-colour " + c.asked);
    plan::SourceVideo v = video(c.source);
    v.height = c.height;
    v.width = c.height * 4 / 3;
    v.colour.space = c.space;
    v.colour.range = c.range;
    vornel::colour::Reading asked;
    std::string error;
    if (*c.asked) {
      ASSERT_TRUE(vornel::colour::parse_reading(c.asked, asked, error)) << error;
    }
    const plan::Colour read = plan::reading_colour(v.format, v.colour, v.height, asked);
    EXPECT_EQ(read.space, c.read_space);
    EXPECT_EQ(read.range, c.read_range);
    plan::Request r = request("out.mkv", v);
    r.input_colour = asked;
    const auto p = planner(r);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->read.space, c.read_space);
    EXPECT_EQ(p->read.range, c.read_range);
    if (c.source != AV_PIX_FMT_RGB24) {
      EXPECT_EQ(p->colour.space, c.read_space);  // written and tagged as read
      EXPECT_EQ(p->colour.range, c.read_range);
    }
    std::string said;
    for (const std::string& n : p->notices)
      if (n.find("YUV") != std::string::npos || n.find("--input-colour") != std::string::npos) said = n;
    EXPECT_EQ(said, c.notice);
  }
  EXPECT_STREQ(plan::matrix_name(AVCOL_SPC_BT709), "bt709");
  EXPECT_STREQ(plan::matrix_name(AVCOL_SPC_BT470BG), "bt601");
  EXPECT_STREQ(plan::matrix_name(AVCOL_SPC_BT2020_NCL), "bt2020");
}

// --input-colour's values: a matrix, and a range after a comma; anything else is refused with
// what it takes, and the value is written back as it was given.
TEST(Plan, InputColourValues) {
  using vornel::colour::Matrix;
  using vornel::colour::Range;
  const struct {
    const char* text;
    bool good;
    Matrix matrix;
    Range range;
  } cases[] = {
      {"bt601", true, Matrix::bt601, Range::unknown},   {"bt709,tv", true, Matrix::bt709, Range::limited},
      {"bt2020,pc", true, Matrix::bt2020, Range::full}, {"", false, Matrix::unknown, Range::unknown},
      {"BT709", false, Matrix::unknown, Range::unknown}, {"bt709,", false, Matrix::unknown, Range::unknown},
      {"bt709,full", false, Matrix::unknown, Range::unknown}, {",pc", false, Matrix::unknown, Range::unknown},
      {"bt709,pc,tv", false, Matrix::unknown, Range::unknown}, {"smpte170m", false, Matrix::unknown, Range::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    vornel::colour::Reading r;
    std::string error;
    EXPECT_EQ(vornel::colour::parse_reading(c.text, r, error), c.good);
    EXPECT_EQ(r.matrix, c.matrix);
    EXPECT_EQ(r.range, c.range);
    if (c.good) EXPECT_EQ(vornel::colour::reading_text(r), c.text);
    else EXPECT_NE(error.find(std::string("not \"") + c.text + "\""), std::string::npos) << error;
  }
}

// A display matrix is kept where the container carries it (the QuickTime family); elsewhere a
// quarter turn turns the frames upright, sides swapped, and any other matrix is dropped.
TEST(Plan, TheDisplayMatrixIsKeptOrTheFramesTurned) {
  int32_t matrix[9];
  av_display_rotation_set(matrix, -90);  // clockwise by -90: shown turned 90 degrees counterclockwise
  plan::SourceVideo turned = video();
  turned.display_matrix = true;
  turned.orientation = media::orientation(matrix);
  ASSERT_TRUE(turned.orientation.has_value());
  plan::SourceVideo skewed = turned;
  skewed.orientation.reset();
  Planner planner;

  auto p = planner(request("out.mp4", turned));
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->keep_display_matrix);
  EXPECT_FALSE(p->turn);
  EXPECT_EQ(p->width, 64);

  p = planner(request("out.mkv", turned));
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->keep_display_matrix);
  EXPECT_TRUE(p->turn);
  EXPECT_EQ(p->width, 48);
  EXPECT_EQ(p->height, 64);
  EXPECT_TRUE(said(*p, "the input is displayed turned 90 degrees counterclockwise; matroska cannot carry that, so "
                       "the frames are turned upright before the filter"));

  p = planner(request("out.mkv", skewed));
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->turn);
  EXPECT_TRUE(said(*p, "the input's display matrix is not a quarter turn; it cannot be kept in this container"));
}

// Alpha, kept by default where the output format holds it (PNG, FFV1, QuickTime RLE), with a
// notice where it cannot (H.264); --alpha filter puts it through the filter where it is
// written; --alpha drop flattens it.
TEST(Plan, AlphaIsKeptFilteredOrDropped) {
  const struct {
    std::string out, codec;
    bool lossless;
    AlphaMode mode;
    AVPixelFormat format;
    bool alpha_out, filter_alpha;
    std::string notice;
  } cases[] = {
      {"out/%02d.png", "", false, AlphaMode::keep, AV_PIX_FMT_RGBA, true, false, ""},
      {"out.mkv", "", true, AlphaMode::keep, AV_PIX_FMT_BGRA, true, false, ""},
      {"out.mov", "qtrle", false, AlphaMode::keep, AV_PIX_FMT_ARGB, true, false,
       "qtrle does not take rgba at 64x48; writing argb"},
      {"out.mp4", "", false, AlphaMode::keep, AV_PIX_FMT_YUV444P, false, false,
       "the input has alpha; libx264 in mp4 cannot hold it (yuv444p), so it is dropped"},
      {"out/%02d.png", "", false, AlphaMode::filter, AV_PIX_FMT_RGBA, true, true, ""},
      {"out.mkv", "", true, AlphaMode::filter, AV_PIX_FMT_BGRA, true, true, ""},
      {"out.mp4", "", false, AlphaMode::filter, AV_PIX_FMT_YUV444P, false, false, "cannot hold it (yuv444p)"},
      {"out/%02d.png", "", false, AlphaMode::drop, AV_PIX_FMT_RGB24, false, false,
       "the input's alpha is dropped (--alpha drop)"},
  };
  Planner planner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + " " + c.codec + (c.lossless ? " --lossless" : "") + " mode " +
                 std::to_string(static_cast<int>(c.mode)));
    plan::Request r = request(c.out, video(AV_PIX_FMT_RGBA, {1, 25}));
    r.codec = c.codec;
    r.lossless = c.lossless;
    r.alpha = c.mode;
    const auto p = planner(r);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(plan::format_name(p->pixel_format), plan::format_name(c.format));
    EXPECT_EQ(p->alpha_out, c.alpha_out);
    EXPECT_EQ(p->filter_alpha, c.filter_alpha);
    EXPECT_EQ(p->filtered_format, c.alpha_out ? plan::kAlphaFormat : media::kModuleFormat);
    if (c.notice.empty()) {
      EXPECT_TRUE(p->notices.empty()) << p->notices.front();
    } else {
      EXPECT_TRUE(said(*p, c.notice)) << c.notice;
    }
  }
}

// What the plan refuses, in the user's words: an unknown container or encoder, a container
// that cannot hold the encoder's video, and a crf outside the encoder's own range.
TEST(Plan, ChoicesItCannotCarryOutAreRefused) {
  const struct {
    std::string out, codec;
    std::optional<long> crf;
    std::string says;  // empty: planned
  } cases[] = {
      {"out.xyz", "", {}, "cannot tell a container from the name out.xyz"},
      {"out.mkv", "nosuch", {}, "--codec: \"nosuch\" is not a video encoder of this FFmpeg"},
      {"out.mkv", "aac", {}, "--codec: \"aac\" is not a video encoder"},
      {"out.mp4", "libvpx-vp9", {}, ""},
      {"out.webm", "libx264", {}, "the container of out.webm (webm) cannot hold libx264 video"},
      {"out.mp4", "", 51, ""},
      {"out.mp4", "", 52, "--crf 52 is outside the range of libx264 (0..51)"},
      {"out.webm", "", 63, ""},
      {"out.mkv", "mpeg4", 20, "--crf: the encoder mpeg4 has no crf option"},
  };
  Planner planner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + " " + c.codec);
    plan::Request r = request(c.out);
    r.codec = c.codec;
    r.crf = c.crf;
    const auto p = planner(r);
    if (c.says.empty()) {
      EXPECT_TRUE(p) << p.error();
      if (p && c.crf) {
        EXPECT_EQ(p->crf, *c.crf);
      }
      continue;
    }
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().find(c.says), std::string::npos) << p.error();
  }
}

// The end of the stream goes downstream: the consumer drains what was pushed, and sees the end
// only when every producer has closed. "Nobody reads" goes upstream: after finish, a push
// fails and what waited is dropped.
TEST(RunScheduler, QueuesCarryTheEndBothWays) {
  sched::Scheduler s;
  sched::Queue<int> q(s, 2, 2);
  std::vector<int> got;
  s.start("vornel-test-a", [&]() -> vornel::host::Status {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.push(i));
    q.close();
    return {};
  });
  s.start("vornel-test-b", [&]() -> vornel::host::Status {
    for (int i = 10; i < 15; ++i) EXPECT_TRUE(q.push(i));
    q.close();
    return {};
  });
  while (std::optional<int> v = q.pop()) got.push_back(*v);
  s.join();
  EXPECT_EQ(got.size(), 10u) << "every item before the end";
  EXPECT_FALSE(s.aborted());
  EXPECT_EQ(s.exit_status(), 0);

  sched::Queue<int> upstream(s, 4);
  EXPECT_TRUE(upstream.push(1));
  upstream.finish();
  EXPECT_FALSE(upstream.push(2)) << "nobody reads";
  EXPECT_TRUE(upstream.finished());
}

// An abort wakes a producer waiting on a full queue and a consumer waiting on an empty one at
// once; the first failure is kept with the stage that raised it, and it sets the exit status.
TEST(RunScheduler, AFailureAbortsEveryWaiterAndIsKeptWithItsStage) {
  sched::Scheduler s;
  sched::Queue<int> full(s, 1), empty(s, 1);
  ASSERT_TRUE(full.push(0));
  std::atomic<int> woken{0};
  s.start("vornel-push", [&]() -> vornel::host::Status {
    EXPECT_FALSE(full.push(1));
    ++woken;
    return {};
  });
  s.start("vornel-pop", [&]() -> vornel::host::Status {
    EXPECT_FALSE(empty.pop().has_value());
    ++woken;
    return {};
  });
  s.start("vornel-decode", [&]() -> vornel::host::Status { return vornel::host::Error{"a damaged frame"}; });
  s.join();  // returns only because the failure woke the two waiters
  EXPECT_EQ(woken.load(), 2);
  EXPECT_TRUE(s.aborted());
  ASSERT_TRUE(s.failure().has_value());
  EXPECT_EQ(s.failure()->stage, "vornel-decode");
  EXPECT_EQ(s.failure()->message, "a damaged frame");
  EXPECT_EQ(s.exit_status(), sched::kFailed);
  s.fail("vornel-mux", sched::kUsage, "a consequence");
  EXPECT_EQ(s.failure()->stage, "vornel-decode") << "the first failure stays";
  struct pollfd p = {s.abort_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "the abort is readable beside a blocking read";
}

// Each stage runs on a thread of its name; a stop signal becomes an abort with 128 + the
// signal as the exit status, and it outranks any failure that follows.
TEST(RunScheduler, StagesAreNamedAndASignalAborts) {
  sched::Scheduler s;
  s.catch_signals();
  sched::Queue<int> never(s, 1);
  std::string name;
  s.start("vornel-filter", [&]() -> vornel::host::Status {
    char text[16] = {};
    pthread_getname_np(pthread_self(), text, sizeof text);
    name = text;
    EXPECT_FALSE(never.pop().has_value());
    return vornel::host::Error{"stopped"};
  });
  ::raise(SIGTERM);
  s.join();
  EXPECT_EQ(name, "vornel-filter");
  EXPECT_TRUE(s.aborted());
  EXPECT_EQ(s.signal(), SIGTERM);
  EXPECT_EQ(s.exit_status(), 128 + SIGTERM);
  EXPECT_FALSE(s.failure().has_value()) << "the signal's consequences are not failures";
}

}  // namespace
