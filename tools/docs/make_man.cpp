// SPDX-License-Identifier: MIT
// Makes the manual pages from the programs' own texts, so that they say what the programs do:
//   vornel.1 and vornel-CMD.1   from `vornel --commands`, `vornel help` and `vornel CMD --help`
//                               (name, synopsis, description, options, the run's parameters);
//   vornel-frei0r.7, vornel-obs.7  from the parameter table and the presets (what the plug-in's
//                               parameters and the OBS filter's properties are, by the same code);
//   libvornel-core.3            from the installed headers' own comments and declarations, and
//                               the embedding guide's C example, which a test builds and runs.
// What no program says (exit status, environment, files, examples, and the 7 pages' prose) is
// in SOURCE/tools/docs/PAGE.man, one ".SH" section after another, put in its place; a test checks
// that everything those texts name exists.
//   vornel_make_man VORNEL SOURCE_DIR OUT_DIR VERSION
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vornel_looks.h"
#include "vornel_params.h"
#include "vornel_presets.h"

namespace {

std::string g_vornel, g_source, g_out, g_version;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vornel_make_man: %s\n", what.c_str());
  std::exit(1);
}

// What a program writes on standard output; it must exit with 0.
std::string output_of(const std::vector<std::string>& args) {
  int fd[2];
  if (pipe(fd) != 0) die("no pipe");
  const pid_t pid = fork();
  if (pid < 0) die("no fork");
  if (pid == 0) {
    dup2(fd[1], 1);
    close(fd[0]);
    close(fd[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fd[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " " + args.back() + " failed");
  return out;
}

std::string slurp(const std::string& path, bool required = true) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (required) die("cannot read " + path);
    return "";
  }
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream s(text);
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  return lines;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// Text as troff prints it: backslashes and hyphens escaped, no line read as a request.
std::string esc(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    line_start = c == '\n';
  }
  return out;
}

// An option's term: the options bold, their arguments as they are.
std::string term(const std::string& spec) {
  static const std::regex option("(^|[ ,|\\[])(--?[a-z][a-z0-9-]*)");
  std::string out;
  std::string rest = spec;
  std::smatch m;
  while (std::regex_search(rest, m, option)) {
    out += esc(m.prefix().str() + m[1].str()) + "\\fB" + esc(m[2].str()) + "\\fR";
    rest = m.suffix().str();
  }
  return out + esc(rest);
}

// The page's title line: VORNEL-RUN, LIBVORNEL-CORE, ...
std::string header(const std::string& name, int section) {
  std::string title;
  for (char c : name) title += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ".\\\" Made by tools/docs/make_man.cpp from the programs' own texts and tools/docs/" + name +
         ".man; do not edit.\n.TH " + esc(title) + " " + std::to_string(section) + " \"\" \"vornel " + g_version +
         "\" \"vornel manual\"\n";
}

// The hand-written sections of a page: SOURCE/tools/docs/NAME.man, by section title.
std::map<std::string, std::string> extra_sections(const std::string& name, bool required) {
  std::map<std::string, std::string> sections;
  const std::string text = slurp(g_source + "/tools/docs/" + name + ".man", required);
  std::string title, body;
  for (const std::string& l : lines_of(text)) {
    if (l.rfind(".\\\"", 0) == 0) continue;
    if (l.rfind(".SH ", 0) == 0) {
      if (!title.empty()) sections[title] = body;
      title = trim(l.substr(4));
      if (title.size() > 1 && title.front() == '"') title = title.substr(1, title.size() - 2);
      body.clear();
    } else if (!title.empty()) {
      body += l + "\n";
    } else if (!trim(l).empty()) {
      die(name + ".man: text before its first .SH");
    }
  }
  if (!title.empty()) sections[title] = body;
  return sections;
}

// Writes the page with the sections in Debian's order; the generated ones first, then those of
// NAME.man, then SEE ALSO, its own references after the generated ones.
void write_page(const std::string& name, int section, std::map<std::string, std::string> generated, bool required,
                const std::map<std::string, std::string>& defaults = {}) {
  std::map<std::string, std::string> extra = extra_sections(name, required);
  for (const auto& [title, body] : defaults)
    if (!extra.count(title)) extra[title] = body;
  static const char* const kOrder[] = {"NAME",        "SYNOPSIS", "DESCRIPTION", "OPTIONS",  "PARAMETERS",
                                       "PROPERTIES",  "FUNCTIONS", "RETURN VALUE", "EXIT STATUS", "ENVIRONMENT",
                                       "FILES",       "EXAMPLES", "SEE ALSO"};
  std::string page = header(name, section);
  for (const char* s : kOrder) {
    std::string body = generated[s];
    if (extra.count(s)) {
      if (!body.empty() && std::strcmp(s, "SEE ALSO") == 0) body += ",\n";
      body += extra[s];
      extra.erase(s);
    }
    if (!body.empty()) page += ".SH " + std::string(std::strchr(s, ' ') ? "\"" + std::string(s) + "\"" : s) + "\n" + body;
  }
  if (!extra.empty()) die(name + ".man has a section this page does not take: " + extra.begin()->first);
  const std::string dir = g_out + "/man" + std::to_string(section);
  std::ofstream(dir + "/" + name + "." + std::to_string(section)) << page;
}

struct Option {
  std::string spec, text;
};

// A help text, read: the synopsis, the description, the options table and the parameters.
struct Help {
  std::vector<std::string> synopsis;
  std::string description;
  std::vector<Option> options, parameters;
};

Help read_help(const std::string& text) {
  Help h;
  const std::vector<std::string> lines = lines_of(text);
  size_t i = 0;
  for (; i < lines.size(); ++i) {
    const std::string l = lines[i];
    if (i == 0) {
      h.synopsis.push_back(l.rfind("usage: ", 0) == 0 ? l.substr(7) : l);
    } else if (l.rfind("      ", 0) == 0 || (l.rfind("  [", 0) == 0)) {
      h.synopsis.push_back(l);  // the synopsis goes on
    } else {
      break;
    }
  }
  std::vector<Option>* table = nullptr;
  for (; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("parameters", 0) == 0) {
      table = &h.parameters;
    } else if (l.rfind("  ", 0) == 0 && l.size() > 2 && l[2] != ' ') {
      if (table == nullptr) table = &h.options;
      const size_t gap = l.find("  ", 2);
      table->push_back({trim(l.substr(0, gap)), gap == std::string::npos ? "" : trim(l.substr(gap))});
    } else if (table != nullptr && l.rfind("    ", 0) == 0) {
      table->back().text += " " + trim(l);
    } else if (table == nullptr) {
      h.description += (h.description.empty() ? "" : "\n") + l;
    }
  }
  return h;
}

// The options a synopsis names, each with its argument: --set NAME=VALUE ..., --port N.
std::vector<std::string> synopsis_options(const std::vector<std::string>& synopsis) {
  static const std::regex option("(--?[a-z][a-z0-9-]*)((?: [A-Z][A-Za-z0-9=.]*)?(?: \\.\\.\\.)?)");
  std::vector<std::string> found;
  for (const std::string& line : synopsis) {
    for (std::sregex_iterator m(line.begin(), line.end(), option), end; m != end; ++m) {
      const std::string spec = (*m)[1].str() + (*m)[2].str();
      bool seen = false;
      for (const std::string& f : found) seen = seen || f.substr(0, f.find(' ')) == (*m)[1].str();
      if (!seen) found.push_back(spec);
    }
  }
  return found;
}

// The clauses of a description that speak of an option.
std::string clauses_on(const std::string& description, const std::string& option) {
  std::string text = description;
  for (char& c : text)
    if (c == '\n') c = ' ';
  const std::regex named("(^|[^a-z-])" + std::regex_replace(option, std::regex("-"), "\\-") + "($|[^a-z-])");
  std::string found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(";.", start);
    while (end != std::string::npos && end + 1 < text.size() && text[end + 1] != ' ') end = text.find_first_of(";.", end + 1);
    const std::string clause = trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (std::regex_search(clause, named)) found += (found.empty() ? "" : "; ") + clause;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return found;
}

std::string table_section(const std::vector<Option>& options) {
  std::string s;
  for (const Option& o : options) s += ".TP\n" + term(o.spec) + "\n" + esc(o.text) + "\n";
  return s;
}

std::string see_also_commands(const std::vector<std::string>& commands, const std::string& self) {
  std::string s = self == "vornel" ? "" : ".BR vornel (1)";
  for (const std::string& c : commands) {
    if ("vornel-" + c == self) continue;
    s += std::string(s.empty() ? "" : ",\n") + ".BR vornel\\-" + c + " (1)";
  }
  return s + ",\n.BR vornel\\-frei0r (7),\n.BR vornel\\-obs (7),\n.BR libvornel\\-core (3)";
}

void command_pages() {
  const std::vector<std::string> commands = lines_of(output_of({g_vornel, "--commands"}));
  const std::string usage = output_of({g_vornel, "help"});
  std::map<std::string, std::string> summaries;
  const std::vector<std::string> usage_lines = lines_of(usage);
  std::string usage_list;
  for (size_t i = 1; i < usage_lines.size(); ++i) {
    const std::string& l = usage_lines[i];
    for (const std::string& c : commands) {
      if (l.rfind("  " + c + " ", 0) != 0 && l != "  " + c) continue;
      const size_t gap = l.find("   ", 2);
      std::string summary = gap == std::string::npos ? "" : trim(l.substr(gap));
      if (summary.empty() && i + 1 < usage_lines.size() && trim(usage_lines[i + 1]).rfind("-", 0) != 0)
        summary = trim(usage_lines[i + 1]);
      summaries[c] = summary;
      usage_list += ".TP\n\\fBvornel " + esc(c) + "\\fR\n" + esc(summary) + "\n";
    }
  }
  const Help run = read_help(output_of({g_vornel, "run", "--help"}));
  // What every command's page says unless its own text says otherwise.
  const std::map<std::string, std::string> common = extra_sections("vornel-common", true);
  for (const std::string& c : commands) {
    const Help h = read_help(output_of({g_vornel, c, "--help"}));
    std::map<std::string, std::string> page;
    page["NAME"] = "vornel\\-" + esc(c) + " \\- " + esc(summaries[c]) + "\n";
    std::string synopsis = ".nf\n";
    for (const std::string& l : h.synopsis) {
      const std::string cmd = "vornel " + c;
      synopsis += l.rfind(cmd, 0) == 0 ? "\\fB" + esc(cmd) + "\\fR" + term(l.substr(cmd.size())) + "\n" : term(l) + "\n";
    }
    page["SYNOPSIS"] = synopsis + ".fi\n";
    page["DESCRIPTION"] = esc(h.description) + "\n";
    std::vector<Option> options = h.options;
    if (options.empty()) {
      for (const std::string& spec : synopsis_options(h.synopsis)) {
        const std::string name = spec.substr(0, spec.find(' '));
        std::string text = clauses_on(h.description, name);
        for (const Option& o : run.options)
          if (text.empty() && o.spec.substr(0, o.spec.find(' ')) == name) text = o.text;
        options.push_back({spec, text});
      }
    }
    options.push_back({"--help", "prints this help and exits"});
    page["OPTIONS"] = table_section(options);
    if (!h.parameters.empty()) page["PARAMETERS"] = table_section(h.parameters);
    page["SEE ALSO"] = see_also_commands(commands, "vornel-" + c) + "\n";
    write_page("vornel-" + c, 1, page, false, common);
  }
  std::map<std::string, std::string> page;
  page["NAME"] = "vornel \\- a temporal recursive video filter: run it, study its response, hand it to other hosts\n";
  page["SYNOPSIS"] = ".nf\n\\fBvornel\\fR \\fIcommand\\fR [\\fIoptions\\fR]\n\\fBvornel help\\fR \\fIcommand\\fR\n"
                     "\\fBvornel \\-\\-version\\fR\n.fi\n";
  page["DESCRIPTION"] = "\\fBvornel\\fR runs the filter on video files through the engine module's entry points, as the "
                        "engine does, studies a setting, hands it to the other hosts and serves the designer page, "
                        "one command at a time; \\fBvornel\\fR \\fIcommand\\fR \\fB\\-\\-help\\fR (or "
                        "\\fBvornel help\\fR \\fIcommand\\fR) prints a command's options, and each has its page, "
                        "\\fBvornel\\-\\fR\\fIcommand\\fR(1).\n" + usage_list;
  page["SEE ALSO"] = see_also_commands(commands, "vornel") + "\n";
  write_page("vornel", 1, page, true);
}

std::string kind_of(const VornelParam& p) {
  switch (p.kind) {
    case VORNEL_PARAM_SWITCH: return "bool";
    case VORNEL_PARAM_NUMBER: return "double";
    case VORNEL_PARAM_CHOICE: return "string";
    case VORNEL_PARAM_LEVEL: return "double";
  }
  return "";
}

std::string number(double v) {
  char buf[32];
  vornel_shortest(v, buf, sizeof buf);
  return buf;
}

std::string default_of(const VornelParam& p) {
  if (p.kind == VORNEL_PARAM_SWITCH) return p.default_value != 0 ? "on" : "off";
  if (p.kind == VORNEL_PARAM_CHOICE) {
    char buf[64];
    const char* w = vornel_param_choice_word(&p, static_cast<int>(p.default_value), buf, sizeof buf);
    return w != nullptr ? w : "";
  }
  return number(p.default_value);
}

std::string presets_list() {
  std::string s;
  for (int i = 0; i < kVornelPresetCount; ++i)
    s += ".TP\n\\fB" + esc(kVornelPresets[i].name) + "\\fR\n" + esc(kVornelPresets[i].summary) + "\n";
  return s + ".TP\n\\fBlowpass:\\fR\\fICUTOFF\\fR\na third\\-order Butterworth low\\-pass, CUTOFF in (0, 1) of the Nyquist frequency\n";
}

void plugin_pages() {
  std::map<std::string, std::string> frei0r;
  frei0r["NAME"] = "vornel\\-frei0r \\- the vornel temporal recursive filter as the frei0r plug\\-in quivelle\n";
  std::string params;
  // By plug-in index: the table's parameters, the setting text, and the real-unit doubles.
  std::map<int, std::string> by_index;
  for (int i = 0; i < kVornelParamCount; ++i) {
    const VornelParam& p = kVornelParams[i];
    if (p.plugin_index >= 0) {
      std::string text = kind_of(p) + ", default " + default_of(p) + ": " + p.help;
      if (p.kind == VORNEL_PARAM_NUMBER)
        text += " (0..1 across " + number(p.lower) + ".." + number(p.upper) + ")";
      if (p.kind == VORNEL_PARAM_LEVEL)
        text += " (0..1 across " + number(p.lower) + ".." + number(p.upper) + ", rounded to a whole level)";
      if (p.kind == VORNEL_PARAM_CHOICE && p.choices != nullptr) text += std::string(" (") + p.choices + ")";
      by_index[p.plugin_index] = ".TP\n\\fB" + std::to_string(p.plugin_index) + "\\fR  \\fB" + esc(p.plugin_name) +
                                 "\\fR\n" + esc(text) + "\n";
    }
    if (p.plugin_real_index >= 0)
      by_index[p.plugin_real_index] = ".TP\n\\fB" + std::to_string(p.plugin_real_index) + "\\fR  \\fB" +
                                      esc(p.plugin_real_name) + "\\fR\n" +
                                      esc("double, default " + default_of(p) + ": " + p.id + " in real units, " +
                                          number(p.lower) + ".." + number(p.upper)) +
                                      "\n";
  }
  by_index[VORNEL_PLUGIN_SETTING_INDEX] =
      ".TP\n\\fB" + std::to_string(VORNEL_PLUGIN_SETTING_INDEX) + "\\fR  \\fB" + esc(VORNEL_PLUGIN_SETTING_NAME) +
      "\\fR\nstring: the setting text, a preset and NAME:VALUE pairs in real units (the presets are below)\n";
  // The looks' parameters after the table's: the choice, then each look's controls.
  std::string looks = VORNEL_LOOK_NONE;
  for (int i = 0; i < kVornelLookCount; ++i) looks += std::string(";") + kVornelLooks[i].id;
  by_index[VORNEL_PLUGIN_LOOK_INDEX] = ".TP\n\\fB" + std::to_string(VORNEL_PLUGIN_LOOK_INDEX) + "\\fR  \\fB" +
                                       esc(VORNEL_PLUGIN_LOOK_NAME) + "\\fR\n" +
                                       esc("string, default " + std::string(VORNEL_LOOK_NONE) +
                                           ": a look, whose controls then set the coefficients (" + looks + ")") +
                                       "\n";
  for (int i = 0; i < kVornelLookCount; ++i)
    for (int k = 0; k < kVornelLooks[i].control_count; ++k) {
      const VornelLookControl& c = kVornelLooks[i].controls[k];
      by_index[c.plugin_index] = ".TP\n\\fB" + std::to_string(c.plugin_index) + "\\fR  \\fB" + esc(c.plugin_name) +
                                 "\\fR\n" +
                                 esc("double, default " + number(c.default_value) + ": " + c.help + " (0..1 for 0.." +
                                     number(c.upper) + ", within " + number(c.lower) + ".." + number(c.upper) +
                                     ", when the look is " + kVornelLooks[i].id + ")") +
                                 "\n";
    }
  for (const auto& [index, text] : by_index) params += text;
  frei0r["PARAMETERS"] = params + ".SS Presets\n" + presets_list();
  const std::string handoff = output_of({g_vornel, "handoff", "--preset", "trails", "clip.mp4", "trails.mp4"});
  std::string examples = "The same trails in each host, as \\fBvornel handoff \\-\\-preset trails clip.mp4 trails.mp4\\fR"
                         " writes them:\n.PP\n.nf\n";
  for (const std::string& l : lines_of(handoff)) examples += esc(l) + "\n";
  frei0r["EXAMPLES"] = examples + ".fi\n";
  frei0r["SEE ALSO"] = ".BR vornel (1),\n.BR vornel\\-handoff (1),\n.BR ffmpeg (1),\n.BR melt (1),\n.BR gst\\-launch\\-1.0 (1)\n";
  write_page("vornel-frei0r", 7, frei0r, true);

  std::map<std::string, std::string> obs;
  obs["NAME"] = "vornel\\-obs \\- the vornel temporal recursive filter in OBS Studio\n";
  std::string props = ".TP\n\\fBLook\\fR (look)\n" + esc(std::string(VORNEL_LOOK_NONE_LABEL) + ", or one of the looks, whose controls follow it") +
                      "\n";
  for (int i = 0; i < kVornelLookCount; ++i)
    for (int k = 0; k < kVornelLooks[i].control_count; ++k) {
      const VornelLookControl& c = kVornelLooks[i].controls[k];
      props += ".TP\n\\fB" + esc(c.label) + "\\fR (" + esc(c.id) + ")\n" +
               esc(std::string(kVornelLooks[i].label) + ", " + number(c.lower) + ".." + number(c.upper) + ", " +
                   number(c.default_value) + " by default: " + c.help) +
               "\n";
    }
  for (int i = 0; i < kVornelParamCount; ++i) {
    const VornelParam& p = kVornelParams[i];
    std::string text = default_of(p) + " by default";
    if (p.kind == VORNEL_PARAM_NUMBER || p.kind == VORNEL_PARAM_LEVEL)
      text = number(p.lower) + ".." + number(p.upper) + ", " + text;
    if (p.kind == VORNEL_PARAM_CHOICE && p.choices != nullptr) text = std::string(p.choices) + ", " + text;
    props += ".TP\n\\fB" + esc(p.label) + "\\fR (" + esc(p.id) + ")\n" + esc(text + ": " + p.help) + "\n";
  }
  obs["PROPERTIES"] = props + ".SS Presets\n" + presets_list();
  obs["SEE ALSO"] = ".BR vornel (1),\n.BR obs (1)\n";
  write_page("vornel-obs", 7, obs, true);
}

// The library's page from its headers: the top comment of vornel_session.h is the description,
// and each public declaration comes with the comment above it.
void library_page() {
  const std::vector<std::string> headers = {"presets/vornel_session.h", "presets/vornel_params.h",
                                            "presets/vornel_presets.h"};
  std::string symbols_text = slurp(g_source + "/library/vornel-core.symbols");
  std::vector<std::string> symbols;
  for (const std::string& l : lines_of(symbols_text))
    if (!l.empty() && l[0] != '#') symbols.push_back(trim(l));
  std::map<std::string, std::string> page;
  page["NAME"] = "libvornel\\-core \\- the frame session of the vornel temporal recursive video filter\n";
  std::string synopsis = ".nf\n.B #include <vornel/vornel_session.h>\n.B #include <vornel/vornel_presets.h>\n.PP\n";
  std::string functions;
  std::string description;
  for (const std::string& header : headers) {
    const std::vector<std::string> lines = lines_of(slurp(g_source + "/" + header));
    std::string comment;
    bool in_comment = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string l = trim(lines[i]);
      if (!in_comment && (l.rfind("/*", 0) == 0 || l.rfind("//", 0) == 0)) {
        if (l.rfind("//", 0) == 0) {
          comment += trim(l.substr(2)) + "\n";
          continue;
        }
        in_comment = true;
        l = l.substr(2);
      }
      if (in_comment) {
        const bool ends = l.find("*/") != std::string::npos;
        if (ends) l = l.substr(0, l.find("*/"));
        std::string raw = lines[i].substr(std::min(lines[i].size(), lines[i].find_first_not_of(" ")));
        if (raw.rfind("/*", 0) == 0) raw = raw.substr(2);
        if (raw.rfind("*", 0) == 0 && raw.rfind("*/", 0) != 0) raw = raw.substr(1);
        if (raw.find("*/") != std::string::npos) raw = raw.substr(0, raw.find("*/"));
        if (!raw.empty() && raw[0] == ' ') raw = raw.substr(1);
        comment += raw + "\n";  // indented lines (an example) keep their indentation
        if (ends) in_comment = false;
        continue;
      }
      if (description.empty() && header == headers[0]) {
        // The header's first comment, after its licence line, is the library's description.
        description = std::regex_replace(comment, std::regex("^SPDX[^\n]*\n"), "");
        if (description.empty()) description = "\n";
      }
      if (l.empty()) {
        comment.clear();
        continue;
      }
      bool is_public = false;
      for (const std::string& s : symbols)
        is_public = is_public || (l[0] != '#' && l.rfind("typedef", 0) != 0 &&
                                  std::regex_search(l, std::regex("(^|[ *])" + s + " *[\\(\\[;]")));
      if (!is_public) {
        comment.clear();
        continue;
      }
      std::string decl = l;
      while (decl.find(';') == std::string::npos && i + 1 < lines.size()) decl += " " + trim(lines[++i]);
      decl = std::regex_replace(decl, std::regex(" +"), " ");
      synopsis += esc(decl) + "\n";
      functions += ".PP\n.nf\n\\fB" + esc(decl) + "\\fR\n.fi\n";
      if (!comment.empty())
        functions += esc(trim(std::regex_replace(comment, std::regex("\\s*\n\\s*"), " "))) + "\n";
      comment.clear();
    }
  }
  page["SYNOPSIS"] = synopsis + ".fi\n.PP\nLink with \\fI\\-lvornel\\-core\\fR (\\fBpkg\\-config \\-\\-libs vornel\\fR).\n";
  std::string desc;
  bool code = false;
  for (const std::string& line : lines_of(description)) {
    const bool indented = line.rfind("  ", 0) == 0;
    if (indented != code) desc += indented ? ".PP\n.nf\n" : ".fi\n";
    code = indented;
    if (trim(line).empty())
      desc += code ? "\n" : ".PP\n";
    else
      desc += (code ? esc(line) : esc(trim(line))) + "\n";
  }
  if (code) desc += ".fi\n";
  page["DESCRIPTION"] = desc;
  page["FUNCTIONS"] = functions;
  // The embedding guide's first C example, which the install test builds and runs as it is.
  const std::string guide = slurp(g_source + "/docs/embedding.md");
  const size_t from = guide.find("```c\n");
  const size_t to = from == std::string::npos ? from : guide.find("```\n", from + 5);
  if (to == std::string::npos) die("docs/embedding.md has no C example");
  page["EXAMPLES"] = ".nf\n" + esc(guide.substr(from + 5, to - from - 5)) + ".fi\n.PP\nBuilt with \\fBcc app.c "
                     "$(pkg\\-config \\-\\-cflags \\-\\-libs vornel)\\fR.\n";
  page["SEE ALSO"] = ".BR vornel (1),\n.BR vornel\\-frei0r (7),\n.BR pkg\\-config (1)\n";
  write_page("libvornel-core", 3, page, true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: vornel_make_man VORNEL SOURCE_DIR OUT_DIR VERSION\n");
    return 2;
  }
  g_vornel = argv[1];
  g_source = argv[2];
  g_out = argv[3];
  g_version = argv[4];
  for (const char* s : {"/man1", "/man3", "/man7"}) {
    const std::string dir = g_out + s;
    if (access(dir.c_str(), F_OK) != 0 && mkdir(dir.c_str(), 0755) != 0) die("cannot make " + dir);
  }
  command_pages();
  plugin_pages();
  library_page();
  return 0;
}
