// SPDX-License-Identifier: MIT
// vornel: runs the vornel module over video, shows what its coefficients do, and describes it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "commands.h"
#include "run/scheduler.h"
#include "studio.h"
#include "vornel_name.h"

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
}

namespace {

const char kUsage[] =
    "usage: vornel COMMAND [options]   (vornel COMMAND --help or vornel help COMMAND for its options)\n"
    VORNEL_TITLE ", as a temporal recursive filter over video frames\n"
    "  describe [--module PATH] [--icon FILE.png]   the module's spec, inputs, outputs and icon\n"
    "  run [options] IN OUT                         filter a video, keeping every other stream\n"
    "      --preset NAME  --lowpass CUTOFF  --set NAME=VALUE[@FRAME]  --codec NAME  --crf N\n"
    "      --encoder-opt KEY=VALUE  --lossless  --no-audio  -y  --threads N  --codec-threads N\n"
    "      --size WxH  --rate FPS\n"
    "  presets                                      named coefficient sets\n"
    "  response [--set ...|--preset NAME|--lowpass CUTOFF] [--out FILE.png] [--steps N]\n"
    "                                               frequency and step response, poles\n"
    "  handoff [--preset NAME|--set ...] [--width W] [IN OUT]\n"
    "                                               the same setting as a command for each host\n"
    "  demo [--out DIR]                             a built-in clip through several presets\n"
    "  studio [--port N] [--deadline SECONDS]       the designer page, served on 127.0.0.1\n";

}  // namespace

// The subcommands, in the order the usage lists them.
struct Command {
  const char* name;
  int (*run)(const vornel::cli::Args& args);
};
const Command kCommands[] = {
    {"describe", vornel::cli::cmd_describe}, {"run", vornel::cli::cmd_run},         {"presets", vornel::cli::cmd_presets},
    {"response", vornel::cli::cmd_response}, {"handoff", vornel::cli::cmd_handoff}, {"demo", vornel::cli::cmd_demo},
    {"studio", vornel::cli::cmd_studio},
};

const Command* find_command(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// Runs the subcommand the arguments name; returns the exit status. `vornel help CMD` is
// `vornel CMD --help`; `vornel --commands` lists the subcommands, one a line, for the man
// pages and the shell completion made from them.
static int run(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "help") == 0) {
    const Command* c = find_command(argv[2]);
    if (c == nullptr) {
      std::fprintf(stderr, "vornel: unknown command \"%s\"\n%s", argv[2], kUsage);
      return 2;
    }
    return c->run({"--help"});
  }
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
      std::strcmp(argv[1], "help") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "version") == 0) {
    std::printf("vornel %s (FFmpeg libraries: avformat %s, avcodec %s)\n", VORNEL_VERSION,
                AV_STRINGIFY(LIBAVFORMAT_VERSION), AV_STRINGIFY(LIBAVCODEC_VERSION));
    return 0;
  }
  if (std::strcmp(argv[1], "--commands") == 0) {
    for (const Command& c : kCommands) std::printf("%s\n", c.name);
    return 0;
  }
  const Command* c = find_command(argv[1]);
  if (c == nullptr) {
    std::fprintf(stderr, "vornel: unknown command \"%s\"\n%s", argv[1], kUsage);
    return 2;
  }
  return c->run(vornel::cli::Args(argv + 2, argv + argc));
}

int main(int argc, char** argv) {
  // vornel run's stop signals are its scheduler's from the start: one that comes before the run
  // catches them waits for it, rather than being lost to the line below (SIGPIPE) or ending the
  // run by its default action.
  if (argc > 1 && std::strcmp(argv[1], "run") == 0) vornel::cli::sched::hold_stop_signals();
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe shows as a failed write, reported as such
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vornel: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vornel: %s\n", e.what());
  }
  return 1;
}
