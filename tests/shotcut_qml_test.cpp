// SPDX-License-Identifier: MIT
// The Shotcut filter (frei0r/shotcut/vornel: meta.qml, ui.qml) against the parameter table, the
// looks and the presets: every parameter and look control once, by the plug-in index Shotcut
// must set for it, with the table's label, bounds, step, default and help; the keyframes that
// meta.qml declares; the presets as the presets file has them; the name the Kdenlive effect has. Shotcut itself runs
// the folder in tests/shotcut/shotcut_test.py.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "vornel_looks.h"
#include "vornel_params.h"
#include "vornel_presets.h"

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A JSON value, as ui.qml writes its tables: objects, arrays, strings without escapes, numbers.
struct Value {
  enum Kind { kNone, kString, kNumber, kArray, kObject } kind = kNone;
  std::string text;  // a string's characters, a number's digits
  double number = 0;
  std::vector<Value> items;
  std::map<std::string, Value> fields;
  std::vector<std::string> order;  // the fields' names as written
  const Value& operator[](const std::string& name) const {
    static const Value none;
    const auto it = fields.find(name);
    return it == fields.end() ? none : it->second;
  }
};

class Reader {
 public:
  explicit Reader(const std::string& s) : s_(s) {}
  bool value(Value* v) {
    blanks();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '"') {
      v->kind = Value::kString;
      const size_t end = s_.find('"', at_ + 1);
      if (end == std::string::npos) return false;
      v->text = s_.substr(at_ + 1, end - at_ - 1);
      at_ = end + 1;
      return true;
    }
    if (c == '[' || c == '{') {
      const bool object = c == '{';
      v->kind = object ? Value::kObject : Value::kArray;
      ++at_;
      for (bool first = true;; first = false) {
        blanks();
        if (at_ < s_.size() && s_[at_] == (object ? '}' : ']')) return ++at_, true;
        if (!first && !expect(',')) return false;
        Value item;
        if (object) {
          Value name;
          if (!value(&name) || name.kind != Value::kString || !expect(':') || !value(&item)) return false;
          if (!v->fields.emplace(name.text, item).second) return false;
          v->order.push_back(name.text);
        } else {
          if (!value(&item)) return false;
          v->items.push_back(item);
        }
      }
    }
    size_t n = 0;
    while (at_ + n < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[at_ + n])) || std::strchr("+-.eE", s_[at_ + n])))
      ++n;
    if (n == 0) return false;
    v->kind = Value::kNumber;
    v->text = s_.substr(at_, n);
    char* end = nullptr;
    v->number = std::strtod(v->text.c_str(), &end);
    at_ += n;
    return *end == '\0';
  }
  bool done() {
    blanks();
    return at_ == s_.size();
  }

 private:
  void blanks() {
    while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
  }
  bool expect(char c) {
    blanks();
    if (at_ >= s_.size() || s_[at_] != c) return false;
    ++at_;
    return true;
  }
  const std::string& s_;
  size_t at_ = 0;
};

// The table that ui.qml declares as `readonly property var NAME: [...]`, one object a line.
Value ui_table(const std::string& ui, const std::string& name) {
  Value v;
  const std::string head = "readonly property var " + name + ": ";
  const size_t start = ui.find(head);
  EXPECT_NE(start, std::string::npos) << head;
  if (start == std::string::npos) return v;
  const size_t end = ui.find("\n    ]\n", start);
  EXPECT_NE(end, std::string::npos) << name << " has no end";
  const std::string text = ui.substr(start + head.size(), end + 6 - start - head.size());
  Reader r(text);
  EXPECT_TRUE(r.value(&v) && r.done() && v.kind == Value::kArray) << name << ":\n" << text;
  return v;
}

// A QML object's own `key: value` lines (not its children's), by key.
std::map<std::string, std::string> qml_fields(const std::string& block) {
  std::map<std::string, std::string> out;
  int depth = 0;
  std::istringstream lines(block);
  for (std::string line; std::getline(lines, line);) {
    static const std::regex field(R"(^\s*([A-Za-z_]+):\s*(.*?)\s*$)");
    std::smatch m;
    if (depth == 0 && std::regex_match(line, m, field)) {
      EXPECT_TRUE(out.emplace(m[1], m[2]).second) << "twice: " << line;
    }
    for (char c : line) depth += c == '{' || c == '[' ? 1 : c == '}' || c == ']' ? -1 : 0;
  }
  return out;
}

// The text between the braces of each `NAME {` in text.
std::vector<std::string> qml_blocks(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  for (size_t at = text.find(name + " {"); at != std::string::npos; at = text.find(name + " {", at + 1)) {
    const size_t open = text.find('{', at);
    int depth = 0;
    size_t close = open;
    for (; close < text.size(); ++close) {
      depth += text[close] == '{' ? 1 : text[close] == '}' ? -1 : 0;
      if (depth == 0) break;
    }
    out.push_back(text.substr(open + 1, close - open - 1));
  }
  return out;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string shortest(double v) {
  char buf[40];
  EXPECT_GT(vornel_shortest(v, buf, sizeof buf), 0u);
  return buf;
}

// The plug-in index that Shotcut sets for a table parameter: a number's real-unit double (MLT
// passes a property's value to a frei0r double as it is), else the parameter's own.
int shotcut_index(const VornelParam& p) {
  return p.kind == VORNEL_PARAM_NUMBER && p.plugin_real_index >= 0 ? p.plugin_real_index : p.plugin_index;
}

std::string kdenlive_name() {
  tinyxml2::XMLDocument doc;
  EXPECT_EQ(doc.LoadFile(VORNEL_KDENLIVE_XML), tinyxml2::XML_SUCCESS) << VORNEL_KDENLIVE_XML;
  const tinyxml2::XMLElement* name = doc.RootElement() ? doc.RootElement()->FirstChildElement("name") : nullptr;
  return name && name->GetText() ? name->GetText() : "";
}

const std::string kMeta = std::string(VORNEL_SHOTCUT_DIR) + "/meta.qml";
const std::string kUi = std::string(VORNEL_SHOTCUT_DIR) + "/ui.qml";

}  // namespace

// meta.qml: what Shotcut lists and how it finds the filter of a project (by mlt_service, since
// there is no objectName), the name Kdenlive shows, the words a search finds, and one keyframes
// Parameter for each number of the table, in the table's order, with its bounds.
TEST(ShotcutFilter, TheMetadataFollowsTheTable) {
  const std::string meta = read_text(kMeta);
  const auto metadata = qml_blocks(meta, "Metadata");
  ASSERT_EQ(metadata.size(), 1u);
  const auto top = qml_fields(metadata[0]);
  EXPECT_EQ(top.count("objectName"), 0u) << "a project's filter without shotcut:filter would not be found";
  EXPECT_EQ(top.at("type"), "Metadata.Filter");
  EXPECT_EQ(top.at("mlt_service"), "'frei0r.quivelle'");
  EXPECT_EQ(top.at("qml"), "'ui.qml'");
  EXPECT_EQ(top.at("name"), "qsTr(" + quoted(kdenlive_name()) + ")") << "the name of Kdenlive's look effect";
  for (const char* word : {"trails", "echo", "feedback", "denoise"})
    EXPECT_NE(top.at("keywords").find(word), std::string::npos) << word;

  const auto keyframes = qml_blocks(metadata[0], "keyframes");
  ASSERT_EQ(keyframes.size(), 1u);
  const auto kf = qml_fields(keyframes[0]);
  const auto parameters = qml_blocks(keyframes[0], "Parameter");
  std::string simple;
  size_t n = 0;
  for (int t = 0; t < kVornelParamCount; ++t) {
    const VornelParam& p = kVornelParams[t];
    if (p.kind != VORNEL_PARAM_NUMBER) continue;
    SCOPED_TRACE(p.id);
    const std::string index = std::to_string(shotcut_index(p));
    simple += (simple.empty() ? "" : ", ") + quoted(index);
    ASSERT_LT(n, parameters.size());
    const auto f = qml_fields(parameters[n++]);
    EXPECT_EQ(f, (std::map<std::string, std::string>{{"name", quoted(p.label)},
                                                     {"property", quoted(index)},
                                                     {"isCurve", "true"},
                                                     {"minimum", shortest(p.lower)},
                                                     {"maximum", shortest(p.upper)}}));
  }
  // Each look's controls, stored as the plug-in takes them: p in 0..1 for p times the maximum.
  for (int l = 0; l < kVornelLookCount; ++l) {
    for (int i = 0; i < kVornelLooks[l].control_count; ++i) {
      const VornelLookControl& k = kVornelLooks[l].controls[i];
      SCOPED_TRACE(k.id);
      const std::string index = std::to_string(k.plugin_index);
      simple += ", " + quoted(index);
      ASSERT_LT(n, parameters.size());
      const auto f = qml_fields(parameters[n++]);
      EXPECT_EQ(f, (std::map<std::string, std::string>{{"name", quoted(k.label)},
                                                       {"property", quoted(index)},
                                                       {"isCurve", "true"},
                                                       {"minimum", shortest(vornel_look_to_unit(&k, k.lower))},
                                                       {"maximum", shortest(vornel_look_to_unit(&k, k.upper))}}));
    }
  }
  EXPECT_EQ(n, parameters.size()) << "a keyframes parameter that is not in the table";
  EXPECT_EQ(kf.at("simpleProperties"), "[" + simple + "]");
}

// ui.qml's tables: each table parameter once, in the table's order within its kind, with the
// label, bounds, step, default and help of the table, a choice with its words; and the presets
// as the presets file has them, exactly.
TEST(ShotcutFilter, TheControlsFollowTheTable) {
  const std::string ui = read_text(kUi);
  const Value numbers = ui_table(ui, "numbers"), switches = ui_table(ui, "switches"), choices = ui_table(ui, "choices"),
              levels = ui_table(ui, "levels");
  size_t at[4] = {0, 0, 0, 0};
  for (int t = 0; t < kVornelParamCount; ++t) {
    const VornelParam& p = kVornelParams[t];
    SCOPED_TRACE(p.id);
    const int kind = p.kind == VORNEL_PARAM_NUMBER ? 0 : p.kind == VORNEL_PARAM_SWITCH ? 1 : p.kind == VORNEL_PARAM_LEVEL ? 3 : 2;
    const Value& list = kind == 0 ? numbers : kind == 1 ? switches : kind == 3 ? levels : choices;
    ASSERT_LT(at[kind], list.items.size());
    const Value& c = list.items[at[kind]++];
    EXPECT_EQ(c["property"].text, std::to_string(shotcut_index(p)));
    EXPECT_EQ(c["label"].text, p.label);
    EXPECT_EQ(c["help"].text, p.help);
    EXPECT_EQ(c["value"].kind, Value::kNumber);
    EXPECT_EQ(c["value"].number, p.default_value);
    std::vector<std::string> fields = {"property", "label", "value", "help"};
    if (kind == 0 || kind == 3) {
      EXPECT_EQ(c["minimum"].number, p.lower);
      EXPECT_EQ(c["maximum"].number, p.upper);
      EXPECT_EQ(c["step"].number, p.step);
      fields = {"property", "label", "minimum", "maximum", "step", "value", "help"};
    } else if (kind == 2) {
      std::vector<std::string> words, want;
      for (const Value& w : c["words"].items) words.push_back(w.text);
      char word[64];
      for (int i = 0; vornel_param_choice_word(&p, i, word, sizeof word) != nullptr; ++i) want.push_back(word);
      EXPECT_EQ(words, want);
      EXPECT_EQ(c["shown"].items.size(), want.size()) << "a shown text for each word";
      fields = {"property", "label", "value", "words", "shown", "help"};
    }
    EXPECT_EQ(c.order, fields);
  }
  EXPECT_EQ(at[0], numbers.items.size()) << "a number that is not in the table";
  EXPECT_EQ(at[1], switches.items.size()) << "a switch that is not in the table";
  EXPECT_EQ(at[2], choices.items.size()) << "a choice that is not in the table";
  EXPECT_EQ(at[3], levels.items.size()) << "a level that is not in the table";
  // A level is stored as the plug-in takes it, p = value / maximum: the plug-in's mapping when
  // the minimum is 0.
  for (const Value& c : levels.items) EXPECT_EQ(c["minimum"].number, 0) << c["label"].text;
  EXPECT_NE(ui.find("filter.set(levels[l].property, numberText(levels[l].value / levels[l].maximum));"), std::string::npos);
  EXPECT_NE(ui.find("filter.set(levels[index].property, numberText(value / levels[index].maximum));"), std::string::npos);

  // The look choice, the looks and their controls, in the looks' order; a control's value is
  // stored as p = value / maximum, which must be the plug-in's mapping.
  EXPECT_NE(ui.find("readonly property string lookProperty: \"" + std::to_string(VORNEL_PLUGIN_LOOK_INDEX) + "\"\n"),
            std::string::npos);
  EXPECT_NE(ui.find("readonly property string settingProperty: \"" + std::to_string(VORNEL_PLUGIN_SETTING_INDEX) +
                    "\"\n"),
            std::string::npos);
  const Value looks = ui_table(ui, "looks"), controls = ui_table(ui, "lookControls");
  ASSERT_EQ(looks.items.size(), static_cast<size_t>(1 + kVornelLookCount));
  EXPECT_EQ(looks.items[0]["id"].text, VORNEL_LOOK_NONE);
  EXPECT_EQ(looks.items[0]["label"].text, VORNEL_LOOK_NONE_LABEL);
  size_t control = 0;
  for (int l = 0; l < kVornelLookCount; ++l) {
    const VornelLook& look = kVornelLooks[l];
    SCOPED_TRACE(look.id);
    const Value& got = looks.items[static_cast<size_t>(1 + l)];
    EXPECT_EQ(got.order, (std::vector<std::string>{"id", "label", "help"}));
    EXPECT_EQ(got["id"].text, look.id);
    EXPECT_EQ(got["label"].text, look.label);
    EXPECT_EQ(got["help"].text, look.help);
    for (int i = 0; i < look.control_count; ++i) {
      const VornelLookControl& k = look.controls[i];
      SCOPED_TRACE(k.id);
      ASSERT_LT(control, controls.items.size());
      const Value& c = controls.items[control++];
      EXPECT_EQ(c.order,
                (std::vector<std::string>{"look", "id", "property", "label", "minimum", "maximum", "step", "value", "help"}));
      EXPECT_EQ(c["look"].text, look.id);
      EXPECT_EQ(c["id"].text, k.id);
      EXPECT_EQ(c["property"].text, std::to_string(k.plugin_index));
      EXPECT_EQ(c["label"].text, k.label);
      EXPECT_EQ(c["minimum"].number, k.lower);
      EXPECT_EQ(c["maximum"].number, k.upper);
      EXPECT_EQ(c["step"].number, k.step);
      EXPECT_EQ(c["value"].number, k.default_value);
      EXPECT_EQ(c["help"].text, k.help);
      for (double v : {k.lower, k.default_value, k.upper}) {
        EXPECT_EQ(vornel_look_to_unit(&k, v), v / k.upper) << v;
        EXPECT_EQ(vornel_look_from_unit(&k, v / k.upper), v) << v;
      }
    }
  }
  EXPECT_EQ(control, controls.items.size()) << "a look control that is not in the looks";

  const Value presets = ui_table(ui, "presets");
  ASSERT_EQ(presets.items.size(), static_cast<size_t>(kVornelPresetCount));
  for (int i = 0; i < kVornelPresetCount; ++i) {
    const VornelPreset& want = kVornelPresets[i];
    const Value& got = presets.items[static_cast<size_t>(i)];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.order, (std::vector<std::string>{"name", "values"}));
    EXPECT_EQ(got["name"].text, want.name);
    ASSERT_EQ(got["values"].items.size(), static_cast<size_t>(VORNEL_COEFFICIENT_COUNT));
    for (int k = 0; k < VORNEL_COEFFICIENT_COUNT; ++k)
      EXPECT_EQ(got["values"].items[static_cast<size_t>(k)].number, vornel_coefficient_get(&want.c, k))
          << VORNEL_COEFFICIENT_NAMES[k];
  }
}
