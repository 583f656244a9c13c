// vornel: runs the vornel module over video, shows what its coefficients do, and describes it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "commands.h"
#include "studio.h"

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
}

namespace {

const char kUsage[] =
    "usage: vornel COMMAND [options]   (vornel COMMAND --help for its options)\n"
    "  describe [--module PATH] [--icon FILE.png]   the module's spec, inputs, outputs and icon\n"
    "  run [options] IN OUT                         filter a video, keeping every other stream\n"
    "      --preset NAME  --lowpass CUTOFF  --set NAME=VALUE[@FRAME]  --codec NAME  --crf N\n"
    "      --encoder-opt KEY=VALUE  --lossless  --no-audio  -y  --threads N  --size WxH  --rate FPS\n"
    "  presets                                      named coefficient sets\n"
    "  response [--set ...|--preset NAME|--lowpass CUTOFF] [--out FILE.png] [--steps N]\n"
    "                                               frequency and step response, poles\n"
    "  handoff [--preset NAME|--set ...] [--width W] [IN OUT]\n"
    "                                               the same setting as a command for each host\n"
    "  demo [--out DIR]                             a built-in clip through several presets\n"
    "  studio [--port N]                            the designer page, served on 127.0.0.1\n";

}  // namespace

// Runs the subcommand the arguments name; returns the exit status.
static int run(int argc, char** argv) {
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
  const std::string command = argv[1];
  const vornel::cli::Args args(argv + 2, argv + argc);
  if (command == "describe") return vornel::cli::cmd_describe(args);
  if (command == "run") return vornel::cli::cmd_run(args);
  if (command == "presets") return vornel::cli::cmd_presets(args);
  if (command == "response") return vornel::cli::cmd_response(args);
  if (command == "demo") return vornel::cli::cmd_demo(args);
  if (command == "studio") return vornel::cli::cmd_studio(args);
  if (command == "handoff") return vornel::cli::cmd_handoff(args);
  std::fprintf(stderr, "vornel: unknown command \"%s\"\n%s", command.c_str(), kUsage);
  return 2;
}

int main(int argc, char** argv) {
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
