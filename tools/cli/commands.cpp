#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "image.h"
#include "process.h"
#include "response.h"
#include "settings.h"
#include "vornel_host/instance.h"

namespace vornel::cli {
namespace {

using vornel::host::HostInstance;
using vornel::host::Module;
using vornel::host::ModuleDescription;

int fail(const std::string& message, int status) {
  std::fprintf(stderr, "vornel: %s\n", message.c_str());
  return status;
}

// --name VALUE, --name=VALUE and --flag; everything else is positional ("-" included).
struct Options {
  std::map<std::string, std::vector<std::string>> values;
  std::set<std::string> flags;
  std::vector<std::string> positional;
  const std::string* last(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() || it->second.empty() ? nullptr : &it->second.back();
  }
};

Result<Options> parse_options(const Args& args, const std::set<std::string>& with_value,
                              const std::set<std::string>& flags) {
  Options options;
  Options* o = &options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
      o->positional.push_back(a);
      continue;
    }
    const size_t eq = a.find('=');
    const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (with_value.count(name)) {
      if (eq != std::string::npos) {
        o->values[name].push_back(a.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        o->values[name].push_back(args[++i]);
      } else {
        return Error{"--" + name + " needs a value"};
      }
    } else if (flags.count(name) && eq == std::string::npos) {
      o->flags.insert(name);
    } else {
      return Error{"unknown option " + a};
    }
  }
  return options;
}

Result<LoadedModule> load_module(const Options& o) {
  return load_module_at(o.last("module") ? *o.last("module") : vornel::host::default_module_path());
}

// The changes a run or a response asks for: the preset or low-pass design first, then every
// --set in the order given; each checked against the module's inputs.
Result<std::vector<Change>> collect_changes(const Options& o, const ModuleDescription& d) {
  std::vector<Change> changes;
  if (o.last("preset") && o.last("lowpass")) return Error{"give either --preset or --lowpass, not both"};
  if (const std::string* name = o.last("preset")) {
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
    if (cutoff->empty() || *end != '\0' || !vornel_butterworth_lowpass(f, &c))
      return Error{"--lowpass takes a cut-off between 0 and 1 (a fraction of the Nyquist frequency), not \"" + *cutoff +
                   "\""};
    changes = coefficient_changes(c);
  }
  auto sets = o.values.find("set");
  if (sets != o.values.end())
    for (const std::string& text : sets->second) {
      Result<Change> c = parse_change(text);
      if (!c) return Error{c.error()};
      changes.push_back(*c);
    }
  for (const Change& c : changes) {
    Result<std::string> warning = check_change(c, d, o.flags.count("force") > 0);
    if (!warning) return Error{warning.error()};
    if (!warning->empty()) std::fprintf(stderr, "vornel: %s\n", warning->c_str());
  }
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.frame < b.frame; });
  return changes;
}

std::string ffmpeg_missing(const char* program) {
  return std::string(program) + " is not installed (Debian: apt-get install -y ffmpeg)";
}

// Files go to ffmpeg and ffprobe through the file protocol, so that no name can be taken for
// another protocol or an option.
std::string as_file(const std::string& path) { return "file:" + path; }

struct Probe {
  int width = 0, height = 0;
  std::string rate = "25";
  long frames = -1;
};

Result<Probe> probe(const std::string& path) {
  if (find_program("ffprobe").empty()) return Error{ffmpeg_missing("ffprobe")};
  Probe probed;
  Probe* p = &probed;
  int status = 0;
  const std::string out =
      capture_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=width,height,r_frame_rate,nb_frames", "-of", "default=noprint_wrappers=1", as_file(path)},
                     &status);
  if (status != 0) return Error{"cannot read " + path + " as video (ffprobe failed)"};
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      if (k == "width") p->width = std::atoi(v.c_str());
      if (k == "height") p->height = std::atoi(v.c_str());
      if (k == "r_frame_rate" && v != "0/0") p->rate = v;
      if (k == "nb_frames" && v != "N/A") p->frames = std::atol(v.c_str());
    }
    start = end + 1;
  }
  if (p->width <= 0 || p->height <= 0) return Error{path + " has no video stream"};
  return probed;
}

bool parse_size(const std::string& text, int* w, int* h) {
  const size_t x = text.find('x');
  if (x == std::string::npos) return false;
  char* end = nullptr;
  const long a = std::strtol(text.c_str(), &end, 10);
  if (end != text.c_str() + x) return false;
  const long b = std::strtol(text.c_str() + x + 1, &end, 10);
  if (*end != '\0' || a <= 0 || b <= 0 || a > 16384 || b > 16384) return false;
  *w = static_cast<int>(a);
  *h = static_cast<int>(b);
  return true;
}

void apply_changes(HostInstance& inst, const std::vector<Change>& changes, long frame, size_t* next) {
  while (*next < changes.size() && changes[*next].frame <= frame) {
    inst.set(changes[*next].id, changes[*next].value);
    ++*next;
  }
}

// The encoder's arguments for an output file.
std::vector<std::string> encoder_args(const std::string& path, int w, int h, const std::string& rate, bool lossless) {
  std::vector<std::string> a = {"ffmpeg",
                                "-nostdin",
                                "-v",
                                "error",
                                "-y",
                                "-f",
                                "rawvideo",
                                "-pix_fmt",
                                "bgr0",
                                "-s",
                                std::to_string(w) + "x" + std::to_string(h),
                                "-framerate",
                                rate,
                                "-i",
                                "-"};
  if (lossless) {
    a.insert(a.end(), {"-c:v", "ffv1", "-pix_fmt", "bgr0"});
  } else {
    a.insert(a.end(), {"-pix_fmt", w % 2 == 0 && h % 2 == 0 ? "yuv420p" : "yuv444p"});
  }
  a.push_back(as_file(path));
  return a;
}

}  // namespace

Result<LoadedModule> load_module_at(const std::string& path) {
  auto loaded = Module::load(path);
  if (!loaded) return Error{loaded.error() + " (give the module with --module PATH or VORNEL_MODULE)"};
  auto described = vornel::host::describe((*loaded)->api());
  if (!described) return Error{path + ": " + described.error()};
  return LoadedModule{*loaded, std::move(*described)};
}

int cmd_describe(const Args& args) {
  const Result<Options> parsed = parse_options(args, {"module", "icon"}, {});
  if (!parsed) return fail(parsed.error(), 2);
  const Options& o = *parsed;
  if (!o.positional.empty()) return fail("usage: vornel describe [--module PATH] [--icon FILE.png]", 2);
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
    auto s = [&](const char* key) { return in.setting(key) ? *in.setting(key) : std::string("-"); };
    std::string bounds = "-";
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
        const uint32_t p = d.icon.argb[static_cast<size_t>(y / scale) * d.icon.width + x / scale];
        img.at(x, y) = {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p),
                        static_cast<uint8_t>(p >> 24)};
      }
    if (Status written = write_png(*path, img); !written) return fail(written.error(), 1);
    std::printf("icon written to %s (%dx%d)\n", path->c_str(), img.width, img.height);
  }
  return 0;
}

int cmd_presets(const Args& args) {
  if (!args.empty()) return fail("usage: vornel presets", 2);
  for (const VornelPreset& p : presets()) {
    std::printf("%-10s %s\n", p.name, p.summary);
    std::printf("          ");
    for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
      std::printf(" %s=%.6g", VORNEL_COEFFICIENT_NAMES[i], vornel_coefficient_get(&p.c, i));
    std::printf("\n");
  }
  return 0;
}

int cmd_response(const Args& args) {
  const Result<Options> parsed = parse_options(args, {"set", "preset", "lowpass", "out", "module", "steps"}, {"force"});
  if (!parsed) return fail(parsed.error(), 2);
  const Options& o = *parsed;
  if (!o.positional.empty())
    return fail(
        "usage: vornel response [--set NAME=VALUE ...|--preset NAME|--lowpass CUTOFF] [--out FILE.png] "
        "[--steps N]",
        2);
  int steps = 24;
  if (const std::string* s = o.last("steps")) {
    steps = std::atoi(s->c_str());
    if (steps < 1 || steps > 10000) return fail("--steps takes a number from 1 to 10000", 2);
  }
  const Result<LoadedModule> loaded = load_module(o);
  if (!loaded) return fail(loaded.error(), 1);
  const LoadedModule& m = *loaded;
  const Result<std::vector<Change>> changes = collect_changes(o, m.description);
  if (!changes) return fail(changes.error(), 2);
  VornelCoefficients c = vornel_coefficients_default();
  for (const Change& ch : *changes) {
    if (ch.frame != 0) return fail("response takes no @FRAME: the coefficients are fixed", 2);
    if (const int i = vornel_coefficient_index(ch.id.c_str()); i >= 0) *vornel_coefficient_at(&c, i) = ch.value;
  }
  const Result<Response> analysed = analyse(c, m.module->api(), m.description, steps);
  if (!analysed) return fail(analysed.error(), 1);
  const Response& r = *analysed;
  std::fputs(summary(r).c_str(), stdout);
  if (const std::string* path = o.last("out")) {
    if (Status written = write_png(*path, plot(r)); !written) return fail(written.error(), 1);
    std::printf("plot written to %s\n", path->c_str());
  }
  return 0;
}

int cmd_run(const Args& args) {
  const Result<Options> parsed =
      parse_options(args, {"set", "preset", "lowpass", "module", "size", "rate"}, {"force", "lossless"});
  if (!parsed) return fail(parsed.error(), 2);
  const Options& o = *parsed;
  if (o.positional.size() != 2)
    return fail("usage: vornel run [options] IN OUT (- for raw bgr0 on stdin or stdout)", 2);
  const std::string in_path = o.positional[0], out_path = o.positional[1];
  int w = 0, h = 0;
  if (const std::string* size = o.last("size"))
    if (!parse_size(*size, &w, &h))
      return fail("--size takes WIDTHxHEIGHT, for example 1920x1080, not \"" + *size + "\"", 2);
  std::string rate = o.last("rate") ? *o.last("rate") : "25";

  const Result<LoadedModule> loaded = load_module(o);
  if (!loaded) return fail(loaded.error(), 1);
  const LoadedModule& m = *loaded;
  const Result<std::vector<Change>> collected = collect_changes(o, m.description);
  if (!collected) return fail(collected.error(), 2);
  const std::vector<Change>& changes = *collected;

  long total = -1;
  if (in_path == "-") {
    if (w == 0) return fail("reading raw frames from standard input needs --size WIDTHxHEIGHT", 2);
  } else {
    if (!std::filesystem::exists(in_path)) return fail("no such input file: " + in_path, 2);
    std::error_code same_ec;
    if (out_path != "-" && std::filesystem::equivalent(in_path, out_path, same_ec))
      return fail(out_path + " is the input file itself; writing it would destroy the input", 2);
    const Result<Probe> probed = probe(in_path);
    if (!probed) return fail(probed.error(), 1);
    const Probe& p = *probed;
    if (w != 0 && (w != p.width || h != p.height))
      return fail("--size " + std::to_string(w) + "x" + std::to_string(h) + " does not match " + in_path + " (" +
                      std::to_string(p.width) + "x" + std::to_string(p.height) + ")",
                  2);
    w = p.width;
    h = p.height;
    total = p.frames;
    if (!o.last("rate")) rate = p.rate;
  }
  if (out_path != "-" && find_program("ffmpeg").empty()) return fail(ffmpeg_missing("ffmpeg"), 1);

  std::unique_ptr<Child> decoder, encoder;
  int source = STDIN_FILENO, sink = STDOUT_FILENO;
  if (in_path != "-") {
    if (find_program("ffmpeg").empty()) return fail(ffmpeg_missing("ffmpeg"), 1);
    decoder =
        std::make_unique<Child>(std::vector<std::string>{"ffmpeg", "-nostdin", "-v", "error", "-i", as_file(in_path),
                                                         "-map", "0:v:0", "-f", "rawvideo", "-pix_fmt", "bgr0", "-"},
                                Child::Pipe::kFromChild);
    if (!decoder->running()) return fail(decoder->error(), 1);
    source = decoder->fd();
  }
  if (out_path != "-") {
    encoder = std::make_unique<Child>(encoder_args(out_path, w, h, rate, o.flags.count("lossless") > 0),
                                      Child::Pipe::kToChild);
    if (!encoder->running()) return fail(encoder->error(), 1);
    sink = encoder->fd();
  }

  auto created = HostInstance::create(m.module->api(), m.description);
  if (!created) return fail(created.error(), 1);
  HostInstance& inst = **created;
  inst.input_frame().reset(w, h);
  const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
  const bool progress = isatty(STDERR_FILENO) && out_path != "-";
  const auto start = std::chrono::steady_clock::now();
  auto last_report = start;
  size_t next_change = 0;
  long frame = 0;
  int status = 0;
  for (;; ++frame) {
    const size_t got = read_full(source, inst.input_frame().pixels().data(), bytes);
    if (got == 0) break;
    if (got < bytes) {
      std::fprintf(stderr,
                   "vornel: the input ends inside frame %ld (%zu of %zu bytes); that partial frame was not filtered\n",
                   frame, got, bytes);
      status = 1;
      break;
    }
    apply_changes(inst, changes, frame, &next_change);
    inst.update();
    if (!write_full(sink, inst.output_frame().pixels().data(), bytes)) {
      std::fprintf(stderr, "vornel: the output was closed after %ld frames\n", frame);
      status = 1;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (progress && now - last_report > std::chrono::milliseconds(250)) {
      last_report = now;
      const double s = std::chrono::duration<double>(now - start).count();
      const double fps = (frame + 1) / s;
      if (total > 0)
        std::fprintf(stderr, "\rframe %ld/%ld  %.1f fps  ETA %.0fs ", frame + 1, total, fps, (total - frame - 1) / fps);
      else
        std::fprintf(stderr, "\rframe %ld  %.1f fps ", frame + 1, fps);
    }
  }
  if (progress) std::fprintf(stderr, "\n");
  if (decoder && decoder->wait() != 0 && status == 0) {
    std::fprintf(stderr, "vornel: ffmpeg could not decode %s\n", in_path.c_str());
    status = 1;
  }
  if (encoder && encoder->wait() != 0 && status == 0) {
    std::fprintf(stderr, "vornel: ffmpeg could not write %s\n", out_path.c_str());
    status = 1;
  }
  if (status == 0 && out_path != "-")
    std::fprintf(stderr, "vornel: %ld frames of %dx%d written to %s\n", frame, w, h, out_path.c_str());
  return status;
}

}  // namespace vornel::cli
