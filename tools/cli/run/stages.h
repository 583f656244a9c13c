// SPDX-License-Identifier: MIT
// The stages of vornel run and what they share. Each stage is one function that runs on its
// own named thread under the scheduler and talks to the others only through its queues:
//
//   demux  --packets-->  decode  --frames-->  filter  --frames-->  convert  --frames-->  encode
//     |  \--audio packets-->  audio  --packets--\                                          |
//     \------------------ copied and converted packets ----------------> mux <--packets----/
//
// The mux stage is the only writer of the output (or, for raw output, of standard output).
// Each stage returns its failure; the scheduler keeps the first.
#ifndef VORNEL_CLI_RUN_STAGES_H
#define VORNEL_CLI_RUN_STAGES_H

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media.h"
#include "options.h"
#include "run/plan.h"
#include "run/scheduler.h"
#include "settings.h"

namespace vornel::cli {
class BandedFilter;
class WorkPool;
}

namespace vornel::cli::stage {

using namespace media;
using sched::ClosesOnExit;
using sched::Queue;
using sched::Scheduler;

// What the command line asks of a run.
struct Settings {
  std::string in, out;
  bool raw_in = false, raw_out = false;
  Size size;
  bool size_given = false;
  Rate rate;
  bool rate_given = false;
  std::string codec;
  std::optional<long> crf;
  std::vector<std::pair<std::string, std::string>> encoder_options;
  bool lossless = false, overwrite = false, no_overwrite = false, no_audio = false;
  bool strict = false;  // a damaged packet, or an input that ends early, fails the run
  double max_damage = 2.0 / 3;  // the share of the video's packets that may be damaged
  bool redo_stale = false;      // -n, but an OUT made with another setting is made again
  bool json = false;    // a summary in JSON on standard output at the end
  plan::AlphaMode alpha = plan::AlphaMode::keep;
  colour::Reading input_colour;  // --input-colour
  double start = 0;     // --start: seconds from the start of IN
  double duration = std::numeric_limits<double>::infinity();  // --duration: seconds from --start
  std::string progress_path;  // --progress: key=value blocks as ffmpeg -progress writes them
  int log_level = AV_LOG_ERROR;  // of FFmpeg's libraries
  bool warm_start = true, seek_restart = true;  // the common start and seek policy
  bool keep_levels = false;  // the keep-levels form of the filter (--keep-levels)
  int motion_guard = 0;      // the motion guard's threshold, 0 off (--motion-guard)
  int threads = 1;             // for the filter's bands and the conversions
  int codec_threads = -1;      // for the decoder and encoder; 0 lets libavcodec choose, -1 (not given) the defaults
  std::vector<Change> changes;        // by frame, in frame order
  std::vector<Change> timed_changes;  // by time (--set NAME=VALUE@2.5s)
  std::string setting;  // the setting as JSON, as --json and the output's VORNEL_SETTING give it
};

// The metadata keys of the setting and of vornel's version in every output file.
constexpr const char* kSettingKey = "VORNEL_SETTING";
constexpr const char* kVersionKey = "VORNEL_VERSION";

// What the user is told, and what --json reports at the end: the frames, every stream's fate,
// the notices and the error.
struct StreamFate {
  int index;
  std::string type, codec, fate;
};
struct Summary {
  std::vector<std::string> notices;
  std::string last_message;
  std::string failed_stage;
  std::vector<StreamFate> streams;
  long frames = 0, damaged_packets = 0;
  long frames_expected = -1;  // what the input's index promises; -1 when it says nothing
  bool ends_early = false;    // the input ended before that
  int width = 0, height = 0;
  int bands = 0;
  int decoder_threads = 0;  // as the decoder was opened with (0: libavcodec's choice); 0 for raw input
  bool skipped = false;
};

class Report {
 public:
  // An error or a message that is always shown.
  void note(const std::string& text);
  // What a run keeps, converts or drops, the setting's warnings, the summary: not shown with
  // --quiet.
  void notice(const std::string& text);
  void fate(int index, const AVCodecParameters* par, const std::string& fate);
  void set_quiet(bool quiet) { quiet_ = quiet; }
  bool quiet() const { return quiet_; }
  // The summary, under the report's lock.
  template <class F>
  void with_summary(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    f(summary_);
  }

 private:
  std::mutex mutex_;
  Summary summary_;
  bool quiet_ = false;
};

// The report of the process (one run per process).
Report& report();

// The progress line on a terminal, and --progress's key=value blocks. The blocks go to `fd`
// (opened by open_progress); a reader that goes away ends the progress, not the run, and a
// write that waits for a reader wakes when the run aborts.
struct Progress {
  bool shown = false;
  int fd = -1;            // --progress: blocks of key=value lines, each ending in progress=continue|end
  bool owned = false;     // fd is closed at the end (not standard output)
  const Scheduler* sched = nullptr;
  double duration = 0;   // seconds, 0 when unknown
  double start_time = 0;
  void update(long frames, double seconds_done);
  void finish(long frames, double seconds_done);
  ~Progress();

 private:
  void block(long frames, double seconds_done, bool end);
  void send(const std::string& text);
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), last_ = start_, last_block_{};
};
// Opens --progress's FILE for writing without blocking the run: a FIFO waits for its reader
// until the run aborts. The file descriptor, or the reason.
Result<int> open_progress(const std::string& path, const Scheduler& sched);

// The opened input: its container, the filtered video stream and its decoder.
struct Input {
  InputContext format;
  AVStream* video = nullptr;
  CodecContext decoder;
  std::optional<Orientation> orientation;  // of the display matrix; upright when there is none
  const int32_t* display_matrix = nullptr;
};

// A stream decoded and encoded again: its input and output streams, the decoder and encoder.
struct Recoded {
  AVStream* in = nullptr;
  AVStream* out = nullptr;
  CodecContext decoder, encoder;
  const AVCodec* encoder_codec = nullptr;
};

// Audio that the output's container cannot take as it is: decoded, brought to what the
// container's default encoder takes, and encoded again.
struct AudioTranscoder : Recoded {
  FilterGraph graph;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
};

// Text subtitles (SRT, ASS) for a container that takes only its own text format (MP4 and
// MOV: mov_text), converted event by event.
struct SubtitleConverter : Recoded {};

// The opened output: the muxer with its header written, the video encoder, and what becomes
// of each input stream.
struct Output {
  OutputContext format;
  AVStream* video = nullptr;
  CodecContext encoder;
  std::vector<int> stream_map;  // input stream index to output stream index, -1 when dropped
  std::vector<std::unique_ptr<AudioTranscoder>> transcoders;  // by input stream index (null when copied)
  std::vector<std::unique_ptr<SubtitleConverter>> subtitles;   // likewise, text converted to mov_text
};

// What the stages of one run share. Set up before they start; afterwards only the counters
// change.
struct Context {
  const Settings& s;
  const plan::Plan& plan;
  const plan::SourceVideo& source;  // the filtered stream as stored
  Scheduler& sched;
  Input* input = nullptr;    // null for raw frames on standard input
  Output* output = nullptr;  // null for raw frames to standard output
  Progress* progress = nullptr;
  WorkPool* pool = nullptr;  // the bands' and the conversion's threads
  int convert_slices = 1;    // the slices a frame is converted back in, on the pool
  int64_t from_us = 0, to_us = std::numeric_limits<int64_t>::max(), shift_us = 0;  // --start, --duration
  std::atomic<long> frames_written{0};
  std::atomic<long> damaged_packets{0};
  std::atomic<long> frames_filtered{0};
  std::atomic<long> frames_decoded{0};  // the video's frames the decoder gave, in the window or not
  std::atomic<long> video_packets{0};   // the video's packets the demuxer read
  std::atomic<int64_t> last_pts{AV_NOPTS_VALUE};  // of the filtered frames, in the source's time base
  // Whether --start or --duration trim the input.
  bool trimmed() const;
  // Whether a timestamp lies before the window (-1), in it (0) or at or past its end (1).
  int window(int64_t ts, AVRational tb) const;
  // A damaged packet: skipped and counted (said once), or the run's failure with --strict.
  Status damaged(const std::string& what);
};

// The queues between the stages.
using Packets = Queue<Packet>;
using Frames = Queue<Frame>;

// context.cpp: the threads of a run, one budget within the CPUs this process may run on.
// The CPUs this process may run on: its affinity mask, not every CPU of the machine.
int usable_cpus();
// The bands a frame of this size is filtered in.
int default_bands(int width, int height);
// The decoder's threads at most, where --codec-threads does not say.
constexpr int kDecoderThreads = 6;
// The budget: the filter's bands and the conversion back to YUV share one pool of `pool`
// threads (--threads, or the bands the frame size takes, at most the CPUs); the decoder takes
// the CPUs left beside the pool and, when the frames are encoded, beside the encoder, which is
// counted as taking half of them (its thread count stays its own, since an encoder's output
// depends on it): at least 2 (1 on one CPU), at most kDecoderThreads.
struct ThreadBudget {
  int cpus, pool, decoder;
};
ThreadBudget thread_budget(int width, int height, int threads_given, bool encoded);

// demux.cpp
// The decoder's threads are --codec-threads' (codec_threads >= 0) or the budget's for the run's
// --threads (0: not given) and whether it encodes.
Result<Input> open_input(const std::string& path, int codec_threads, int threads, bool encoded, Scheduler& sched);
Status demux_stage(Context& c, Packets& video, Packets* audio, Packets& mux);
Status read_raw_stage(Context& c, Frames& out);
// decode.cpp
Status decode_stage(Context& c, Packets& in, Frames& out);
// filter.cpp
Status filter_stage(Context& c, BandedFilter& filter, Converter* to_rgb, Frames& in, Frames& out);
// convert.cpp
// Without a converter the frames pass as they are.
Status convert_stage(Context& c, Converter* from_rgb, Frames& in, Frames& out);
// encode.cpp
// The probe plan_run asks: whether the encoder opens at a format and time base with the run's
// options; the last context that opened is kept for the run.
struct EncoderOpener {
  EncoderOpener(const Settings& settings, const plan::SourceVideo& video) : s(settings), source(video) {}
  const Settings& s;
  const plan::SourceVideo& source;
  CodecContext opened;
  AVPixelFormat opened_format = AV_PIX_FMT_NONE;
  AVRational opened_time_base{0, 1};
  Status operator()(const plan::Plan& p, AVPixelFormat format, AVRational time_base, bool last);
};
// The encoder the plan chose, opened: the trial's context where it is the chosen one.
Result<CodecContext> open_encoder(EncoderOpener& opener, const plan::Plan& p);
Status encode_stage(Context& c, Frames& in, Packets& mux);
// Sends a frame (null: the end) to the video encoder and gives every packet it returns, in the
// output stream's time base, to `sink`. Each packet carries the duration of the frame it
// encodes, kept in `durations` by timestamp, since the encoder does not say.
using PacketSink = std::function<Status(Packet)>;
Status encode_frame(Output& out, const AVFrame* frame, std::map<int64_t, int64_t>& durations, const PacketSink& sink);
// The decoder of `ist`, opened, and an encoder of `to`, allocated for the caller to set up and
// open: the start of an audio transcoder and of a subtitle converter.
Status open_recoder(Recoded& r, AVStream* ist, AVCodecID to);
// A new output stream for what an opened encoder writes, counted in `time_base`.
Result<AVStream*> add_encoded_stream(AVFormatContext* octx, const AVCodecContext* e, AVRational time_base);
// audio.cpp
Result<std::unique_ptr<AudioTranscoder>> make_transcoder(AVStream* ist, AVFormatContext* octx);
Result<std::unique_ptr<SubtitleConverter>> make_subtitle_converter(AVStream* ist, AVFormatContext* octx);
Status audio_stage(Context& c, Packets& in, Packets& mux);
// mux.cpp
Result<std::unique_ptr<Output>> open_output(const Settings& s, const std::string& temp_path, const Input* in,
                                            const plan::Plan& p, CodecContext encoder, Scheduler& sched);
Status mux_stage(Context& c, Packets& in);
Status write_raw_stage(Context& c, Frames& in);
// Writes one packet through the interleaving muxer.
Status write_packet(Output& out, AVPacket* pkt, const std::string& what);
// Writes the trailer and closes the file, with every error of either, the buffer's included.
Status close_output(Output& out, const std::string& what);

}  // namespace vornel::cli::stage

#endif
