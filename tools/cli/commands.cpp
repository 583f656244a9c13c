// SPDX-License-Identifier: MIT
#include "commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "handoff.h"
#include "image.h"
#include "options.h"
#include "response.h"
#include "run/stages.h"
#include "settings.h"
#include "vornel_host/instance.h"
#include "vornel_looks.h"
#include "vornel_params.h"

namespace vornel::cli {
namespace {

using vornel::host::Module;
using vornel::host::ModuleDescription;

// Hands back the status it is given, so a caller can report and leave in one statement, as in
// `return fail(error, 2)`. The message goes to standard error and stays out of piped results.
int fail(const std::string& message, int status) {
  std::fprintf(stderr, "vornel: %s\n", message.c_str());
  return status;
}

// Help that was asked for counts as success, so it goes to standard output with status 0; a wrong
// command line goes through fail() with status 2 instead.
int help(const char* text) {
  std::fputs(text, stdout);
  return 0;
}

// A help with the looks' options in its synopsis (where it says @LOOKS@).
std::string with_looks(const char* text) {
  std::string s = text;
  const size_t at = s.find("@LOOKS@");
  // The 7 is the length of the marker "@LOOKS@" and has to change with it. Text without the marker
  // comes back unchanged, and only the first marker is replaced.
  if (at != std::string::npos) s.replace(at, 7, look_synopsis());
  return s;
}

const char kDescribeHelp[] =
    "vornel describe [--module PATH] [--icon FILE.png]\n"
    "Prints the module's spec, its inputs and outputs with their widgets, and its icon's size;\n"
    "--icon writes the icon, eight times enlarged, as a PNG.\n";
const char kPresetsHelp[] = "vornel presets\nLists the named coefficient sets with their coefficients.\n";
const char kResponseHelp[] =
    "vornel response [--set NAME=VALUE ...|--preset NAME|--lowpass CUTOFF] [--out FILE.png] [--steps N]\n"
    "                [--force] [--keep-levels] [--module PATH]\n"
    "                @LOOKS@\n"
    "Prints the frequency response, the poles and the step response (ideal, as the module\n"
    "computes it in 8 bits, and in the keep-levels form) of a coefficient setting; --out plots\n"
    "them as a PNG. The warnings are the module's, or with --keep-levels the keep-levels form's;\n"
    "where the module loses a steady level and the keep-levels form holds it, they say so.\n"
    "--force uses values outside the widgets' bounds; --module names the module to load.\n";

const char kHandoffHelp[] =
    "vornel handoff [--preset NAME|--lowpass CUTOFF|--set NAME=VALUE ...] [--cold-start] [--no-seek-restart]\n"
    "               [--keep-levels] [--motion-guard T]\n"
    "               [--rate FPS] [--lossless] [--input-colour MATRIX[,RANGE]] [--host NAME] [--force]\n"
    "               [--module PATH] [--width W] [IN [OUT]]\n"
    "               @LOOKS@\n"
    "Prints the commands that give the same setting in each host: vornel run, ffmpeg with the\n"
    "frei0r plug-in, melt, an MLT project and the melt command that renders it, gst-launch-1.0.\n"
    "IN and OUT default to input.mp4 and output.mp4; where IN exists it is read, and the\n"
    "encoders write the pixel format vornel run would write for it (yuv420p otherwise); no\n"
    "command holds a width (--width is taken and not needed). Every command reads IN with the\n"
    "YUV matrix and range vornel run reads it with and writes those it writes: IN's tags, where\n"
    "it has none bt601 below 720 lines and bt709 from 720 up, in the limited range;\n"
    "--input-colour reads it as vornel run's option of that name does (bt601, bt709 or bt2020,\n"
    "with ,tv or ,pc), and the vornel run command carries it;\n"
    "--set record=0@N freezes from frame N (not in gst-launch, which cannot); --lossless writes\n"
    "FFV1 in RGB (raw RGBA frames from GStreamer); --host prints one command alone; --rate is\n"
    "the frame rate ffmpeg's freeze is timed by (25 by default). --cold-start and --no-seek-restart\n"
    "give every command vornel run's start and seek policy of that name, --keep-levels\n"
    "(or --set keep_levels=1) its keep-levels form, and --motion-guard T (or --set\n"
    "motion_guard=T) its motion guard.\n";

}  // namespace

// An explicit --module wins over the host library's default path.
Result<LoadedModule> load_module(const Options& o) {
  return load_module_at(o.last("module") ? *o.last("module") : vornel::host::default_module_path());
}

// The changes a run or a response asks for: the preset or low-pass design first, then every
// --set in the order given; each checked against the module's inputs.
Result<std::vector<Change>> collect_changes(const Options& o, const ModuleDescription& d, bool quiet) {
  // The order of entries carries meaning: a command that applies the list front to back lets a
  // later entry override an earlier one with the same id. That is why the starting set goes in
  // first and the --set values after it.
  std::vector<Change> changes;
  // A look's options, at frame 0: one look's, with its other controls at their defaults.
  std::vector<Change> look_changes;
  // Points at the table entry of the look whose option was met first; comparing addresses is
  // enough to tell one look from another. It stays null when no look option was given.
  const VornelLook* chosen = nullptr;
  for (int i = 0; i < kVornelLookCount; ++i)
    for (int k = 0; k < kVornelLooks[i].control_count; ++k) {
      const VornelLookControl& control = kVornelLooks[i].controls[k];
      const std::string name = look_option(control);
      // look_option() returns the name with its leading "--", while parsed options are stored
      // without it. look_option_names() cuts the same two characters, so the parser and this
      // lookup agree on the key.
      const std::string* text = o.last(name.substr(2));
      if (text == nullptr) continue;
      // The infinite limits make this a check of the number's syntax alone; the name is passed so
      // the message can say which option was wrong.
      const Result<double> v = parse_number(*text, -HUGE_VAL, HUGE_VAL, name);
      if (!v) return Error{v.error()};
      // Several options of one look pass, since they share an address. The first one that belongs
      // to another look ends the command.
      if (chosen != nullptr && chosen != &kVornelLooks[i])
        return Error{"give one look's options, not both " + std::string(chosen->id) + " and " + kVornelLooks[i].id};
      chosen = &kVornelLooks[i];
      // Entries follow the order of the table, not of the command line, and all apply from frame
      // 0.
      look_changes.push_back({control.id, *v, 0});
    }
  // Each of the two replaces the whole list further down, so without this check the preset would
  // be dropped silently in favour of the low-pass design.
  if (o.last("preset") && o.last("lowpass")) return Error{"give either --preset or --lowpass, not both"};
  // A look's changes would be overwritten in the same way. `chosen` is set in the same step that
  // adds to look_changes, so it is not null when that list has entries.
  if (!look_changes.empty() && (o.last("preset") || o.last("lowpass")))
    return Error{"give either a look's options (--" + std::string(chosen->controls[0].id) + " ...) or " +
                 (o.last("preset") ? "--preset" : "--lowpass") + ", not both"};
  changes = look_changes;
  if (const std::string* name = o.last("preset")) {
    // An unknown name is answered with the full list of presets, joined as "a, b, c".
    const VornelPreset* p = find_preset(*name);
    if (p == nullptr) {
      std::string known;
      for (const VornelPreset& q : presets()) known += (known.empty() ? "" : ", ") + std::string(q.name);
      return Error{"unknown preset \"" + *name + "\" (the presets are " + known + ")"};
    }
    changes = coefficient_changes(p->c);
  }
  if (const std::string* cutoff = o.last("lowpass")) {
    char* end = nullptr;
    const double f = std::strtod(cutoff->c_str(), &end);
    VornelCoefficients c;
    // A trailing character, as in "0.25x", leaves `end` short of the terminator. An empty text
    // leaves it on the terminator, so it needs its own test. The range is written as a negated
    // "inside" test so that "nan", which strtod accepts, is refused too.
    if (cutoff->empty() || *end != '\0' || !(f > 0 && f < 1))
      return Error{"--lowpass takes a cut-off between 0 and 1 (a fraction of the Nyquist frequency), not \"" + *cutoff +
                   "\""};
    // A cut-off can lie within the range and still be too small for the design, so the result is
    // checked before any coefficient is used.
    if (!vornel_butterworth_lowpass(f, &c))
      return Error{"--lowpass: a cut-off of " + *cutoff + " is too small for the design (its coefficients are not finite)"};
    changes = coefficient_changes(c);
  }
  // Unlike the options read with last(), --set counts every time it is given, so the whole list of
  // its values is walked.
  auto sets = o.values.find("set");
  if (sets != o.values.end())
    for (const std::string& text : sets->second) {
      Result<Change> c = parse_change(text);
      if (!c) return Error{c.error()};
      changes.push_back(*c);
    }
  // Runs before the sort, so warnings appear in the order the values were given. The result has
  // three outcomes: an error stops the command, a non-empty text is a warning about a value that
  // is used anyway, and an empty text means there is nothing to say.
  for (const Change& c : changes) {
    if (vornel_look_control_find(c.id.c_str(), nullptr) != nullptr) continue;  // its bounds: expand_looks
    Result<std::string> warning = check_change(c, d, o.flags.count("force") > 0);
    if (!warning) return Error{warning.error()};
    if (!warning->empty() && !quiet) std::fprintf(stderr, "vornel: %s\n", warning->c_str());
  }
  // The sort has to be stable: frames 0 (preset), 10 and 0 (--set) become 0, 0, 10 with the preset
  // still ahead of the --set value. An unstable sort could swap the two and let the preset
  // override the explicit value.
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.frame < b.frame; });
  return expand_looks(changes);
}

// Commands that accept looks add these names to their option table before parsing, so the parser
// knows that each takes a value.
std::vector<std::string> look_option_names() {
  std::vector<std::string> names;
  for (int i = 0; i < kVornelLookCount; ++i)
    for (int k = 0; k < kVornelLooks[i].control_count; ++k) names.push_back(look_option(kVornelLooks[i].controls[k]).substr(2));
  return names;
}

// Loading and describing fail with different messages: the first adds how to name a module, the
// second puts the path in front. On success the result shares ownership of the module, which stays
// loaded while the result is held.
Result<LoadedModule> load_module_at(const std::string& path) {
  auto loaded = Module::load(path);
  if (!loaded) return Error{loaded.error() + " (give the module with --module PATH or VORNEL_MODULE)"};
  auto described = vornel::host::describe((*loaded)->api());
  if (!described) return Error{path + ": " + described.error()};
  return LoadedModule{*loaded, std::move(*described)};
}

int cmd_describe(const Args& args) {
  const Result<Options> parsed = parse_options(args, {{"module", "icon"}, {}, {}});
  if (!parsed) return fail(parsed.error(), 2);
  const Options& o = *parsed;
  // Answered before the module is loaded, so help works where no module can be found.
  if (o.flag("help")) return help(kDescribeHelp);
  if (!o.positional.empty()) return fail(std::string("usage: ") + kDescribeHelp, 2);
  const Result<LoadedModule> loaded = load_module(o);
  if (!loaded) return fail(loaded.error(), 1);
  const LoadedModule& m = *loaded;
  const ModuleDescription& d = m.description;
  std::printf("module %s: \"%s\" in group \"%s\"%s\n", d.name.c_str(), d.display_name.c_str(), d.group.c_str(),
              d.deterministic ? ", deterministic" : "");
  std::printf("from %s\n\ninputs:\n", m.module->path().c_str());
  std::printf("  %-3s %-7s %-8s %-20s %-8s %-16s %-12s %-5s %s\n", "#", "id", "name", "type", "default", "widget",
              "bounds", "step", "help");
  for (const auto& in : d.inputs) {
    // A setting the input does not have prints as "-", which keeps the columns filled.
    auto s = [&](const char* key) { return in.setting(key) ? *in.setting(key) : std::string("-"); };
    std::string bounds = "-";
    // A range needs both ends and prints as "0..1"; a switch needs both its values and prints as
    // "0|1". With only one of a pair present, the column stays "-".
    if (in.setting("lower_bound") && in.setting("higher_bound"))
      bounds = s("lower_bound") + ".." + s("higher_bound");
    else if (in.setting("false_value") && in.setting("true_value"))
      bounds = s("false_value") + "|" + s("true_value");
    std::printf("  %-3d %-7s %-8s %-20s %-8s %-16s %-12s %-5s %s\n", in.index, in.id.c_str(), in.display_name.c_str(),
                in.type.c_str(), in.default_value ? in.default_value->c_str() : "-", s("widget_type").c_str(),
                bounds.c_str(), s("step_size").c_str(), s("help").c_str());
  }
  std::printf("\noutputs:\n");
  for (const auto& out : d.outputs)
    std::printf("  %-3d %-7s %-8s %s\n", out.index, out.id.c_str(), out.display_name.c_str(), out.type.c_str());
  std::printf("\nicon: %dx%d, %d colours\n", d.icon.width, d.icon.height, d.icon.colours);
  if (const std::string* path = o.last("icon")) {
    const int scale = 8;
    Image img(d.icon.width * scale, d.icon.height * scale, Rgba{0, 0, 0, 0});
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) {
        // Integer division maps each 8 x 8 block of the picture to one icon pixel. For an icon 16
        // wide, x = 19 and y = 9 give column 2 of row 1, which is word 16 + 2 = 18.
        const uint32_t p = d.icon.argb[static_cast<size_t>(y / scale) * d.icon.width + x / scale];
        // The word holds alpha in its top byte, then red, green and blue, while Rgba wants alpha
        // last. 0x80FF4000 becomes r = 0xFF, g = 0x40, b = 0x00, a = 0x80; the casts drop the
        // higher bits.
        img.at(x, y) = {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p),
                        static_cast<uint8_t>(p >> 24)};
      }
    if (Status written = write_png(*path, img); !written) return fail(written.error(), 1);
    std::printf("icon written to %s (%dx%d)\n", path->c_str(), img.width, img.height);
  }
  return 0;
}

// Checks its arguments by hand, since help is the one option it has, and works without loading a
// module.
int cmd_presets(const Args& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return help(kPresetsHelp);
  if (!args.empty()) return fail(std::string("usage: ") + kPresetsHelp, 2);
  for (const VornelPreset& p : presets()) {
    std::printf("%-10s %s\n", p.name, p.summary);
    // Ten blanks match the padded name above, and each coefficient starts with its own space, so
    // the values line up under the summary.
    std::printf("          ");
    for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
      std::printf(" %s=%.6g", VORNEL_COEFFICIENT_NAMES[i], vornel_coefficient_get(&p.c, i));
    std::printf("\n");
  }
  return 0;
}

int cmd_response(const Args& args) {
  OptionSpec spec{{"set", "preset", "lowpass", "out", "module", "steps"}, {"force", "keep-levels"}, {}};
  // Has to come before parse_options, which reads the finished table.
  for (const std::string& name : look_option_names()) spec.with_value.insert(name);
  const Result<Options> parsed = parse_options(args, spec);
  if (!parsed) return fail(parsed.error(), 2);
  const Options& o = *parsed;
  if (o.flag("help")) return help(with_looks(kResponseHelp).c_str());
  if (!o.positional.empty()) return fail(std::string("usage: ") + kResponseHelp, 2);
  int steps = 24;
  if (const std::string* s = o.last("steps")) {
    // The upper limit also keeps the value within the range of int for the cast below.
    const Result<long> n = parse_whole(*s, 1, 10000, "--steps");
    if (!n) return fail(n.error(), 2);
    steps = static_cast<int>(*n);
  }
  const Result<LoadedModule> loaded = load_module(o);
  if (!loaded) return fail(loaded.error(), 1);
  const LoadedModule& m = *loaded;
  const Result<std::vector<Change>> changes = collect_changes(o, m.description);
  if (!changes) return fail(changes.error(), 2);
  // Starting from the defaults means a lone --set changes one coefficient and leaves the others at
  // their default values.
  VornelCoefficients c = vornel_params_default_coefficients();
  for (const Change& ch : *changes) {
    if (ch.frame != 0) return fail("response takes no @FRAME: the coefficients are fixed", 2);
    // The list is applied front to back, so the last value for a coefficient wins. An id that is
    // not a coefficient gives a negative index and leaves `c` as it was.
    if (const int i = vornel_coefficient_index(ch.id.c_str()); i >= 0) *vornel_coefficient_at(&c, i) = ch.value;
  }
  const Result<Response> analysed = analyse(c, m.module->api(), m.description, steps);
  if (!analysed) return fail(analysed.error(), 1);
  const Response& r = *analysed;
  // Printed before the plot is written, so the figures are there even when the PNG fails and the
  // status is 1.
  std::fputs(summary(r, o.flag("keep-levels")).c_str(), stdout);
  if (const std::string* path = o.last("out")) {
    if (Status written = write_png(*path, plot(r)); !written) return fail(written.error(), 1);
    std::printf("plot written to %s\n", path->c_str());
  }
  return 0;
}

}  // namespace vornel::cli

namespace vornel::cli {

namespace {

// What vornel run does with IN into OUT, by its plan for the input as probed (and read as
// `asked`): the pixel format it writes, the matrix and range it reads the input with, and
// those it writes and tags.
Status read_input(vornel::handoff::Files& files, const colour::Reading& asked) {
  const std::string& in = files.in;
  const std::string& out = files.out;
  const bool lossless = files.lossless;
  stage::Scheduler sched;
  Result<stage::Input> input = stage::open_input(in, -1, 0, true, sched);
  if (!input) return Error{input.error()};
  // Both are borrowed pointers; `input` owns the decoder and the container and has to outlive
  // their use.
  const AVCodecContext* d = input->decoder.get();
  AVFormatContext* f = input->format.get();
  plan::Request r;
  r.in = in;
  r.out = out;
  r.lossless = lossless;
  // A reference into the request, so the lines below fill r.video in place.
  plan::SourceVideo& v = r.video;
  v.width = d->width;
  v.height = d->height;
  v.format = d->pix_fmt;
  v.time_base = input->video->time_base;
  v.frame_rate = av_guess_frame_rate(f, input->video, nullptr);
  // FFmpeg answers 0/1 when it cannot tell the rate; 25 frames a second stands in for it.
  if (v.frame_rate.num <= 0) v.frame_rate = AVRational{25, 1};
  v.sample_aspect = av_guess_sample_aspect_ratio(f, input->video, nullptr);
  v.colour = media::Colour{d->colorspace, d->color_range, d->color_primaries, d->color_trc};
  // Has to come before the pixel format is looked up below: av_pix_fmt_desc_get returns null for
  // AV_PIX_FMT_NONE, and its result is dereferenced at once.
  if (v.width <= 0 || v.height <= 0 || v.format == AV_PIX_FMT_NONE)
    return Error{in + ": the video has no size or pixel format"};
  r.video_index = input->video->index;
  r.input_colour = asked;
  stage::Settings settings;
  settings.in = in;
  settings.out = out;
  // Built from the finished r.video, so it belongs after the fields above are filled.
  stage::EncoderOpener opener{settings, r.video};
  // Combines the stream's tags, the height and what the user asked for. By the rule in the help,
  // an untagged 576-line input reads as bt601 and an untagged 720-line one as bt709.
  const plan::Colour read = plan::reading_colour(v.format, v.colour, v.height, asked);
  // RGB has no YUV matrix to undo, so for such input in_matrix and in_full keep the values they
  // came with.
  if (!(av_pix_fmt_desc_get(v.format)->flags & AV_PIX_FMT_FLAG_RGB)) {
    files.in_matrix = plan::matrix_name(read.space);
    // AVCOL_RANGE_JPEG is FFmpeg's name for full range; any other value, unspecified included,
    // counts as limited.
    files.in_full = read.range == AVCOL_RANGE_JPEG;
  }
  // The output side is the plan's; where vornel run would not write OUT (a name that says no
  // container, such as raw frames from GStreamer), the encoders keep their defaults, and it is
  // said.
  const Result<plan::Plan> planned = plan::plan_run(r, plan::Probes{plan::muxer_writes_header, std::ref(opener)});
  // Not an error for the caller: the commands are still worth printing. The input fields set above
  // stay, and the output fields keep their defaults.
  if (!planned) {
    std::fprintf(stderr, "vornel: vornel run would not write %s (%s); the other commands write yuv420p\n", out.c_str(),
                 planned.error().c_str());
    return {};
  }
  files.pixel_format = plan::format_name(planned->pixel_format);
  // `asked` is left out here because it concerns how the input is read, not what is written.
  const plan::Colour written = plan::reading_colour(planned->pixel_format, planned->colour, planned->height);
  if (!(av_pix_fmt_desc_get(planned->pixel_format)->flags & AV_PIX_FMT_FLAG_RGB)) {
    files.out_matrix = plan::matrix_name(written.space);
    files.out_full = written.range == AVCOL_RANGE_JPEG;
    // The matrix above may be settled by the height alone; the tag is set only when the plan names
    // a colour space, so an untagged output stays untagged.
    if (planned->colour.space != AVCOL_SPC_UNSPECIFIED) files.out_space_tag = av_color_space_name(planned->colour.space);
  }
  return {};
}

}  // namespace

// Gathers two things, the filter's setting and the facts about the files, and handoff::commands()
// turns them into text. The module is loaded to check the values against its inputs.
int cmd_handoff(const Args& args) {
  OptionSpec spec{{"set", "preset", "lowpass", "module", "width", "host", "rate", "input-colour", "motion-guard"},
                  {"force", "cold-start", "no-seek-restart", "lossless", "keep-levels"},
                  {}};
  for (const std::string& name : look_option_names()) spec.with_value.insert(name);
  const Result<Options> parsed = parse_options(args, spec);
  if (!parsed) return fail(parsed.error(), 2);
  const Options& o = *parsed;
  if (o.flag("help")) return help(with_looks(kHandoffHelp).c_str());
  // With no names given, `files` keeps its own defaults for both.
  if (o.positional.size() > 2) return fail(std::string("usage: ") + kHandoffHelp, 2);
  const Result<LoadedModule> loaded = load_module(o);
  if (!loaded) return fail(loaded.error(), 1);
  const Result<std::vector<Change>> changes = collect_changes(o, loaded->description);
  if (!changes) return fail(changes.error(), 2);
  vornel::handoff::Setting setting;
  vornel::handoff::Files files;
  for (const Change& ch : *changes) {
    // The list is sorted by frame, so the state at frame 0 is known before any later change.
    // record=0@50 sets freeze_from to 50; after that a record=0@80 is refused because a freeze is
    // already set, and record=1@90 because it would end one.
    if (ch.id == VORNEL_PARAM_RECORD) {
      if (ch.frame == 0) setting.settings.record = vornel_switch_on(ch.value);
      else if (!vornel_switch_on(ch.value) && setting.freeze_from < 0) setting.freeze_from = ch.frame;
      else return fail("handoff takes one freeze (--set record=0@N) and no other change of record after frame 0", 2);
      continue;
    }
    if (ch.frame != 0) return fail("handoff takes no @FRAME for the coefficients: each host gets one setting", 2);
    // Coefficients are stored by index; an id that is not one of them goes by name to the other
    // settings.
    if (const int i = vornel_coefficient_index(ch.id.c_str()); i >= 0) *vornel_coefficient_at(&setting.settings.coefficients, i) = ch.value;
    else vornel_settings_set(&setting.settings, ch.id.c_str(), ch.value);  // a switch or level of the table
  }
  // Applied after the changes, so the flag wins over --set keep_levels=0; without the flag, the
  // --set value stands. --motion-guard below follows the same order.
  if (o.flag("keep-levels")) setting.settings.keep_levels = 1;
  if (const std::string* t = o.last("motion-guard")) {
    const Result<int> n = parse_motion_guard(*t);
    if (!n) return fail(n.error(), 2);
    setting.settings.motion_guard = *n;
  }
  // Assigned whether or not the flags were given, so these two settings depend on the flags alone,
  // whatever the changes above held.
  setting.settings.warm_start = !o.flag("cold-start");
  setting.settings.seek_restart = !o.flag("no-seek-restart");
  // This and the file names have to be set before read_input(), which copies them into its request
  // to the plan.
  files.lossless = o.flag("lossless");
  // --width was the picture's width, which ffmpeg's command once cropped back to; no command
  // holds a width now, so it is taken and said to be needless.
  if (o.last("width"))
    std::fprintf(stderr, "vornel: --width is not needed: every command keeps the size of the file it runs on\n");
  // A single name replaces IN and leaves OUT at its default.
  if (o.positional.size() >= 1) files.in = o.positional[0];
  if (o.positional.size() == 2) files.out = o.positional[1];
  colour::Reading asked;
  if (const std::string* c = o.last("input-colour")) {
    std::string error;
    if (!colour::parse_reading(*c, asked, error)) return fail(error, 2);
    files.input_colour = colour::reading_text(asked);
  }
  std::error_code missing;
  // The overload with an error code returns false instead of throwing when the path cannot be
  // checked, so such a path is treated as absent. A file that exists but cannot be read as video
  // ends the command with status 1.
  if (std::filesystem::exists(files.in, missing)) {
    if (const Status read = read_input(files, asked); !read) return fail(read.error(), 1);
  } else if (asked.given()) {
    // IN is not there to be read: taken as YUV, read and written as asked (the limited range
    // where no range was asked for).
    vornel::handoff::read_as(files, asked.matrix, asked.range == colour::Range::full);
  }
  // read_input() does not touch the rate, so it comes from this option or from the default in
  // `files`, even when IN was read.
  if (const std::string* r = o.last("rate")) {
    const Result<Rate> rate = parse_rate(*r);
    if (!rate) return fail(rate.error(), 2);
    files.rate_num = rate->num;
    files.rate_den = rate->den;
  }
  // Every command is built even when --host asks for one, because the error below lists the hosts
  // that have a command for this setting.
  const std::vector<vornel::handoff::Command> commands = vornel::handoff::commands(setting, files);
  if (const std::string* host = o.last("host")) {
    std::string known;
    for (const auto& c : commands) {
      // A single command is printed without its "# host" heading, so the output can be used as it
      // is.
      if (c.host == *host) {
        std::fputs(c.text.c_str(), stdout);
        // Adds the final newline only where the text lacks one.
        if (c.text.empty() || c.text.back() != '\n') std::fputc('\n', stdout);
        return 0;
      }
      known += (known.empty() ? "" : ", ") + c.host;
    }
    // Reached after the whole loop, so `known` holds every host by then.
    return fail("no command for host \"" + *host + "\" with this setting (the hosts are " + known + ")", 2);
  }
  for (const auto& c : commands) {
    // The text is first brought to exactly one added newline if it has none, and the last "\n"
    // then leaves a blank line between commands.
    std::printf("# %s\n%s%s\n", c.host.c_str(), c.text.c_str(), !c.text.empty() && c.text.back() == '\n' ? "" : "\n");
  }
  return 0;
}

}  // namespace vornel::cli
