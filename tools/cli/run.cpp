// SPDX-License-Identifier: MIT
// vornel run: a video through the module, on FFmpeg's libraries, in one process.
//
// The run is planned first (run/plan.h: the encoder, formats, time base, colour, orientation,
// alpha and every stream's fate, decided from the probed input before anything is opened for
// writing), then carried out by stages under a scheduler (run/stages.h, run/scheduler.h): demux,
// decode, filter (in bands), convert, encode, audio and mux, each on a named thread of its own,
// between bounded queues. Frames keep their own timestamps; nothing is dropped or duplicated.
// The output is written under a temporary name and put in place only when everything
// succeeded.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <thread>

#include "bands.h"
#include "commands.h"
#include "media.h"
#include "options.h"
#include "response.h"
#include "run.h"
#include "run/plan.h"
#include "run/scheduler.h"
#include "run/stages.h"
#include "safe_output.h"
#include "settings.h"
#include "vornel_looks.h"
#include "vornel_params.h"
#include "vornel_session.h"

namespace vornel::cli {

namespace {

namespace fs = std::filesystem;
using namespace media;
using namespace stage;
using sched::kFailed;
using sched::kUsage;
using sched::Scheduler;

// The frames that wait between two stages. Each stage also holds the frame it works on, so one
// keeps the filter, the conversion and the encoder busy; the decoder, whose frame threads hand
// frames over in bursts, gets three. Measured here (15 cores, 5 s of 2160p H.264 to libx264):
// a peak of 4015 MB, against 4161 MB with four frames between every two stages; with one after
// the decoder too, raw output of 1080p took about 8 % longer.
constexpr size_t kDecodedFrames = 3;
constexpr size_t kFramesBetweenStages = 1;

// --alpha's words, in the order of plan::AlphaMode: the parameter table's alpha choices (keep,
// filter), and drop, which is the command's own (the output holds no alpha).
std::string alpha_word(plan::AlphaMode mode) {
  // drop is answered first because the parameter table has no word for it; the other two modes are
  // looked up there. read_settings matches --alpha against these words and setting_json records
  // them, so a word changed in the table changes both what the option accepts and the setting text
  // written into outputs.
  if (mode == plan::AlphaMode::drop) return "drop";
  char word[32];
  const int choice = mode == plan::AlphaMode::filter ? VORNEL_ALPHA_FILTER : VORNEL_ALPHA_KEEP;
  // The word is written into the local buffer, so it has to be copied into the returned string
  // before this function ends. A failed lookup gives an empty string.
  const char* w = vornel_param_choice_word(vornel_param_find(VORNEL_PARAM_ALPHA), choice, word, sizeof word);
  return w != nullptr ? w : "";
}

// The names between @ signs (@LOOKS@, @GUARD@, @DAMAGE@, @DECODER@) are places that run_help fills
// in. A place added here needs a replacement there, and one removed here needs its replacement
// removed too, because std::string::replace throws when find returns npos.
const char kRunHelp[] =
    "usage: vornel run [options] IN OUT\n"
    "Filters the video of IN into OUT through the module; every other stream, the metadata and\n"
    "the chapters are kept, and each frame keeps its timestamp. IN or OUT may be an image\n"
    "sequence (frames/%04d.png), or - for raw 0x00RRGGBB (bgr0) frames on standard input or\n"
    "output, with --size.\n"
    "  --preset NAME          a named coefficient set (vornel presets lists them)\n"
    "  --lowpass CUTOFF       third-order Butterworth low-pass, CUTOFF in (0, 1) of Nyquist\n"
    "@LOOKS@"
    "  --set NAME=VALUE[@N]   an input of the module (the parameters below) or a look's control\n"
    "                         (trail=8, echo_feedback=0.7: the look's coefficients, its other\n"
    "                         controls as the changes before left them), from frame N on;\n"
    "                         @2.5s: from the first frame 2.5 s after the first on\n"
    "  --force                use values outside the widgets' bounds\n"
    "  --cold-start           start as the engine does: four black frames, then a fade from\n"
    "                         black (by default the first frame fills the filter's histories)\n"
    "  --no-seek-restart      keep the histories when the time goes backwards or jumps ahead\n"
    "  --keep-levels          keep the filter's output history finer than 8 bits and round the\n"
    "                         output: a steady level stays that level, a trail fades to exactly\n"
    "                         the background (--set keep_levels=0|1@N switches it later)\n"
    "  --motion-guard T       where a colour of the input leaves the filter's output by more\n"
    "                         than T levels (1..255), the output is the input: motion stays\n"
    "                         sharp under a denoise; @GUARD@ is a start (--set motion_guard=T@N\n"
    "                         changes it later; 0 is off, the default)\n"
    "  --quiet                no notices, warnings or progress; errors only\n"
    "  --codec NAME           the video encoder (default: libx264 for .mp4, .mkv, .mov; the\n"
    "                         container's own otherwise)\n"
    "  --crf N                the encoder's constant rate factor, in the encoder's own range\n"
    "                         (libx264: 0..51, default 18; libvpx-vp9: 0..63, default 31)\n"
    "  --encoder-opt KEY=VAL  an option of the encoder, e.g. preset=medium (repeatable)\n"
    "  --lossless             FFV1 in RGB: every pixel exactly the module's\n"
    "  --no-audio             drop the audio streams\n"
    "  --alpha MODE           an input's alpha where the output holds alpha: keep (the\n"
    "                         default) writes it as it is, filter puts it through the filter\n"
    "                         as the colours are (as the plug-in does), drop flattens it\n"
    "  --input-colour MATRIX[,RANGE]\n"
    "                         read a YUV input with MATRIX (bt601, bt709 or bt2020) and RANGE\n"
    "                         (tv: limited, 16..235; pc: full, 0..255), whatever IN says;\n"
    "                         without RANGE, IN's own range. By default IN's tags are used and,\n"
    "                         where it has none, bt601 below 720 lines, bt709 from 720 up, and\n"
    "                         tv (pc for the yuvj formats). OUT is written and tagged with the\n"
    "                         matrix and range IN was read with\n"
    "  -y, --overwrite        replace OUT when it exists\n"
    "  -n, --no-overwrite     when OUT exists, do nothing and exit 0 (a batch run again resumes)\n"
    "  --redo-stale           as -n, but an OUT made with another setting (or by no vornel run)\n"
    "                         is made again: the setting and version are in every output's\n"
    "                         metadata (VORNEL_SETTING, VORNEL_VERSION)\n"
    "  --strict               a damaged packet, or an input that ends before its index says,\n"
    "                         fails the run (by default it is skipped, counted and said)\n"
    "  --max-damage FRACTION  the share of the video's packets that may be damaged before the\n"
    "                         run fails (0..1, default @DAMAGE@: two in three, as ffmpeg allows)\n"
    "  --start SECONDS        begin that far into IN; every stream is trimmed alike and its\n"
    "                         timestamps move back by as much\n"
    "  --duration SECONDS     write that much of IN (from --start)\n"
    "  --progress FILE|-      key=value progress blocks, as ffmpeg -progress writes them\n"
    "  --json                 one line of JSON on standard output at every end, an option's\n"
    "                         error included (the version, the setting, frames, every stream's\n"
    "                         fate, the notices, the error, the time); bytes of names that are\n"
    "                         not UTF-8 are written as \\udcXX, one for each byte\n"
    "  --loglevel LEVEL       what FFmpeg's libraries say: quiet, panic, fatal, error (the\n"
    "                         default), warning, info, verbose, debug, trace\n"
    "  --threads N            the threads the filter's bands and the colour conversions share\n"
    "                         (default: from the frame size, up to the CPUs this process may\n"
    "                         run on, its affinity mask)\n"
    "  --codec-threads N      the decoder's and encoder's threads, 0 libavcodec's choice (default:\n"
    "                         the encoder's own choice; for the decoder the CPUs that those\n"
    "                         threads leave and, when encoding, the encoder, counted as half\n"
    "                         of them: 2 (1 on one CPU) to @DECODER@)\n"
    "  --size WxH --rate FPS  the frame size and rate of raw frames (- as IN)\n"
    "  --module PATH          the module to load\n";

// A share (--max-damage) as the help and the messages write it: three digits.
std::string share_text(double share) {
  // Three significant digits, so a share of two thirds reads 0.667 and one half reads 0.5. This is
  // for people to read; the damage check in run compares the unrounded value.
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", share);
  return text;
}

// The help, with the decoder's default threads, the damage a run allows by default, and the
// parameters --set takes, from the parameter table.
std::string run_help() {
  // The help is built on a copy of the text. Each replace is told the exact length of its place,
  // signs included: 9 for @DECODER@, 8 for @DAMAGE@, 7 for @LOOKS@ and @GUARD@. Renaming a place
  // means changing its length here as well.
  std::string text = kRunHelp;
  text.replace(text.find("@DECODER@"), 9, std::to_string(kDecoderThreads));
  // A default-constructed Settings supplies the number, so the help follows the default that
  // read_settings starts from.
  text.replace(text.find("@DAMAGE@"), 8, share_text(Settings{}.max_damage));
  text.replace(text.find("@LOOKS@"), 7, look_options_help());
  char guard[32];
  vornel_shortest(vornel_param_find(VORNEL_PARAM_MOTION_GUARD)->suggested, guard, sizeof guard);
  text.replace(text.find("@GUARD@"), 7, guard);
  text += "parameters (--set NAME=VALUE):\n";
  // A parameter with a negative module_input is left out of the list; the others get one line each
  // with their bounds, default and help.
  for (int i = 0; i < kVornelParamCount; ++i) {
    const VornelParam& p = kVornelParams[i];
    if (p.module_input < 0) continue;
    char lo[32], hi[32], def[32], line[320];
    vornel_shortest(p.lower, lo, sizeof lo);
    vornel_shortest(p.upper, hi, sizeof hi);
    vornel_shortest(p.default_value, def, sizeof def);
    std::snprintf(line, sizeof line, "  %-7s %s..%s, default %s: %s\n", p.id, lo, hi, def, p.help);
    text += line;
  }
  return text;
}

// The length of the UTF-8 character that starts at text[i], 0 when none does (a stray byte,
// an overlong form, a surrogate, past U+10FFFF, cut short).
size_t utf8_length(const std::string& text, size_t i) {
  // The lead byte gives the length and the first bits of the code point, and each following byte
  // adds six more. For C3 A9, the lead leaves 3 and the next byte gives (3 << 6) | 0x29 = 0xE9, so
  // the result is 2. The caller must pass an i below text.size().
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t cp = 0;
  // Two-byte leads begin at C2 because C0 and C1 could only spell code points below 0x80, which
  // are overlong. For the longer forms the lead byte alone does not settle this, so they are
  // checked again once the code point is known.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // This must come before the loop, which reads text[i + k] without a check of its own. A lead
  // byte E2 as the last byte of a name needs three bytes and has one, so it counts as a stray
  // byte.
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Examples of what is refused here: E0 80 80 decodes to 0 in three bytes (overlong), ED A0 80
  // decodes to 0xD800 (a surrogate), and F4 90 80 80 decodes to 0x110000 (past the last code
  // point).
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

// A JSON string of any bytes: a byte outside every UTF-8 character is written as \udcXX (XX the
// byte), as Python's surrogateescape reads it back, so that the line is valid JSON and the name
// can be told exactly.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = utf8_length(text, i);
    char esc[8];
    if (n == 0) {
      std::snprintf(esc, sizeof esc, "\\udc%02x", c);
      out += esc;
      // Only the one byte is passed over, so the bytes after it are tested afresh. In a broken
      // sequence such as E2 41, the 41 is still written as the letter A.
      ++i;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
    } else {
      // Multi-byte characters are copied unescaped, all n bytes at once; stepping by less would
      // make the continuation bytes look like stray ones.
      out.append(text, i, n);
      i += n;
    }
  }
  return out + "\"";
}

// The number as text in a std::string, for messages and JSON. setting_json uses it too, so the way
// it formats a number is part of what --redo-stale compares.
std::string vornel_shortest_text(double v) {
  char text[32];
  vornel_shortest(v, text, sizeof text);
  return text;
}

// Refuses a side file (--progress's) that is IN or OUT, however spelled: writing it would destroy
// the input or break the output.
Status check_side_file(const std::string& option, const std::string& path, const Settings& s) {
  // Two tests are used because neither is enough alone. Device and inode numbers find the same
  // file through a hard or symbolic link, but only when both files exist. The resolved path covers
  // an output that has not been made yet, for example out.mp4 against ./sub/../out.mp4.
  std::error_code ec;
  const fs::path side = fs::weakly_canonical(fs::absolute(path, ec), ec).lexically_normal();
  struct stat side_st;
  const bool side_there = stat(path.c_str(), &side_st) == 0;
  for (const auto& [what, name] : {std::pair<const char*, std::string>{"the input", s.in}, {"the output", s.out}}) {
    // A "-" is a standard stream and not a file called "-", so there is nothing for the side file
    // to collide with.
    if (name == "-") continue;
    struct stat st;
    std::error_code other_ec;
    // The path comparison counts only when both paths were resolved without an error. other_ec is
    // read last because the call before it is what sets it.
    const bool same =
        (side_there && stat(name.c_str(), &st) == 0 && st.st_dev == side_st.st_dev && st.st_ino == side_st.st_ino) ||
        (!ec && fs::weakly_canonical(fs::absolute(name, other_ec), other_ec).lexically_normal() == side && !other_ec);
    if (same) return Error{option + " " + path + " is " + what + " (" + name + "); give it a file of its own"};
  }
  return {};
}

// Turns the parsed options into Settings and returns at the first error. The values are read first
// and the combinations that exclude one another are refused after them, since those tests look at
// finished fields. Nothing here opens a file or loads the module; changes by --set, looks and
// presets are added later by cmd_run.
Result<Settings> read_settings(const Options& o) {
  Settings s;
  s.in = o.positional[0];
  s.out = o.positional[1];
  s.raw_in = s.in == "-";
  s.raw_out = s.out == "-";
  if (const std::string* size = o.last("size")) {
    Result<Size> sz = parse_size(*size);
    if (!sz) return Error{sz.error()};
    s.size = *sz;
    s.size_given = true;
  }
  if (const std::string* rate = o.last("rate")) {
    Result<Rate> r = parse_rate(*rate);
    if (!r) return Error{r.error()};
    s.rate = *r;
    s.rate_given = true;
  }
  if (const std::string* codec = o.last("codec")) s.codec = *codec;
  if (const std::string* crf = o.last("crf")) {
    // The bound is the wider of the two ranges the help names, since the encoder has not been
    // chosen yet at this point. The value is kept as an optional, so that a given 0 differs from
    // no --crf at all.
    Result<long> c = parse_whole(*crf, 0, 63, "--crf");
    if (!c) return Error{c.error()};
    s.crf = *c;
  }
  if (auto it = o.values.find("encoder-opt"); it != o.values.end())
    for (const std::string& kv : it->second) {
      // The split is at the first equals sign, so a value may hold more of them:
      // x264-params=keyint=30 becomes the key x264-params and the value keyint=30. An empty value
      // is accepted, an empty key is not.
      const size_t eq = kv.find('=');
      if (eq == std::string::npos || eq == 0)
        return Error{"--encoder-opt takes KEY=VALUE, for example preset=medium, not \"" + kv + "\""};
      s.encoder_options.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
  s.lossless = o.flag("lossless");
  s.overwrite = o.flag("overwrite");
  s.no_audio = o.flag("no-audio");
  s.no_overwrite = o.flag("no-overwrite");
  s.json = o.flag("json");
  if (const std::string* a = o.last("alpha")) {
    const plan::AlphaMode modes[] = {plan::AlphaMode::keep, plan::AlphaMode::filter, plan::AlphaMode::drop};
    // The option's text is compared with the words alpha_word gives, which keeps the parser and
    // the recorded setting on one spelling.
    const auto* mode =
        std::find_if(std::begin(modes), std::end(modes), [&](plan::AlphaMode m) { return alpha_word(m) == *a; });
    if (mode == std::end(modes)) return Error{"--alpha takes keep, filter or drop, not \"" + *a + "\""};
    s.alpha = *mode;
  }
  if (const std::string* c = o.last("input-colour")) {
    std::string error;
    if (!colour::parse_reading(*c, s.input_colour, error)) return Error{error};
  }
  if (const std::string* t = o.last("start")) {
    Result<double> v = parse_number(*t, 0, 1e9, "--start");
    if (!v) return Error{v.error() + " (seconds)"};
    s.start = *v;
  }
  if (const std::string* t = o.last("duration")) {
    Result<double> v = parse_number(*t, 0, 1e9, "--duration");
    // parse_number's range takes in 0, which would ask for an empty output, so 0 is refused
    // separately with a message of its own.
    if (!v || *v <= 0) return Error{(v ? "--duration takes seconds above 0, not \"" + *t + "\"" : v.error())};
    s.duration = *v;
  }
  // Tested on whether the options were given, not on their values, so --start 0 is refused for
  // standard input as well.
  if (s.in == "-" && (o.last("start") || o.last("duration")))
    return Error{"--start and --duration are for files; raw frames on standard input have no time"};
  if (const std::string* p = o.last("progress")) {
    if (p->empty()) return Error{"--progress takes a file name, or - for standard output"};
    s.progress_path = *p;
  }
  if (const std::string* level = o.last("loglevel")) {
    static const std::pair<const char*, int> levels[] = {
        {"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC}, {"fatal", AV_LOG_FATAL}, {"error", AV_LOG_ERROR},
        {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},   {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG},
        {"trace", AV_LOG_TRACE}};
    bool known = false;
    for (const auto& [name, value] : levels)
      if (*level == name) {
        s.log_level = value;
        known = true;
      }
    if (!known)
      return Error{"--loglevel takes quiet, panic, fatal, error, warning, info, verbose, debug or trace, not \"" +
                   *level + "\""};
  }
  s.strict = o.flag("strict");
  if (const std::string* m = o.last("max-damage")) {
    Result<double> v = parse_number(*m, 0, 1, "--max-damage");
    if (!v) return Error{v.error() + " (a share of the video's packets)"};
    s.max_damage = *v;
  }
  s.redo_stale = o.flag("redo-stale");
  // --redo-stale is a form of --no-overwrite, so setting it here lets the next test catch -y with
  // either of them. cmd_run turns overwrite on later, after it has found that the existing output
  // is stale, which is why the conflict has to be tested now.
  if (s.redo_stale) s.no_overwrite = true;
  if (s.overwrite && s.no_overwrite)
    return Error{std::string(s.redo_stale ? "give either -y (--overwrite) or --redo-stale"
                                          : "give either -y (--overwrite) or -n (--no-overwrite)") +
                 ", not both"};
  // The switches start from the parameter table's defaults. The command line can only turn
  // warm_start and seek_restart off, and keep_levels only on; changes made with --set are kept
  // apart in the list of changes.
  s.warm_start = vornel_param_find(VORNEL_PARAM_WARM_START)->default_value != 0 && !o.flag("cold-start");
  s.seek_restart = vornel_param_find(VORNEL_PARAM_SEEK_RESTART)->default_value != 0 && !o.flag("no-seek-restart");
  s.keep_levels = vornel_param_find(VORNEL_PARAM_KEEP_LEVELS)->default_value != 0 || o.flag("keep-levels");
  s.motion_guard = static_cast<int>(vornel_param_find(VORNEL_PARAM_MOTION_GUARD)->default_value);
  if (const std::string* t = o.last("motion-guard")) {
    const Result<int> n = parse_motion_guard(*t);
    if (!n) return Error{n.error()};
    s.motion_guard = *n;
  }
  // s.crf is tested as an optional, so --crf 0 conflicts with --lossless too.
  if (s.lossless && (!s.codec.empty() || s.crf || !s.encoder_options.empty()))
    return Error{"--lossless chooses its own encoder (FFV1); give it without --codec, --crf or --encoder-opt"};
  s.threads = 0;  // chosen from the frame size once it is known
  if (const std::string* t = o.last("threads")) {
    Result<long> n = parse_whole(*t, 1, 256, "--threads");
    if (!n) return Error{n.error()};
    s.threads = static_cast<int>(*n);
  }
  if (const std::string* t = o.last("codec-threads")) {
    Result<long> n = parse_whole(*t, 0, 256, "--codec-threads");
    if (!n) return Error{n.error()};
    s.codec_threads = static_cast<int>(*n);
  }
  // From here on come the rules for raw frames. They carry neither size, rate nor colour tags, so
  // a size is demanded, and options that only describe files are refused.
  if (s.raw_in && s.input_colour.given())
    return Error{"--input-colour is for YUV files; raw frames on standard input are RGB"};
  if (s.raw_in && !s.size_given) return Error{"reading raw frames from standard input needs --size WIDTHxHEIGHT"};
  if (!s.raw_in && s.rate_given) return Error{"--rate is for raw frames (- as IN); a file has its own timestamps"};
  // Standard output can carry one thing. Frames, the JSON line and the progress blocks would
  // otherwise be mixed in one stream that no reader could take apart, so each pair of them is
  // refused, here and in the next test.
  if (s.raw_out && (s.json || s.progress_path == "-"))
    return Error{"- as OUT writes raw frames to standard output; --json and --progress - cannot share it"};
  if (s.json && s.progress_path == "-")
    return Error{"--json and --progress - both write to standard output; give --progress a file"};
  if (s.raw_out && (s.lossless || !s.codec.empty() || s.crf || !s.encoder_options.empty()))
    return Error{"- as OUT writes raw frames; --lossless, --codec, --crf and --encoder-opt are for files"};
  return s;
}

// The probed input as the plan's records.
plan::Request request_of(const Settings& s) {
  // Only what the settings know is filled in. The video's size, time base and format are left to
  // the caller: run takes them from --size and --rate or from describe_input, and write_video from
  // its arguments.
  plan::Request r;
  r.in = s.in;
  r.out = s.out;
  r.raw_in = s.raw_in;
  r.out_is_device = !s.raw_out && written_directly(s.out);
  r.codec = s.codec;
  r.crf = s.crf;
  // The plan is told only whether encoder options were given; their keys and values stay in
  // Settings, which the EncoderOpener receives.
  r.encoder_options = !s.encoder_options.empty();
  r.lossless = s.lossless;
  r.no_audio = s.no_audio;
  r.alpha = s.alpha;
  r.input_colour = s.input_colour;
  return r;
}

// Completes a request with what the opened input says about its video, and lists its other streams
// for the plan to decide on. It needs an input whose decoder is open, since the size, pixel format
// and colour are read from the decoder's context.
void describe_input(plan::Request& r, const Input& in) {
  const AVCodecContext* d = in.decoder.get();
  AVFormatContext* f = in.format.get();
  plan::SourceVideo& v = r.video;
  v.width = d->width;
  v.height = d->height;
  v.format = d->pix_fmt;
  v.time_base = in.video->time_base;
  v.frame_rate = av_guess_frame_rate(f, in.video, nullptr);
  // Some containers give no usable rate, and 25 is put in so that later steps have a valid
  // fraction. The time base is taken from the stream separately, so this does not alter the
  // frames' timestamps.
  if (v.frame_rate.num <= 0) v.frame_rate = AVRational{25, 1};
  v.sample_aspect = av_guess_sample_aspect_ratio(f, in.video, nullptr);
  v.colour = Colour{d->colorspace, d->color_range, d->color_primaries, d->color_trc};
  v.chroma_location = d->chroma_sample_location;
  v.display_matrix = in.display_matrix != nullptr;
  v.orientation = in.orientation;
  r.video_index = in.video->index;
  // The records hold pointers to the streams' codec parameters, which the format context owns, so
  // the request must not be used after the Input is gone. Each keeps the stream's index in the
  // file: with the video at index 1 of three streams, the list holds 0 and 2.
  for (unsigned i = 0; i < f->nb_streams; ++i)
    if (static_cast<int>(i) != in.video->index)
      r.streams.push_back({static_cast<int>(i), f->streams[i]->codecpar, f->streams[i]->time_base});
}

// The stage a failure came from, as the summary names it.
std::string stage_name(const std::string& thread) {
  // rfind with position 0 can match only at the start, so it serves as a prefix test.
  // "vornel-decode" becomes "decode", the same form as the step names that refused is given; a
  // name without the prefix is returned as it is.
  const std::string prefix = "vornel-";
  return thread.rfind(prefix, 0) == 0 ? thread.substr(prefix.size()) : thread;
}

// Carries out one run and returns the exit status. Opening, planning and setting up happen on the
// calling thread, then the stages run on their own threads until join, and the counts they leave
// in the Context decide the outcome. The order of the locals matters: the stages hold references
// to the queues, converters and Context, so these have to exist before the first start and live
// past join.
int run(const Settings& s, const LoadedModule& module) {
  Scheduler sched;
  // Done before anything is opened, so that a signal during a slow open is already noted by the
  // scheduler and can be reported as a stop.
  sched.catch_signals();
  // A failure outside the stages (opening, planning, putting the output in place) is the
  // scheduler's too, kept with the step that raised it, so that the exit status is chosen in
  // one place: the scheduler's exit_status (a stop signal has the last word).
  const std::string left = s.raw_out ? std::string() : "; " + s.out + " was left as it was";
  // The note says what became of the output: raw frames may already have been read by someone,
  // while a file's old content has not been touched, because the new one is still under its
  // temporary name.
  auto stopped = [&] {
    report().note("stopped by signal " + std::to_string(sched.signal()) + "; " +
                  (s.raw_out ? std::string("the output is incomplete") : s.out + " was left as it was"));
    return sched.exit_status();
  };
  // The failure is handed to the scheduler before the signal is looked at. When a signal was the
  // cause, for example by breaking off an open, the user sees the stop and not a misleading error
  // from the interrupted call. Otherwise the step's name goes into the summary as the failed
  // stage.
  auto refused = [&](const char* step, const std::string& message, int status) {
    sched.fail(step, status, message);
    if (sched.signal() != 0) return stopped();  // what the signal interrupted is no failure of its own
    report().with_summary([&](Summary& g) { g.failed_stage = step; });
    report().note(message);
    return sched.exit_status();
  };

  // The source.
  plan::Request request = request_of(s);
  std::optional<Input> input;
  int64_t from_us = 0, to_us = std::numeric_limits<int64_t>::max(), shift_us = 0;  // --start, --duration
  if (s.raw_in) {
    request.video.width = s.size.width;
    request.video.height = s.size.height;
    // A raw frame counts as one tick, so the time base is the rate turned over: 30000/1001 frames
    // a second gives ticks of 1001/30000 s.
    request.video.time_base = AVRational{s.rate.den, s.rate.num};
    request.video.frame_rate = AVRational{s.rate.num, s.rate.den};
    request.video.format = kModuleFormat;
  } else {
    // The call sits in a lambda so that the Blocking object lasts exactly as long as the open, and
    // is gone before the result is looked at.
    Result<Input> opened = [&] {
      const Scheduler::Blocking blocking(sched);  // a FIFO without a writer, a stalled input
      return open_input(s.in, s.codec_threads, s.threads, !s.raw_out, sched);
    }();
    if (!opened) return refused("demux", opened.error(), kFailed);
    input = std::move(*opened);
    const int decoder_threads = input->decoder->thread_count;
    report().with_summary([&](Summary& g) { g.decoder_threads = decoder_threads; });
    AVFormatContext* f = input->format.get();
    // Containers need not start at time 0, so --start is counted from the file's own first
    // timestamp. With a start time of 1.4 s, --start 10 and --duration 5, origin is 1400000,
    // from_us 11400000 and to_us 16400000 microseconds, while shift_us is 10000000.
    const int64_t origin = f->start_time != AV_NOPTS_VALUE ? f->start_time : 0;
    shift_us = static_cast<int64_t>(std::llround(s.start * AV_TIME_BASE));
    from_us = origin + shift_us;
    to_us = std::isfinite(s.duration) ? from_us + static_cast<int64_t>(std::llround(s.duration * AV_TIME_BASE))
                                      : std::numeric_limits<int64_t>::max();
    // To the key frame before --start; the frames before it are decoded and not written.
    if (s.start > 0 && avformat_seek_file(f, -1, std::numeric_limits<int64_t>::min(), from_us, from_us, 0) < 0)
      report().notice(s.in + " cannot seek; it is read from its start up to " + vornel_shortest_text(s.start) + " s");
    describe_input(request, *input);
    const plan::SourceVideo& v = request.video;
    // For a file, --size cannot change anything; it is taken as a claim to be checked. A mismatch
    // is a usage error because the file itself was read without trouble.
    if (s.size_given && (s.size.width != v.width || s.size.height != v.height))
      return refused("demux", "--size " + std::to_string(s.size.width) + "x" + std::to_string(s.size.height) +
                         " does not match " + s.in + " (" + std::to_string(v.width) + "x" + std::to_string(v.height) +
                         ")",
                     kUsage);
  }
  // A reference, not a copy: the opener, the plan and the Context all read the same record, which
  // must be complete by now.
  const plan::SourceVideo& source = request.video;
  if (source.width <= 0 || source.height <= 0 || source.format == AV_PIX_FMT_NONE)
    return refused("demux", s.in + ": the video has no size or pixel format", kFailed);

  // The plan, then the output under a temporary name.
  std::optional<SafeOutput> safe;
  std::unique_ptr<Output> output;
  plan::Plan plan;
  if (s.raw_out) {
    plan = plan::plan_raw_output(request);
    for (const std::string& n : plan.notices) report().notice(n);
  } else {
    // The temporary output is created before the planning, so an output directory that cannot be
    // written is reported before an encoder is tried.
    Result<SafeOutput> created = SafeOutput::create(s.out);
    if (!created) return refused("mux", created.error(), kFailed);
    safe.emplace(std::move(*created));
    // One opener serves both the plan's trials and the real opening. It is passed with std::ref
    // because the probe would otherwise work on a copy, and anything the opener keeps from the
    // trials would not reach open_encoder below.
    EncoderOpener opener{s, source};
    const plan::Probes probes{plan::muxer_writes_header, std::ref(opener)};
    Result<plan::Plan> planned = plan::plan_run(request, probes);
    if (!planned) return refused("plan", planned.error(), kUsage);
    plan = std::move(*planned);
    for (const std::string& n : plan.notices) report().notice(n);
    Result<CodecContext> encoder = open_encoder(opener, plan);
    if (!encoder) return refused("encode", encoder.error(), kUsage);
    Result<std::unique_ptr<Output>> opened = [&] {
      const Scheduler::Blocking blocking(sched);  // a FIFO as OUT waits for its reader
      return open_output(s, safe->path(), input ? &*input : nullptr, plan, std::move(*encoder), sched);
    }();
    if (!opened) return refused("mux", opened.error(), kFailed);
    output = std::move(*opened);
  }

  // The filter and the conversions on either side of it.
  const int threads = thread_budget(plan.width, plan.height, s.threads, !s.raw_out).pool;
  // At most one band for each eight rows, and at least one. A height of 1080 allows 135 bands, so
  // 16 threads give 16; a height of 20 allows 2; a height of 4 divides to 0 and is raised to 1.
  const int bands = std::max(1, std::min(threads, plan.height / 8));
  report().with_summary([&](Summary& g) { g.bands = bands; });
  WorkPool pool(bands - 1, "vornel-band");
  Result<std::unique_ptr<BandedFilter>> made = BandedFilter::create(module, plan.width, plan.height, bands, &pool);
  if (!made) return refused("filter", made.error(), kFailed);
  std::optional<Converter> to_rgb, from_rgb;
  // Without a converter the filter stage gets a null pointer, which stands for frames that are
  // already in the module's format. With one, the target depends on the plan: the format with
  // alpha when the alpha is read in, otherwise the module's own.
  if (input && source.format != kModuleFormat) {
    Result<Converter> c = Converter::create(source.format, plan.alpha_in ? plan::kAlphaFormat : kModuleFormat,
                                            source.width, source.height, plan.read, bands);
    if (!c) return refused("filter", c.error(), kFailed);
    to_rgb.emplace(std::move(*c));
  }
  // This converter uses the plan's output colour, whereas the one above uses the colour the input
  // is read with. Raw output needs neither, and the convert stage still runs then, with a null
  // pointer.
  if (output && plan.pixel_format != plan.filtered_format) {
    Result<Converter> c =
        Converter::create(plan.filtered_format, plan.pixel_format, plan.width, plan.height, plan.colour, bands);
    if (!c) return refused("convert", c.error(), kFailed);
    from_rgb.emplace(std::move(*c));
  }

  Progress progress;
  // The live display is for a person at a terminal, so it stays off when standard error is
  // redirected, when the frames go to standard output and under --quiet. The key=value blocks of
  // --progress are set up separately below and do not depend on it.
  progress.shown = isatty(STDERR_FILENO) && !s.raw_out && !report().quiet();
  progress.sched = &sched;
  if (s.progress_path == "-") {
    progress.fd = STDOUT_FILENO;
  } else if (!s.progress_path.empty()) {
    Result<int> fd = open_progress(s.progress_path, sched);
    if (!fd) return refused("progress", fd.error(), kFailed);
    progress.fd = *fd;
    // Marks the descriptor as one this run opened itself. Standard output, taken for "-" above, is
    // left unmarked.
    progress.owned = true;
  }
  if (input) {
    const AVFormatContext* f = input->format.get();
    if (f->duration > 0) progress.duration = f->duration / static_cast<double>(AV_TIME_BASE);
    if (f->start_time != AV_NOPTS_VALUE) progress.start_time = f->start_time / static_cast<double>(AV_TIME_BASE);
  }

  // The stages and their queues.
  Context c{s, plan, source, sched};
  c.input = input ? &*input : nullptr;
  c.output = output.get();
  c.progress = &progress;
  c.pool = &pool;
  c.convert_slices = bands;
  c.from_us = from_us;
  c.to_us = to_us;
  c.shift_us = shift_us;
  bool audio = false;
  if (output)
    for (const auto& t : output->transcoders) audio = audio || t != nullptr;
  // The number of stages that feed the muxer's queue: demux when IN is a file, encode when there
  // is an output file, and audio when a stream is transcoded. A file with transcoded audio has 3,
  // raw frames into a file have 1. It must agree with the stages started below that are handed
  // to_mux; a new one has to be counted here.
  const int mux_producers = (input ? 1 : 0) + (output ? 1 : 0) + (audio ? 1 : 0);
  Packets video_packets(sched, 16), audio_packets(sched, 64), to_mux(sched, 64, mux_producers);
  Frames decoded(sched, kDecodedFrames), filtered(sched, kFramesBetweenStages),
      converted(sched, kFramesBetweenStages);
  BandedFilter& filter = **made;
  if (input) {
    // The audio queue is passed on only when an audio stage will empty it. Handing over a bounded
    // queue that nobody reads would let it fill up and hold the demuxer, and with it the video.
    sched.start("vornel-demux", [&] { return demux_stage(c, video_packets, audio ? &audio_packets : nullptr, to_mux); });
    sched.start("vornel-decode", [&] { return decode_stage(c, video_packets, decoded); });
  } else {
    // Raw input needs no decoder, so this stage puts its frames straight into the decoded queue
    // and the rest of the chain is the same for both kinds of input.
    sched.start("vornel-demux", [&] { return read_raw_stage(c, decoded); });
  }
  sched.start("vornel-filter", [&] { return filter_stage(c, filter, to_rgb ? &*to_rgb : nullptr, decoded, filtered); });
  sched.start("vornel-convert", [&] { return convert_stage(c, from_rgb ? &*from_rgb : nullptr, filtered, converted); });
  if (output) {
    sched.start("vornel-encode", [&] { return encode_stage(c, converted, to_mux); });
    if (audio) sched.start("vornel-audio", [&] { return audio_stage(c, audio_packets, to_mux); });
    sched.start("vornel-mux", [&] { return mux_stage(c, to_mux); });
  } else {
    sched.start("vornel-mux", [&] { return write_raw_stage(c, converted); });
  }
  // The results below are read only after this. Up to here the stages may still be changing the
  // counters and using the locals above, so no return may be placed between the first start and
  // this line.
  sched.join();

  const int64_t last_pts = c.last_pts;
  // The last timestamp is in ticks of the source's time base: 180000 ticks of 1/90000 s are 2 s.
  // When no frame came through there is no timestamp, and 0 is shown.
  progress.finish(c.frames_filtered, last_pts == AV_NOPTS_VALUE ? 0 : last_pts * av_q2d(source.time_base));
  const long written = c.frames_written, damaged = c.damaged_packets, decoded_frames = c.frames_decoded;
  // What the input's index promises (its frame count), when it says and the whole input is read.
  const long expected =
      input && !c.trimmed() && input->video->nb_frames > 0 ? static_cast<long>(input->video->nb_frames) : -1;
  // Counted in packets as the demuxer read them, so that frames an edit list leaves out are
  // no early end.
  const bool early = expected > 0 && c.video_packets < expected;
  // The summary gets its counts before the outcome is decided, so that the --json line carries
  // them for stopped and failed runs as well.
  report().with_summary([&](Summary& g) {
    g.frames = written;
    g.damaged_packets = damaged;
    g.frames_expected = expected;
    g.ends_early = early;
    g.width = plan.width;
    g.height = plan.height;
  });

  // The outcome, and the exit status, chosen here alone: a stop signal, the first failure,
  // then what the finished run's counts say.
  if (sched.signal() != 0) return stopped();
  // The first failure explains the run, and the tests on the counts below would only describe its
  // results, so it goes first. Its message is completed with what happened to the output.
  if (const std::optional<sched::Failure> failure = sched.failure()) {
    report().with_summary([&](Summary& g) { g.failed_stage = stage_name(failure->stage); });
    report().note(failure->message + left);
    return sched.exit_status();
  }
  const std::string early_text =
      early ? std::to_string(written) + " of " + std::to_string(expected) + " frames: the file ends early"
            : std::string();
  if (early && s.strict) return refused("demux", s.in + ": " + early_text + " (--strict)" + left, kFailed);
  // The share is damaged packets over damaged packets plus decoded frames, and reaching the limit
  // is still allowed. With --max-damage 0.5, 10 damaged and 10 decoded pass (10 > 10 is false),
  // while 10 damaged and 8 decoded fail (10 > 9).
  if (damaged > 0 && static_cast<double>(damaged) > s.max_damage * static_cast<double>(damaged + decoded_frames))
    return refused("decode",
                   std::to_string(damaged) + " of " + std::to_string(damaged + decoded_frames) + " video packets of " +
                       s.in + " were damaged, more than --max-damage " + share_text(s.max_damage) + " allows" + left,
                   kFailed);
  // An output without frames must not replace an existing file, so this is a failure even though
  // no stage reported one.
  if (written == 0)
    return refused(output ? "mux" : "demux",
                   "no frame was written (" +
                       std::string(s.start > 0 ? "--start is past the end of the video" : "the input has none") + ")" +
                       left,
                   kFailed);
  // From here on the output is replaced, and a stop signal no longer changes the status.
  if (!sched.seal()) return stopped();
  if (output)
    if (Status put = safe->commit(s.overwrite); !put) return refused("mux", put.error(), kFailed);
  std::string said;
  if (early) said += "; " + early_text;
  if (damaged > 0) said += "; " + std::to_string(damaged) + " damaged packet" + (damaged > 1 ? "s" : "") + " skipped";
  if (!s.raw_out)
    report().notice(std::to_string(written) + " frames of " + std::to_string(plan.width) + "x" +
                    std::to_string(plan.height) + " written to " + s.out + said);
  else if (!said.empty())
    report().notice(said.substr(2));
  // Reached only with the output in place, or with the raw frames written, and at least one frame
  // among them. Damage below the limit and an early end are said in the notice but do not change
  // the status.
  return 0;
}

}  // namespace

// Writes frames held in memory to a video file, on the calling thread and without stages. It uses
// the same plan, encoder and temporary output as run, so the format is chosen by the same rules.
// An error returns before the commit, so path is not replaced by a partial file.
Status write_video(const std::string& path, int width, int height, int fps,
                   const std::vector<std::vector<uint32_t>>& frames) {
  Scheduler sched;
  Settings s;
  s.out = path;
  // Marks the request as coming from raw frames, since there is no input file to probe;
  // open_output accordingly gets a null input below.
  s.raw_in = true;
  plan::Request request = request_of(s);
  request.video.width = width;
  request.video.height = height;
  // One tick for each frame, which is what lets the loop use the frame's index as its timestamp.
  // At 25 frames a second, frame 50 is shown at 2 s.
  request.video.time_base = AVRational{1, fps};
  request.video.frame_rate = AVRational{fps, 1};
  Result<SafeOutput> safe = SafeOutput::create(path);
  if (!safe) return Error{safe.error()};
  EncoderOpener opener{s, request.video};
  Result<plan::Plan> planned = plan::plan_run(request, plan::Probes{plan::muxer_writes_header, std::ref(opener)});
  if (!planned) return Error{planned.error()};
  const plan::Plan& p = *planned;
  Result<CodecContext> encoder = open_encoder(opener, p);
  if (!encoder) return Error{encoder.error()};
  Result<std::unique_ptr<Output>> opened = open_output(s, safe->path(), nullptr, p, std::move(*encoder), sched);
  if (!opened) return Error{opened.error()};
  Output& out = **opened;
  Result<Converter> convert = Converter::create(kModuleFormat, p.pixel_format, width, height, p.colour, 1);
  if (!convert) return Error{convert.error()};
  FramePool rgb(kModuleFormat, width, height), yuv(p.pixel_format, width, height);
  std::map<int64_t, int64_t> durations;
  // Finished packets go straight to the file through this sink, in place of the queue to a mux
  // stage. It refers to out and path, so it must not outlive this call.
  const PacketSink to_file = [&](Packet pkt) { return write_packet(out, pkt.get(), path); };
  for (size_t n = 0; n < frames.size(); ++n) {
    Result<Frame> in = rgb.get();
    Result<Frame> f = yuv.get();
    if (!in || !f) return Error{"out of memory"};
    const size_t count = std::min(frames[n].size(), static_cast<size_t>(width) * static_cast<size_t>(height));
    std::memcpy((*in)->data[0], frames[n].data(), count * sizeof(uint32_t));
    if (Status c = convert->convert(in->get(), f->get()); !c) return c;
    (*f)->pts = static_cast<int64_t>(n);
    if (Status sent = encode_frame(out, f->get(), durations, to_file); !sent) return sent;
  }
  // An encoder may hold back frames to reorder them or look ahead. The call without a frame tells
  // it that the input has ended, so that what it still holds reaches the file before close_output.
  if (Status sent = encode_frame(out, nullptr, durations, to_file); !sent) return sent;
  if (Status closed = close_output(out, path); !closed) return closed;
  // Replaces an existing file without asking; a caller that wants to keep one has to check before
  // calling.
  return safe->commit(true);
}

// The warnings vornel response gives (unstable, goes black, static areas drift, never
// settles) for each coefficient set the run uses, before it starts: at each frame a change
// by frame takes effect, then (the changes by frame all made) at each time a change by time
// takes effect; in the form the run filters in then (keep levels, as the command line and the
// changes of keep_levels say).
void warn_about_setting(const std::vector<Change>& changes, const std::vector<Change>& timed, bool keep_levels,
                        const LoadedModule& m) {
  struct Moment {
    long frame;
    double seconds;  // below 0 for a moment by frame
  };
  // The start is listed even when nothing changes, so the initial coefficients are examined too.
  // Only neighbouring equal frames are merged: changes at frames 0, 30, 30 and 60 give the moments
  // 0, 30 and 60.
  std::vector<Moment> moments = {{0, -1}};
  for (const Change& c : changes)
    if (c.frame != moments.back().frame) moments.push_back({c.frame, -1});
  std::vector<double> times;
  for (const Change& c : timed) times.push_back(c.seconds);
  // Sorted so that equal times stand side by side and become one moment, and so that the moments
  // follow the clock. Each takes the last frame from the list so far, which is what makes the
  // changes by frame count as done.
  std::sort(times.begin(), times.end());
  for (double t : times)
    if (moments.back().seconds != t) moments.push_back({moments.back().frame, t});
  std::optional<std::pair<VornelCoefficients, bool>> previous;
  for (const Moment& at : moments) {
    // The coefficients are built up again from the defaults for each moment, not carried over from
    // the previous one. Changes are applied in list order, so the last one for a coefficient wins.
    VornelCoefficients c = vornel_params_default_coefficients();
    bool keep = keep_levels;
    for (const Change& ch : changes) {
      if (ch.frame > at.frame) continue;
      if (const int i = vornel_coefficient_index(ch.id.c_str()); i >= 0) *vornel_coefficient_at(&c, i) = ch.value;
      if (ch.id == VORNEL_PARAM_KEEP_LEVELS) keep = vornel_switch_on(ch.value) != 0;
    }
    std::vector<const Change*> due;
    // For a moment by frame the seconds are -1, so no change by time is due. Ids that are neither
    // a coefficient nor keep_levels pass through both loops without effect.
    for (const Change& ch : timed)
      if (ch.seconds <= at.seconds) due.push_back(&ch);
    // A stable sort, so two changes of one input at the same time keep the order they were given
    // in and the later one wins.
    std::stable_sort(due.begin(), due.end(), [](const Change* a, const Change* b) { return a->seconds < b->seconds; });
    for (const Change* ch : due) {
      if (const int i = vornel_coefficient_index(ch->id.c_str()); i >= 0) *vornel_coefficient_at(&c, i) = ch->value;
      if (ch->id == VORNEL_PARAM_KEEP_LEVELS) keep = vornel_switch_on(ch->value) != 0;
    }
    // A moment that leaves the coefficients and keep_levels as they were, such as a change of
    // motion_guard, would repeat the same warnings, so it is skipped before the analysis.
    if (previous && std::memcmp(&previous->first, &c, sizeof c) == 0 && previous->second == keep) continue;
    previous = {c, keep};
    const Result<Response> r = analyse(c, m.module->api(), m.description, 24);
    if (!r) continue;  // the run itself reports a module that cannot be driven
    std::string when;
    if (at.seconds >= 0)
      when = " (from " + vornel_shortest_text(at.seconds) + " s)";
    else if (at.frame > 0)
      when = " (from frame " + std::to_string(at.frame) + ")";
    for (const std::string& w : vornel::analysis::warnings(*r, keep)) report().note("warning" + when + ": " + w);
  }
}

// The setting of a run as JSON: the eight coefficients and the record switch as they are at the
// first frame, the start and seek policy, the alpha, the changes after the first frame, and the
// stretch of IN (--start, --duration). --json gives it, and every output carries it.
std::string setting_json(const Settings& s) {
  VornelSettings v;
  // Starts from the defaults, lays the command line's switches over them, and then the changes at
  // frame 0. What takes effect from the first frame is thus recorded as plain state, and only the
  // rest is listed as a change.
  vornel_settings_default(&v);
  v.warm_start = s.warm_start;
  v.seek_restart = s.seek_restart;
  v.keep_levels = s.keep_levels;
  v.motion_guard = s.motion_guard;
  std::vector<std::string> later;
  auto change_text = [](const Change& c, const std::string& at) {
    return c.id + ":" + vornel_shortest_text(c.value) + "@" + at;
  };
  for (const Change& c : s.changes) {
    if (c.frame > 0) {
      later.push_back(change_text(c, std::to_string(c.frame)));
    } else if (const int i = vornel_coefficient_index(c.id.c_str()); i >= 0) {
      *vornel_coefficient_at(&v.coefficients, i) = c.value;  // as given: --force may pass the bounds
    } else if (!vornel_settings_set(&v, c.id.c_str(), c.value)) {
      later.push_back(change_text(c, "0"));  // an input of another module
    }
  }
  for (const Change& c : s.timed_changes) later.push_back(change_text(c, vornel_shortest_text(c.seconds) + "s"));
  char coefficients[512];
  if (vornel_setting_format(&v.coefficients, coefficients, sizeof coefficients) == 0) coefficients[0] = '\0';
  // --redo-stale compares this text with the one stored in an output, character by character. A
  // changed key, order, space or number format therefore makes existing outputs look as if made
  // with another setting, even when the values are equal.
  std::string j = "{\"coefficients\": " + json_string(coefficients) +
                  ", \"record\": " + (v.record ? "true" : "false") +
                  ", \"warm_start\": " + (v.warm_start ? "true" : "false") +
                  ", \"seek_restart\": " + (v.seek_restart ? "true" : "false") +
                  ", \"keep_levels\": " + (v.keep_levels ? "true" : "false") +
                  ", \"motion_guard\": " + std::to_string(v.motion_guard) +
                  ", \"alpha\": " + json_string(alpha_word(s.alpha)) + ", \"changes\": [";
  for (size_t i = 0; i < later.size(); ++i) j += std::string(i ? ", " : "") + json_string(later[i]);
  j += "], \"start\": " + vornel_shortest_text(s.start) +
       ", \"duration\": " + (std::isfinite(s.duration) ? vornel_shortest_text(s.duration) : std::string("null")) + "}";
  return j;
}

// The one line --json prints at every end: `s` null when the command line could not be read.
void print_summary(const Settings* s, int status, std::chrono::steady_clock::time_point started) {
  report().with_summary([&](const Summary& g) {
  // Names come from the caller's Settings, and without them the field is the bare word null, not
  // the string "null". The arguments below test s before reading it, because they are evaluated
  // even when this function ignores them.
  auto name = [&](const std::string& n) { return s != nullptr ? json_string(n) : std::string("null"); };
  std::string j = "{\"status\": " + std::to_string(status) + ", \"version\": " + json_string(vornel_version()) +
                  ", \"input\": " + name(s ? s->in : "") + ", \"output\": " + name(s ? s->out : "") +
                  ", \"setting\": " + (s != nullptr && !s->setting.empty() ? s->setting : std::string("null")) +
                  ", \"skipped\": " + (g.skipped ? "true" : "false") +
                  ", \"frames\": " + std::to_string(g.frames) +
                  ", \"width\": " + std::to_string(g.width) +
                  ", \"height\": " + std::to_string(g.height) +
                  ", \"damaged_packets\": " + std::to_string(g.damaged_packets) +
                  ", \"frames_expected\": " + (g.frames_expected >= 0 ? std::to_string(g.frames_expected) : "null") +
                  ", \"ends_early\": " + (g.ends_early ? "true" : "false") +
                  ", \"bands\": " + std::to_string(g.bands) +
                  ", \"decoder_threads\": " + std::to_string(g.decoder_threads) + ", \"streams\": [";
  // The comma goes before each entry but the first, so an empty list comes out as [] and there is
  // no trailing comma, which JSON forbids.
  for (size_t i = 0; i < g.streams.size(); ++i)
    j += std::string(i ? ", " : "") + "{\"index\": " + std::to_string(g.streams[i].index) +
         ", \"type\": " + json_string(g.streams[i].type) + ", \"codec\": " + json_string(g.streams[i].codec) +
         ", \"fate\": " + json_string(g.streams[i].fate) + "}";
  j += "], \"notices\": [";
  for (size_t i = 0; i < g.notices.size(); ++i) j += std::string(i ? ", " : "") + json_string(g.notices[i]);
  // The stage and the error are given only for a status other than 0. Notes can be reported in a
  // successful run too, and the last of them must not appear as its error.
  j += "], \"stage\": " + (status != 0 && !g.failed_stage.empty() ? json_string(g.failed_stage) : std::string("null"));
  j += ", \"error\": " + (status != 0 ? json_string(g.last_message) : std::string("null"));
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  j += std::string(", \"seconds\": ") + seconds + "}\n";
  // One write with the newline already in the text, then a flush, so that a program reading
  // through a pipe has the complete line without waiting for the process to end.
  std::fputs(j.c_str(), stdout);
  std::fflush(stdout);
  });
}

// The setting an existing output was made with (its VORNEL_SETTING), empty when it has none or
// cannot be read.
std::string recorded_setting(const std::string& out) {
  AVFormatContext* ctx = nullptr;
  AVDictionary* options = nullptr;
  // The whitelist and the "file:" prefix below make FFmpeg treat the name as a local file. A name
  // with a colon in it would otherwise be taken as a protocol followed by an address.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const int ret = avformat_open_input(&ctx, ("file:" + out).c_str(), nullptr, &options);
  av_dict_free(&options);
  // avformat_open_input frees the context itself when it fails, so there is nothing to close here.
  // The empty result equals no setting text, so the caller makes the output again.
  if (ret < 0) return {};
  const AVDictionaryEntry* e = av_dict_get(ctx->metadata, kSettingKey, nullptr, 0);
  // Copied before the context is closed, because the entry belongs to the context's metadata and
  // is freed with it.
  std::string text = e != nullptr ? e->value : "";
  avformat_close_input(&ctx);
  return text;
}

// Runs the command in the order of what is cheap to refuse: the command line, then the files, then
// the module, then the changes, which need the module's description, and the video last. Except
// for --help, the ends go through finish, which prints the JSON line when one was asked for.
int cmd_run(const Args& args) {
  const auto started = std::chrono::steady_clock::now();
  // --json is honoured however the rest of the command line reads: an option's error gets its
  // line too.
  bool json = false;
  // The raw arguments are searched because the option parser may be what fails. The search stops
  // at "--", after which words are file names, so a file called --json does not switch the line
  // on.
  for (const std::string& a : args) {
    if (a == "--") break;
    json = json || a == "--json";
  }
  // What the summary can tell about the run grows with the reading: null at first, then the two
  // names, then the full settings. finish captures this pointer by reference and so uses the value
  // at the time it is called.
  const Settings* known = nullptr;
  auto finish = [&](int status) {
    if (json) print_summary(known, status, started);
    return status;
  };
  OptionSpec spec;
  spec.with_value = {"set",      "preset", "lowpass",  "module",        "size",        "rate",
                     "codec",    "crf",    "threads",  "codec-threads", "encoder-opt", "progress",
                     "loglevel", "start",  "duration", "alpha",         "max-damage", "input-colour",
                     "motion-guard"};
  spec.flags = {"force",      "lossless",        "overwrite", "no-overwrite", "no-audio",
                "cold-start", "no-seek-restart", "quiet",     "strict",       "json", "redo-stale",
                "keep-levels"};
  spec.short_flags = {{'y', "overwrite"}, {'n', "no-overwrite"}};
  for (const std::string& name : look_option_names()) spec.with_value.insert(name);
  const Result<Options> parsed = parse_options(args, spec);
  if (!parsed) {
    report().note(parsed.error() + " (vornel run --help lists the options)");
    return finish(kUsage);
  }
  const Options& o = *parsed;
  if (o.flag("help")) {
    std::fputs(run_help().c_str(), stdout);
    return 0;
  }
  if (o.positional.size() != 2) {
    report().note("usage: vornel run [options] IN OUT (vornel run --help lists the options)");
    return finish(kUsage);
  }
  // Holds just the names, so that an error in read_settings can still be reported with its input
  // and output.
  Settings named;
  named.in = o.positional[0];
  named.out = o.positional[1];
  known = &named;
  if (named.out == "-") json = false;  // standard output holds the frames (and --json is refused)
  Result<Settings> settings = read_settings(o);
  if (!settings) {
    report().note(settings.error());
    return finish(kUsage);
  }
  Settings& s = *settings;
  known = &s;
  // A sequence is a pattern such as frames/%04d.png, which names no existing file itself, so this
  // early check is left out for it and for standard input.
  if (!s.raw_in && !is_sequence(s.in)) {
    std::error_code ec;
    if (!fs::exists(s.in, ec)) {
      report().note("no such input file: " + s.in);
      return finish(kUsage);
    }
  }
  if (!s.progress_path.empty() && s.progress_path != "-")
    if (Status ok = check_side_file("--progress", s.progress_path, s); !ok) {
      report().note(ok.error());
      return finish(kUsage);
    }
  // A target that is written directly, as written_directly decides, does not count as an existing
  // output. It is therefore neither skipped under -n nor examined for a recorded setting.
  const bool out_exists = !s.raw_out && output_exists(s.out) && !written_directly(s.out);
  // Placed before the module is loaded and the input is probed, so that going again over a batch
  // that is mostly done costs little. With --redo-stale the answer needs the full setting, so that
  // case waits until the changes are known.
  if (s.no_overwrite && !s.redo_stale && out_exists) {
    // A batch that is submitted again goes on where it stopped: what is done stays done.
    report().set_quiet(o.flag("quiet"));
    report().with_summary([](Summary& g) { g.skipped = true; });
    report().notice(s.out + " exists; skipped (-n, --no-overwrite)");
    return finish(0);
  }
  if (!s.raw_out)
    if (Status ok = check_output(s.in, s.out, s.overwrite || (s.redo_stale && out_exists)); !ok) {
      report().note(ok.error());
      return finish(kUsage);
    }
  const Result<LoadedModule> loaded = load_module(o);
  if (!loaded) {
    report().note(loaded.error());
    return finish(kFailed);
  }
  report().set_quiet(o.flag("quiet"));
  // --set NAME=VALUE@SECONDSs: a change by time; the rest go through the common rules.
  Options by_frame = o;
  if (auto sets = by_frame.values.find("set"); sets != by_frame.values.end()) {
    std::vector<std::string> kept;
    for (const std::string& text : sets->second) {
      const size_t at = text.rfind('@');
      if (at == std::string::npos || text.size() < at + 3 || text.back() != 's') {
        kept.push_back(text);
        continue;
      }
      const std::string when = text.substr(at + 1, text.size() - at - 2);
      char* end = nullptr;
      const double seconds = std::strtod(when.c_str(), &end);
      // strtod stops at the first character it cannot use, so end must have reached the end of the
      // text, or 2.5x would pass as 2.5. It also reads inf and nan, which the finite test refuses.
      if (when.empty() || end != when.c_str() + when.size() || !std::isfinite(seconds) || seconds < 0) {
        report().note("\"" + text + "\": the time after @ must be seconds of 0 or more, as in @2.5s");
        return finish(kUsage);
      }
      Result<Change> c = parse_change(text.substr(0, at));
      if (!c) {
        report().note(c.error());
        return finish(kUsage);
      }
      c->seconds = seconds;
      if (vornel_look_control_find(c->id.c_str(), nullptr) == nullptr) {  // a look's: expand_looks checks it
        Result<std::string> warning = check_change(*c, loaded->description, o.flag("force"));
        if (!warning) {
          report().note(warning.error());
          return finish(kUsage);
        }
        if (!warning->empty() && !report().quiet()) report().note(*warning);
      }
      s.timed_changes.push_back(*c);
    }
    // Only the copy's list is shortened, so that collect_changes does not meet the changes by
    // time; o itself is const and keeps what was typed.
    sets->second = kept;
    // Sorted before the looks are expanded, because a look's control starts from what the changes
    // before it left, and that means before it in time, not on the command line.
    std::stable_sort(s.timed_changes.begin(), s.timed_changes.end(),
                     [](const Change& a, const Change& b) { return a.seconds < b.seconds; });
    const Result<std::vector<Change>> timed = expand_looks(s.timed_changes);
    if (!timed) {
      report().note(timed.error());
      return finish(kUsage);
    }
    s.timed_changes = *timed;
  }
  const Result<std::vector<Change>> changes = collect_changes(by_frame, loaded->description, report().quiet());
  if (!changes) {
    report().note(changes.error());
    return finish(kUsage);
  }
  s.changes = *changes;
  // The text can be made only now that both lists of changes are final, and it is needed from here
  // on: for the comparison below, the JSON line and the output's metadata.
  s.setting = setting_json(s);
  if (s.redo_stale && out_exists) {
    // Made with this setting: done. Made with another, or by no vornel run: made again.
    if (recorded_setting(s.out) == s.setting) {
      report().with_summary([](Summary& g) { g.skipped = true; });
      report().notice(s.out + " exists and was made with this setting; skipped (--redo-stale)");
      return finish(0);
    }
    report().notice(s.out + " was made with another setting; it is made again (--redo-stale)");
    // Set by hand because -y cannot be given together with --redo-stale. Without it, the commit at
    // the end of run would not be told that it may replace the old file.
    s.overwrite = true;
  }
  if (!report().quiet()) warn_about_setting(s.changes, s.timed_changes, s.keep_levels, *loaded);
  // This level belongs to the whole process, so it is set once here, before run starts the threads
  // that call FFmpeg.
  av_log_set_level(s.log_level);
  return finish(run(s, *loaded));
}

}  // namespace vornel::cli
