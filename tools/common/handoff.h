// SPDX-License-Identifier: MIT
// The hand-off commands: one setting written for each host that runs the filter (the vornel
// command, ffmpeg with the frei0r plug-in, melt and an MLT project, GStreamer), from one
// template, so the designer page, the vornel command, the documentation and the tests give the same
// text for the same setting, and each of them gives the same frames.
#ifndef VORNEL_HANDOFF_H
#define VORNEL_HANDOFF_H

#include <string>
#include <vector>

#include "colour.h"
#include "vornel_looks.h"
#include "vornel_session.h"

namespace vornel::handoff {

// What the commands carry: the session's settings (coefficients, record, start, seek restart,
// alpha), and a freeze.
struct Setting {
  VornelSettings settings;
  // The frame from which record is off (a freeze), or -1. GStreamer's command line has no way
  // to change a property at a frame, so it gets no command for such a setting.
  long freeze_from = -1;
  Setting();
  bool filter_alpha() const { return settings.alpha == VORNEL_ALPHA_FILTER; }
};

// What the commands read and write.
struct Files {
  std::string in = "input.mp4";
  std::string out = "output.mp4";
  std::string project = "project.mlt";  // the MLT project the MLT command renders
  // The pixel format the encoders write (FFmpeg's name): the one vornel run chooses for the
  // input, where it was read; empty for yuv420p, what players expect.
  std::string pixel_format;
  // The YUV matrix and range the input is read with, and those the output is written and
  // tagged with, as vornel run does for it (FFmpeg's matrix names: "bt601", "bt709", ...), where
  // the input was read; empty matrices: the hosts' own choice.
  std::string in_matrix, out_matrix;
  bool in_full = false, out_full = false;
  std::string out_space_tag;  // FFmpeg's name of the output's colour space tag, empty for none
  // The reading asked for (--input-colour's value, "bt709,tv"), which the vornel command
  // carries; empty for none.
  std::string input_colour;
  // Output that keeps every RGB byte: FFV1 in RGB (raw RGBA frames from GStreamer), for
  // comparing hosts; otherwise each host's ordinary encoder.
  bool lossless = false;
  // The frame rate, where a command speaks of time (ffmpeg's freeze).
  int rate_num = 25, rate_den = 1;
};

// The input taken as YUV read with matrix m in the full or the limited range, as vornel run
// reads and writes such an input: every host reads it so and writes and tags the same.
void read_as(Files& f, colour::Matrix m, bool full);

struct Command {
  std::string host;  // "vornel", "ffmpeg", "melt", "mlt-xml" (the project), "melt-project", "gst"
  std::string text;
};

// A word for a POSIX shell: as it is when it holds nothing the shell reads, else in single
// quotes.
std::string shell_word(const std::string& word);

// A file's name as every host's command line takes it: a name that starts with '-' (which the
// hosts would read as an option) is given as ./NAME.
std::string file_name(const std::string& name);

// The setting text of the coefficients: the look they are where they are exactly one
// ("trail:3:1"), else all eight ("a0:0.25 a1:0 ... b3:0").
std::string setting_text(const VornelCoefficients& c);

// The vornel command's option of a look's control: --trail, --strength, --echo-delay (its id,
// '-' for '_'); the command's --set takes the id itself (--set trail=8@50).
std::string look_option(const VornelLookControl& c);

std::string vornel_run(const Setting& s, const Files& f);
std::string ffmpeg(const Setting& s, const Files& f);
std::string melt(const Setting& s, const Files& f);
// The MLT project (XML) that applies the filter to f.in, and the melt command that renders it.
std::string mlt_project(const Setting& s, const Files& f);
std::string melt_project(const Files& f);
std::string gst(const Setting& s, const Files& f);

// Every command above, in that order (no "gst" for a setting with a freeze).
std::vector<Command> commands(const Setting& s, const Files& f);

}  // namespace vornel::handoff

#endif
