// SPDX-License-Identifier: MIT
// What a run will do, decided from the probed input before anything is opened for writing:
// the container, the video encoder with its pixel format, time base and colour tags, whether
// the frames are turned upright or the display matrix is kept, what happens to the alpha, and
// for every other stream whether it is copied, encoded again, converted or dropped, with the
// notice that says so. plan_run is a function of plain records and of two probes (whether a
// muxer writes a header with a stream, whether an encoder opens), so that its decisions can be
// checked one by one without a file or a process.
#ifndef VORNEL_CLI_RUN_PLAN_H
#define VORNEL_CLI_RUN_PLAN_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "colour.h"
#include "media.h"
#include "vornel_host/result.h"

namespace vornel::cli::plan {

using media::Colour;
using media::Orientation;
using vornel::host::Result;
using vornel::host::Status;

// --alpha: an input's alpha written as it is (keep), through the filter as the colours are
// (filter), or flattened (drop).
enum class AlphaMode { keep, filter, drop };

// The module's frames with the input's alpha in the top byte: 0xAARRGGBB, BGRA in memory.
constexpr AVPixelFormat kAlphaFormat = AV_PIX_FMT_BGRA;

// The video stream that is filtered, as probed (or as --size and --rate give raw frames).
struct SourceVideo {
  int width = 0, height = 0;  // as stored
  AVPixelFormat format = media::kModuleFormat;
  AVRational time_base{1, 25};
  AVRational frame_rate{25, 1};
  AVRational sample_aspect{0, 1};
  Colour colour;
  AVChromaLocation chroma_location = AVCHROMA_LOC_UNSPECIFIED;
  bool display_matrix = false;              // the stream has one
  std::optional<Orientation> orientation;   // of its display matrix; null when not a quarter turn
};

// Another stream of the input: its index, parameters and time base, as probed.
struct SourceStream {
  int index = 0;
  const AVCodecParameters* parameters = nullptr;
  AVRational time_base{1, 1000};
};

// What the command line asks, and what was probed.
struct Request {
  std::string in, out;
  bool raw_in = false;
  bool out_is_device = false;  // OUT is a FIFO or a device (its name need not say a container)
  std::string codec;           // --codec, empty for the container's choice
  std::optional<long> crf;
  bool encoder_options = false;  // some --encoder-opt was given
  bool lossless = false, no_audio = false;
  AlphaMode alpha = AlphaMode::keep;
  colour::Reading input_colour;  // --input-colour: the YUV matrix and range asked for
  SourceVideo video;
  int video_index = -1;                // of the filtered stream among `streams`' indices
  std::vector<SourceStream> streams;   // every other stream of the input, in order
};

// The two questions a plan asks of FFmpeg itself.
struct Probes {
  // Whether the muxer writes a header with a copy of a stream of these parameters.
  std::function<bool(const AVOutputFormat*, const AVCodecParameters*, AVRational time_base)> muxer_takes;
  // Whether the plan's encoder opens for frames of `format` at `time_base` (the plan so far
  // gives the size, aspect and quality) with the run's options; the reason when not. `last` is
  // the last try (a failure is then the run's to report).
  std::function<Status(const struct Plan&, AVPixelFormat format, AVRational time_base, bool last)> encoder_opens;
};

// The muxer's own answer: a header written to memory with the stream alone, at the compliance
// of a normal run, so that a codec a container lists but takes only as experimental (FLAC in
// MP4 in FFmpeg 5.1), or one it takes on paper only (Opus in MOV), is encoded again instead of
// failing at the header.
bool muxer_writes_header(const AVOutputFormat* ofmt, const AVCodecParameters* par, AVRational time_base);

// What becomes of a stream other than the filtered video.
enum class Fate { copy, reencode, convert, drop };

struct StreamPlan {
  int index = 0;
  Fate fate = Fate::drop;
  AVCodecID codec = AV_CODEC_ID_NONE;  // what it is encoded or converted to
  std::string notice;                  // what the user is told (empty: nothing)
  std::string summary;                 // its fate in the summary ("copied", "encoded as aac", ...)
};

struct Plan {
  const AVOutputFormat* container = nullptr;  // null for raw output
  const AVCodec* encoder = nullptr;
  AVPixelFormat pixel_format = AV_PIX_FMT_NONE;   // the encoder's
  AVRational time_base{1, 25};                     // the encoder's
  AVRational frame_rate{25, 1};                    // the source's
  Colour read;                                     // what the input's frames are read with
  Colour colour;                                   // what the encoder's frames are written and tagged with
  AVChromaLocation chroma_location = AVCHROMA_LOC_UNSPECIFIED;
  long crf = -1;                                   // the crf the encoder is given, -1 for none
  bool zero_bit_rate = false;                      // b=0: constant quality without a cap (VP9)
  int width = 0, height = 0;                       // of the frames the module filters
  AVRational sample_aspect{0, 1};
  bool turn = false;                               // the frames are turned upright first
  Orientation orientation;
  bool keep_display_matrix = false;                // the container carries it: copied
  bool alpha_in = false;                           // the frames carry the input's alpha
  bool alpha_out = false;                          // and the encoder writes it
  bool filter_alpha = false;                       // --alpha filter: it goes through the filter
  AVPixelFormat filtered_format = media::kModuleFormat;  // of the filter's output frames
  std::vector<std::string> notices;                // in order, before the run
  std::vector<StreamPlan> streams;                 // every other stream, in input order
};

// The plan of a run, or why there is none (a choice of the user's the run cannot carry out:
// exit status 2).
Result<Plan> plan_run(const Request& r, const Probes& probes);

// The plan of a run that writes raw frames of the module's format to standard output: no
// container, no encoder; the frames keep their stored orientation and lose their alpha.
Plan plan_raw_output(const Request& r);

// A stream that first appears after the output was set up: it has no place in it.
StreamPlan plan_late_stream(const std::string& in, int index, const AVCodecParameters* par);

// "stream #1 (audio, aac)".
std::string stream_label(int index, const AVCodecParameters* par);

// The colour tags an encoder of `format` writes for a source of `source_format` read with
// `read`: what it was read with; RGB output is full-range RGB; a YUV output of RGB frames gets
// the matrix its conversion uses (colour::untagged_matrix) and the limited range.
Colour encoder_colour(const Colour& read, AVPixelFormat source_format, AVPixelFormat format, int height);

// The YUV matrix and range a YUV input `height` lines high is read with: those --input-colour
// asks for (`asked`), else its tags; where it says none, colour::untagged_matrix's (BT.601
// below 720 lines, BT.709 from 720 up) and the limited range (the full range for the yuvj
// formats). Primaries and transfer as tagged. An RGB input is returned as it is.
Colour reading_colour(AVPixelFormat format, const Colour& colour, int height, const colour::Reading& asked = {});

// The colour space of a matrix vornel names (BT.601 as SMPTE 170M, its tag in H.264 and in
// FFmpeg's own outputs).
AVColorSpace colour_space(colour::Matrix m);

// FFmpeg's name of the matrix the conversion uses for a colour space ("bt601", "bt709", "fcc",
// "smpte240m", "bt2020"): the names of the scale filter's in_color_matrix and out_color_matrix.
const char* matrix_name(AVColorSpace space);

// Whether a container's muxer writes a display matrix: the QuickTime family.
bool writes_display_matrix(const AVOutputFormat* ofmt);

// The text subtitle codec of a container: its own, or mov_text for the QuickTime family.
AVCodecID text_subtitle_codec(const AVOutputFormat* ofmt);

bool has_alpha(AVPixelFormat f);
std::string format_name(AVPixelFormat f);

}  // namespace vornel::cli::plan

#endif
