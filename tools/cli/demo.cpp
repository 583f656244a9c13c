// SPDX-License-Identifier: MIT
// vornel demo: a synthetic clip made in memory, run through several presets, as one contact
// sheet (rows: the input and each preset; columns: frames over time) and one MP4 per row.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "clip.h"
#include "commands.h"
#include "image.h"
#include "run.h"
#include "settings.h"
#include "vornel_params.h"
#include "vornel_host/instance.h"

namespace vornel::cli {
namespace {

// Filters one in-memory clip once per preset and keeps each result as a named row, with the
// untouched input as row 0. Only when all rows are complete does it draw the contact sheet and
// then encode the videos, both from the same rows. The first failure ends the command with status
// 1, so files written before it stay on disk.
constexpr int kW = vornel::clip::kBaseWidth, kH = vornel::clip::kBaseHeight, kFrames = vornel::clip::kFrames;
// Frame indices into each row's clip, so kFrames must exceed the largest, 70.
constexpr int kColumns[] = {10, 22, 34, 46, 58, 70};
// Each name must be known to find_preset, whose result is dereferenced directly; it also becomes
// the row's label and MP4 file name.
const char* const kRows[] = {"trails", "longtrails", "smooth", "echo", "motion", "lowpass"};

using Clip = std::vector<std::vector<uint32_t>>;

}  // namespace

int cmd_demo(const Args& args) {
  std::string dir = "out/demo";
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::printf(
        "vornel demo [--out DIR]\nRuns a built-in clip through six presets and writes DIR/contact-sheet.png and one MP4\n"
        "per row (default DIR: out/demo).\n");
    return 0;
  }
  // Only the two-argument form is taken: "--out=DIR" is a single argument and ends in the usage
  // message with status 2.
  if (args.size() == 2 && args[0] == "--out") {
    dir = args[1];
  } else if (!args.empty()) {
    std::fprintf(stderr, "usage: vornel demo [--out DIR]\n");
    return 2;
  }
  std::error_code ec;
  // Missing parent directories are made too, and a directory that already exists is no error.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "vornel: cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  const Result<LoadedModule> loaded = load_module_at(vornel::host::default_module_path());
  if (!loaded) {
    std::fprintf(stderr, "vornel: %s\n", loaded.error().c_str());
    return 1;
  }
  const LoadedModule& m = *loaded;
  std::printf("vornel demo: %s from %s\n", m.description.display_name.c_str(), m.module->path().c_str());

  const Clip input = vornel::clip::make_clip(kW, kH, kFrames);
  std::vector<std::pair<std::string, Clip>> rows = {{"input", input}};
  for (const char* name : kRows) {
    const VornelPreset& preset = *find_preset(name);
    // A new instance for each preset, so no frame history carries over from the row before.
    auto inst = vornel::host::HostInstance::create(m.module->api(), m.description);
    if (!inst) {
      std::fprintf(stderr, "vornel: %s\n", inst.error().c_str());
      return 1;
    }
    if (Status set = (*inst)->set_coefficients(preset.c); !set) {
      std::fprintf(stderr, "vornel: %s\n", set.error().c_str());
      return 1;
    }
    Clip out;
    for (const auto& f : input) {
      (*inst)->input_frame().assign(kW, kH, f);
      // The common start: the first frame fills the histories (a warm start).
      if (out.empty() && vornel_param_find(VORNEL_PARAM_WARM_START)->default_value != 0) {
        if (Status primed = (*inst)->prime(); !primed) {
          std::fprintf(stderr, "vornel: %s\n", primed.error().c_str());
          return 1;
        }
      }
      (*inst)->update();
      // Copied because the same instance produces the next frame.
      out.push_back((*inst)->output_frame().copy());
    }
    std::printf("  %-10s %s\n", name, preset.summary);
    rows.emplace_back(name, std::move(out));
  }

  // Each cell starts one gap in, and the last gap closes the right and bottom edges: column 5 ends
  // at 128 + 6 * (kW + 4), 4 pixels short of the sheet's width.
  const int label = 128, gap = 4, header = 40;
  const int ncols = static_cast<int>(std::size(kColumns));
  Image sheet(label + ncols * (kW + gap) + gap, header + static_cast<int>(rows.size()) * (kH + gap) + gap,
              Rgba{24, 24, 30, 255});
  const Rgba text{230, 230, 235, 255}, dim{150, 150, 165, 255};
  sheet.text(gap, 6, "vornel demo: rows are the input and each preset; columns are frames over time", text);
  for (int c = 0; c < ncols; ++c)
    sheet.text(label + c * (kW + gap) + gap, 24, "frame " + std::to_string(kColumns[c]), dim);
  for (size_t r = 0; r < rows.size(); ++r) {
    const int y = header + static_cast<int>(r) * (kH + gap) + gap;
    // At scale 2 the 7-pixel font is 14 high, so 7 less than the middle centres it. "longtrails"
    // takes 10 * 6 * 2 = 120 pixels, which fits the 128 of the label column.
    sheet.text(gap, y + kH / 2 - 7, rows[r].first, text, 2);
    for (int c = 0; c < ncols; ++c)
      sheet.blit_frame(label + c * (kW + gap) + gap, y, kW, kH, rows[r].second[static_cast<size_t>(kColumns[c])].data(),
                       kW, kH);
  }
  const std::string sheet_path = dir + "/contact-sheet.png";
  if (Status written = write_png(sheet_path, sheet); !written) {
    std::fprintf(stderr, "vornel: %s\n", written.error().c_str());
    return 1;
  }
  std::printf("contact sheet: %s (%dx%d)\n", sheet_path.c_str(), sheet.width, sheet.height);
  // Includes the input row, so input.mp4 is there to compare with.
  for (const auto& [name, clip] : rows) {
    const std::string mp4 = dir + "/" + name + ".mp4";
    if (Status written = write_video(mp4, kW, kH, 25, clip); !written) {
      std::fprintf(stderr, "vornel: %s\n", written.error().c_str());
      return 1;
    }
    std::printf("video: %s\n", mp4.c_str());
  }
  return 0;
}

}  // namespace vornel::cli
