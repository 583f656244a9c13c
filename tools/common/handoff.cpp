// SPDX-License-Identifier: MIT
#include "handoff.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vornel_params.h"
#include "vornel_looks.h"

namespace vornel::handoff {

namespace {

// Writes one setting out as equivalent commands for several video tools. commands calls one
// builder per tool; each takes the same Setting and Files and returns finished text. The builders
// share the helpers here: plugin_values lays the values out by index for ffmpeg, mlt_properties
// serves both the melt command and the MLT project, and file names pass through shell_word or
// xml_escaped. The exact coefficients travel to the plug-in as the text from setting_text, while
// vornel_run names each one.
const char* const kPlugin = "quivelle";

std::string shortest(double v) {
  char text[40];
  return vornel_shortest(v, text, sizeof text) ? std::string(text) : std::string("0");
}

// There is no null check, so id must be one the parameter table holds.
const VornelParam& param(const char* id) { return *vornel_param_find(id); }

std::string alpha_word(bool filter) {
  char word[16];
  const VornelParam& p = param(VORNEL_PARAM_ALPHA);
  // The result may point into word, so it is copied into the returned string before word goes
  // away.
  const char* w = vornel_param_choice_word(&p, filter ? 1 : 0, word, sizeof word);
  return w ? w : "";
}

// A frei0r parameter's name as GStreamer's frei0r elements make a property of it: lower case,
// anything but letters, digits, '-' and '+' turned into '-'.
std::string gst_property(const char* name) {
  // For example, "Cut Off (x)" becomes "cut-off--x-": each replaced character gives its own dash.
  std::string s(name);
  for (char& ch : s) {
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '+') ch = '-';
  }
  return s;
}

// The plug-in's first index after the looks': the table's parameters that came after them.
const int kAfterLooks = VORNEL_PLUGIN_LOOK_INDEX + VORNEL_PLUGIN_LOOK_PARAM_COUNT;

// Whether a parameter after the looks' is at its default in the setting: then no command
// needs to give it, and the commands stay as they were before it came.
bool at_default(const Setting& s, const VornelParam& p) {
  return vornel_settings_get(&s.settings, p.id) == p.default_value;
}

// The highest plug-in index after the looks' whose parameter is not at its default, or -1.
int last_set_after_looks(const Setting& s) {
  int last = -1;
  for (int i = 0; i < kVornelParamCount; ++i) {
    const VornelParam& p = kVornelParams[i];
    if (p.plugin_index >= kAfterLooks && !at_default(s, p) && p.plugin_index > last) last = p.plugin_index;
  }
  return last;
}

// A level's value as the plug-in's 0..1 double.
std::string level_unit(const Setting& s, const VornelParam& p) {
  return shortest(vornel_param_to_unit(&p, vornel_settings_get(&s.settings, p.id)));
}

// The plug-in's values by index, up to its last switch: what ffmpeg's filter_params lists.
// Each coefficient is given twice: roughly in the 0..1 double, which a reader can follow, and
// exactly in the setting text, which comes after the doubles and so stands. The parameters
// whose index comes after the real-unit doubles (keep levels, the motion guard) are listed up
// to the last that is not at its default, and the real-unit doubles before them then give each
// coefficient exactly once more.
std::vector<std::string> plugin_values(const Setting& s, bool record, const std::string& text) {
  std::vector<std::string> v(VORNEL_PLUGIN_SETTING_INDEX + 1);
  v[VORNEL_PLUGIN_SETTING_INDEX] = text;
  const int last = last_set_after_looks(s);
  for (int i = 0; i < kVornelParamCount; ++i) {
    const VornelParam& p = kVornelParams[i];
    if (p.plugin_index >= kAfterLooks && p.plugin_index > last) continue;
    if (p.plugin_index >= static_cast<int>(v.size())) v.resize(static_cast<size_t>(p.plugin_index) + 1);
    std::string& slot = v[static_cast<size_t>(p.plugin_index)];
    if (p.kind == VORNEL_PARAM_NUMBER) {
      char rough[40];
      std::snprintf(rough, sizeof rough, "%.9g",
                    vornel_param_to_unit(&p, vornel_coefficient_get(&s.settings.coefficients, vornel_coefficient_index(p.id))));
      slot = shortest(std::strtod(rough, nullptr));
    } else if (p.kind == VORNEL_PARAM_SWITCH) {
      const bool on = std::strcmp(p.id, VORNEL_PARAM_RECORD) == 0 ? record : vornel_settings_get(&s.settings, p.id) != 0;
      slot.assign(1, on ? 'y' : 'n');
    } else if (p.kind == VORNEL_PARAM_LEVEL) {
      slot = level_unit(s, p);
    } else {
      slot = alpha_word(s.filter_alpha());
    }
  }
  for (int i = 0; i < kVornelParamCount; ++i) {
    const VornelParam& p = kVornelParams[i];
    if (p.plugin_real_index >= 0 && p.plugin_real_index < static_cast<int>(v.size()))
      v[static_cast<size_t>(p.plugin_real_index)] =
          shortest(vornel_coefficient_get(&s.settings.coefficients, vornel_coefficient_index(p.id)));
  }
  // The looks' parameters before it: no look (the coefficients as given), the controls at their defaults.
  for (size_t i = VORNEL_PLUGIN_LOOK_INDEX; i < v.size(); ++i) {
    if (i == VORNEL_PLUGIN_LOOK_INDEX) v[i] = VORNEL_LOOK_NONE;
    if (const VornelLookControl* k = vornel_look_control_at_plugin(static_cast<int>(i), nullptr))
      v[i] = shortest(vornel_look_to_unit(k, k->default_value));
  }
  return v;
}

// GStreamer's name of an encoder's pixel format (FFmpeg's name; empty for yuv420p): the
// formats x264enc takes. Any other is written as I420, what players expect.
std::string gst_format(const std::string& pixel_format) {
  static const struct {
    const char *ffmpeg, *gst;
  } kFormats[] = {{"yuv420p", "I420"},         {"yuv422p", "Y42B"},          {"yuv444p", "Y444"},
                  {"nv12", "NV12"},            {"yuv420p10le", "I420_10LE"}, {"yuv422p10le", "I422_10LE"},
                  {"yuv444p10le", "Y444_10LE"}};
  for (const auto& f : kFormats)
    if (pixel_format == f.ffmpeg) return f.gst;
  return "I420";
}

// GStreamer's colorimetry for a matrix (FFmpeg's name) and range: "range:matrix:0:0", with
// the transfer and primaries left unknown, so that videoconvert changes only what they say.
std::string gst_colorimetry(const std::string& matrix, bool full) {
  static const struct {
    const char* ffmpeg;
    int gst;
  } kMatrices[] = {{"fcc", 2}, {"bt709", 3}, {"bt601", 4}, {"smpte240m", 5}, {"bt2020", 6}};
  for (const auto& m : kMatrices)
    if (matrix == m.ffmpeg) return std::string(full ? "1:" : "2:") + std::to_string(m.gst) + ":0:0";
  return "";
}

std::string index_of(const char* id) { return std::to_string(param(id).plugin_index); }

}  // namespace

Setting::Setting() { vornel_settings_default(&settings); }

std::string shell_word(const std::string& word) {
  bool plain = !word.empty();
  for (char ch : word)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && std::string("_-./:=@%+,").find(ch) == std::string::npos)
      plain = false;
  if (plain) return word;
  std::string q = "'";
  // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
  // added, and the quoting opened again: it's becomes 'it'\''s'. An empty word becomes '' and so
  // still counts as an argument.
  for (char ch : word) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

void read_as(Files& f, colour::Matrix m, bool full) {
  f.in_matrix = f.out_matrix = colour::matrix_name(m);
  f.in_full = f.out_full = full;
  f.out_space_tag = colour::space_tag(m);
}

std::string file_name(const std::string& name) { return !name.empty() && name[0] == '-' ? "./" + name : name; }

std::string setting_text(const VornelCoefficients& c) {
  char text[400];
  if (vornel_setting_format_look(&c, text, sizeof text)) return text;
  return vornel_setting_format(&c, text, sizeof text) ? std::string(text) : std::string();
}

std::string look_option(const VornelLookControl& c) {
  std::string name = c.id;
  for (char& ch : name)
    if (ch == '_') ch = '-';
  return name.insert(0, "--");
}

std::string vornel_run(const Setting& s, const Files& f) {
  std::string cmd = "vornel run";
  char look[200];
  if (vornel_setting_format_look(&s.settings.coefficients, look, sizeof look)) {
    // The look's options, each value as the look's text writes it (LOOK:V1[:V2]).
    const std::string text = look;
    const VornelLook* l = vornel_look_find(text.substr(0, text.find(':')).c_str());
    size_t at = text.find(':');
    for (int k = 0; l != nullptr && k < l->control_count && at != std::string::npos; ++k) {
      const size_t next = text.find(':', at + 1);
      const std::string value = text.substr(at + 1, next == std::string::npos ? next : next - at - 1);
      cmd += ' ';
      cmd += look_option(l->controls[k]);
      cmd += ' ';
      cmd += value;
      at = next;
    }
  } else {
    for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
      cmd += std::string(" --set ") + VORNEL_COEFFICIENT_NAMES[i] + "=" +
             shortest(vornel_coefficient_get(&s.settings.coefficients, i));
  }
  if (!s.settings.record) cmd += " --set record=0";
  if (s.freeze_from >= 0) cmd += " --set record=0@" + std::to_string(s.freeze_from);
  if (!s.settings.warm_start) cmd += " --cold-start";
  if (!s.settings.seek_restart) cmd += " --no-seek-restart";
  if (s.settings.keep_levels) cmd += " --keep-levels";
  if (s.settings.motion_guard != 0) cmd += " --motion-guard " + std::to_string(s.settings.motion_guard);
  if (s.filter_alpha()) cmd += " --alpha filter";
  if (f.lossless) cmd += " --lossless";
  if (!f.input_colour.empty()) cmd += " --input-colour " + shell_word(f.input_colour);
  return cmd + " " + shell_word(file_name(f.in)) + " " + shell_word(file_name(f.out));
}

std::string ffmpeg(const Setting& s, const Files& f) {
  // In a filtergraph, ':' separates a filter's options: the setting text's marks are escaped
  // for the graph and for the option ("\\:"), inside the shell's single quotes.
  std::string text;
  for (char ch : setting_text(s.settings.coefficients)) text += ch == ':' ? std::string("\\\\:") : std::string(1, ch);
  auto params = [&](bool record) {
    std::string joined;
    const std::vector<std::string> v = plugin_values(s, record, text);
    for (size_t i = 0; i < v.size(); ++i) joined += (i ? "|" : "") + v[i];
    return joined;
  };
  std::string graph;
  if (s.freeze_from >= 0) {
    // Record goes off at the freeze frame's time: sendcmd gives the plug-in its values again up
    // to the record switch (ffmpeg sets them from index 0 on and stops where the list ends), and
    // only the changed switch takes effect.
    const std::vector<std::string> v = plugin_values(s, false, text);
    std::string upto;
    for (int i = 0; i <= param(VORNEL_PARAM_RECORD).plugin_index; ++i) upto += (i ? "|" : "") + v[static_cast<size_t>(i)];
    char at[64];
    std::snprintf(at, sizeof at, "%.9g", static_cast<double>(s.freeze_from) * f.rate_den / f.rate_num);
    graph += std::string("sendcmd=c=") + at + " frei0r@vornel filter_params " + upto + ",";
  }
  // ffmpeg hands the plug-in frames whose rows are padded unless the width is a multiple of
  // 16, so the filtered branch is padded to one; laid over the unfiltered frame at 0,0 it is
  // cut back to the input's own size, whatever that is. Its alpha is made opaque first, so that
  // the overlay copies the filtered colours exactly (the output keeps no alpha).
  // The matrix and range are said on both sides of the filter, so that ffmpeg reads and writes
  // the colours as vornel run does (its conversions otherwise take BT.601 whatever the tags).
  const std::string read = f.in_matrix.empty() ? std::string()
                                               : "scale=in_color_matrix=" + f.in_matrix +
                                                     ":in_range=" + (f.in_full ? "full" : "limited") + ",";
  const std::string write = f.out_matrix.empty() || f.lossless
                                ? std::string()
                                : ",scale=out_color_matrix=" + f.out_matrix + ":out_range=" + (f.out_full ? "full" : "limited");
  graph += "split[frame][in];[in]" + read + "format=rgba,pad=ceil(iw/16)*16:ih,frei0r" +
           std::string(s.freeze_from >= 0 ? "@vornel" : "") + "=filter_name=" + kPlugin +
           ":filter_params=" + params(s.settings.record) + ",lutrgb=a=255[filtered];[frame][filtered]overlay=format=rgb" +
           write;
  std::string cmd = "ffmpeg -i " + shell_word(file_name(f.in)) + " -vf '" + graph + "'";
  cmd += f.lossless ? " -c:v ffv1 -pix_fmt bgr0" : " -pix_fmt " + (f.pixel_format.empty() ? std::string("yuv420p") : f.pixel_format);
  if (!f.lossless && !f.out_matrix.empty()) {
    if (!f.out_space_tag.empty()) cmd += " -colorspace " + f.out_space_tag;
    cmd += std::string(" -color_range ") + (f.out_full ? "pc" : "tv");
  }
  return cmd + " " + shell_word(file_name(f.out));
}

namespace {

// The plug-in's properties as MLT takes them, by index: record (keyframed where it freezes),
// the setting text, the seek and start policy, the alpha, and one slice.
std::vector<std::pair<std::string, std::string>> mlt_properties(const Setting& s) {
  std::string record = s.settings.record ? "1" : "0";
  if (s.freeze_from >= 0 && s.settings.record) record = "0|=1;" + std::to_string(s.freeze_from) + "|=0";
  std::vector<std::pair<std::string, std::string>> v = {
      {index_of(VORNEL_PARAM_RECORD), record},
      {std::to_string(VORNEL_PLUGIN_SETTING_INDEX), setting_text(s.settings.coefficients)},
      {index_of(VORNEL_PARAM_SEEK_RESTART), s.settings.seek_restart ? "1" : "0"},
      {index_of(VORNEL_PARAM_WARM_START), s.settings.warm_start ? "1" : "0"},
      {index_of(VORNEL_PARAM_ALPHA), alpha_word(s.filter_alpha())}};
  for (int i = 0; i < kVornelParamCount; ++i) {  // keep levels, the motion guard: where they are not at their defaults
    const VornelParam& p = kVornelParams[i];
    if (p.plugin_index < kAfterLooks || at_default(s, p)) continue;
    v.push_back({std::to_string(p.plugin_index),
                 p.kind == VORNEL_PARAM_LEVEL ? level_unit(s, p) : vornel_settings_get(&s.settings, p.id) != 0 ? "1" : "0"});
  }
  v.push_back({"threads", "1"});
  return v;
}

// MLT's number of a matrix (FFmpeg's name): MLT names 601, 709 and 240 only, and leaves the
// others to itself; "" for those.
std::string mlt_matrix(const std::string& matrix) {
  static const struct {
    const char *ffmpeg, *mlt;
  } kMatrices[] = {{"bt601", "601"}, {"bt709", "709"}, {"smpte240m", "240"}};
  for (const auto& m : kMatrices)
    if (matrix == m.ffmpeg) return m.mlt;
  return "";
}

// MLT's producer properties that make it read the input's matrix and range as vornel run does
// (MLT otherwise takes BT.709 for an untagged input of more than 750000 pixels).
std::vector<std::pair<std::string, std::string>> mlt_colour(const Files& f) {
  const std::string m = mlt_matrix(f.in_matrix);
  if (m.empty()) return {};
  return {{"force_colorspace", m}, {"force_full_range", f.in_full ? "1" : "0"}};
}

std::string mlt_reading(const Files& f) {
  std::string words;
  for (const auto& [name, value] : mlt_colour(f)) words += " " + name + "=" + value;
  return words;
}

std::string melt_consumer(const Files& f) {
  std::string c = " -consumer " + shell_word("avformat:" + file_name(f.out)) + " real_time=-1";
  // The pixel format vornel run writes, where the input was read: MLT's own choice, yuv420p,
  // ends melt at an odd size and drops 10 bits and 4:4:4.
  if (f.lossless) return c + " vcodec=ffv1 pix_fmt=bgra";
  if (!f.pixel_format.empty()) c += " pix_fmt=" + f.pixel_format;
  // The consumer converts the filter's RGBA frames to the encoder's format at once: by default
  // it goes through packed 4:2:2 first, which loses a 4:4:4 input's chroma and garbles any odd
  // width. It writes the matrix the producer was read with (the automatic profile's), and the
  // range it is given, which is vornel run's (it otherwise writes the limited range whatever
  // the input's). Its own colorspace property is not given: with it, MLT 7.12's consumer
  // garbled every picture here (4 dB against vornel run).
  c += " mlt_image_format=rgba";
  if (!mlt_matrix(f.out_matrix).empty()) c += std::string(" color_range=") + (f.out_full ? "pc" : "tv");
  return c;
}

std::string xml_escaped(const std::string& text) {
  std::string e;
  for (char ch : text) {
    switch (ch) {
      case '&': e += "&amp;"; break;
      case '<': e += "&lt;"; break;
      case '>': e += "&gt;"; break;
      case '"': e += "&quot;"; break;
      default: e += ch;
    }
  }
  return e;
}

}  // namespace

std::string melt(const Setting& s, const Files& f) {
  std::string cmd = "melt " + shell_word(file_name(f.in)) + mlt_reading(f) + " -filter frei0r." + kPlugin;
  for (const auto& [name, value] : mlt_properties(s)) {
    cmd += ' ';
    cmd += shell_word(name + "=" + value);
  }
  return cmd + melt_consumer(f);
}

std::string mlt_project(const Setting& s, const Files& f) {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<mlt>\n  <producer id=\"clip\">\n";
  x += "    <property name=\"resource\">" + xml_escaped(f.in) + "</property>\n";
  for (const auto& [name, value] : mlt_colour(f))
    x += "    <property name=\"" + name + "\">" + value + "</property>\n";
  x += "    <filter mlt_service=\"frei0r." + std::string(kPlugin) + "\">\n";
  for (const auto& [name, value] : mlt_properties(s))
    x += "      <property name=\"" + name + "\">" + xml_escaped(value) + "</property>\n";
  x += "    </filter>\n  </producer>\n</mlt>\n";
  return x;
}

std::string melt_project(const Files& f) { return "melt " + shell_word(file_name(f.project)) + melt_consumer(f); }

std::string gst(const Setting& s, const Files& f) {
  auto property = [](const char* name, const std::string& value) { return shell_word(gst_property(name) + "=" + value); };
  // The decoded frames are given the matrix and range vornel run reads them with, and the
  // encoder's frames those it writes, so that videoconvert converts as vornel run does (it
  // otherwise takes BT.709 for an untagged input from 720 lines up).
  const std::string read = gst_colorimetry(f.in_matrix, f.in_full);
  const std::string write = f.lossless ? std::string() : gst_colorimetry(f.out_matrix, f.out_full);
  std::vector<std::string> words = {"gst-launch-1.0", "-q", "filesrc", "location=" + shell_word(file_name(f.in)), "!", "decodebin"};
  if (!read.empty()) words.insert(words.end(), {"!", "capssetter", "caps=video/x-raw,colorimetry=" + read});
  words.insert(words.end(), {"!", "videoconvert", "!", "video/x-raw,format=RGBA", "!",
                             std::string("frei0r-filter-") + kPlugin,
                             property(param(VORNEL_PARAM_RECORD).plugin_name, s.settings.record ? "true" : "false"),
                             property(VORNEL_PLUGIN_SETTING_NAME, setting_text(s.settings.coefficients)),
                             property(param(VORNEL_PARAM_SEEK_RESTART).plugin_name, s.settings.seek_restart ? "true" : "false"),
                             property(param(VORNEL_PARAM_WARM_START).plugin_name, s.settings.warm_start ? "true" : "false"),
                             property(param(VORNEL_PARAM_ALPHA).plugin_name, alpha_word(s.filter_alpha()))});
  for (int i = 0; i < kVornelParamCount; ++i) {  // keep levels, the motion guard: where they are not at their defaults
    const VornelParam& p = kVornelParams[i];
    if (p.plugin_index < kAfterLooks || at_default(s, p)) continue;
    words.push_back(property(p.plugin_name, p.kind == VORNEL_PARAM_LEVEL                   ? level_unit(s, p)
                                            : vornel_settings_get(&s.settings, p.id) != 0 ? "true"
                                                                                           : "false"));
  }
  // Caps before the encoder give it the format vornel run writes: without them videoconvert
  // and x264enc settle on 4:4:4, which many players cannot play.
  if (!f.lossless)
    words.insert(words.end(), {"!", "videoconvert", "!",
                               "video/x-raw,format=" + gst_format(f.pixel_format) + (write.empty() ? "" : ",colorimetry=" + write),
                               "!", "x264enc", "!", "mp4mux"});
  words.insert(words.end(), {"!", "filesink", "location=" + shell_word(file_name(f.out))});
  std::string cmd;
  for (const std::string& w : words) {
    if (!cmd.empty()) cmd += ' ';
    cmd += w;
  }
  return cmd;
}

std::vector<Command> commands(const Setting& s, const Files& f) {
  std::vector<Command> out = {{"vornel", vornel_run(s, f)},
                              {"ffmpeg", ffmpeg(s, f)},
                              {"melt", melt(s, f)},
                              {"mlt-xml", mlt_project(s, f)},
                              {"melt-project", melt_project(f)}};
  // gst sets the record property once for the whole run and cannot change it at a frame, so a
  // setting that freezes gets no such command.
  if (s.freeze_from < 0) out.push_back({"gst", gst(s, f)});
  return out;
}

}  // namespace vornel::handoff
