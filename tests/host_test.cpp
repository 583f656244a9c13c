// SPDX-License-Identifier: MIT
// The host harness reading the module's descriptors: the records it makes of them, the icon it
// decodes, and its refusal of malformed descriptor texts.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "filter_rig.h"
#include "vornel_host/descriptor.h"
#include "vornel_host/icon.h"

namespace {

using namespace vornel::host;

// The expected table stands in the module's declaration order, so row i is checked against input
// i. A null def means the input must declare no default, and a null widget means it must carry no
// settings at all, as for "frame".
TEST(HostDescribe, ModuleSpecAndInputsAsDeclared) {
  const ModuleDescription& d = test_description();
  EXPECT_EQ(d.name, "mod_vornel");
  EXPECT_TRUE(d.deterministic);
  EXPECT_EQ(d.display_name, "Quivelle");
  EXPECT_EQ(d.group, "Custom");
  EXPECT_EQ(d.icon_type, "xpm");
  // Fatal, because the loops below index inputs 0 to 9 directly and a shorter list would be read
  // past its end.
  ASSERT_EQ(d.inputs.size(), 10u);
  const struct {
    const char *id, *type, *def, *display, *widget;
  } expected[] = {{"record", "typ_NumberType", "1", "Record", "radio_button"},
                  {"frame", "typ_FrameBufferType", nullptr, "Image", nullptr},
                  {"a0", "typ_NumberType", "1", "a0", "number_selector"},
                  {"a1", "typ_NumberType", "0", "a1", "number_selector"},
                  {"a2", "typ_NumberType", "0", "a2", "number_selector"},
                  {"a3", "typ_NumberType", "0", "a3", "number_selector"},
                  {"b0", "typ_NumberType", "1", "b0", "number_selector"},
                  {"b1", "typ_NumberType", "0", "b1", "number_selector"},
                  {"b2", "typ_NumberType", "0", "b2", "number_selector"},
                  {"b3", "typ_NumberType", "0", "b3", "number_selector"}};
  for (size_t i = 0; i < 10; ++i) {
    const InputDescription& in = d.inputs[i];
    // Puts the input's id into every failure message of this round, since the checks themselves
    // don't say which input they were looking at.
    SCOPED_TRACE(in.id);
    EXPECT_EQ(in.index, static_cast<int>(i));
    EXPECT_EQ(in.id, expected[i].id);
    EXPECT_EQ(in.type, expected[i].type);
    EXPECT_EQ(in.default_value.has_value(), expected[i].def != nullptr);
    if (expected[i].def) {
      EXPECT_EQ(*in.default_value, expected[i].def);
    }
    EXPECT_TRUE(in.is_const);
    EXPECT_TRUE(in.strong_dependency);
    EXPECT_EQ(in.display_name, expected[i].display);
    if (expected[i].widget) {
      // The pointer returned by setting() is dereferenced on the next line, so a missing key has
      // to end the test here.
      ASSERT_NE(in.setting("widget_type"), nullptr);
      EXPECT_EQ(*in.setting("widget_type"), expected[i].widget);
      ASSERT_NE(in.setting("help"), nullptr);
    } else {
      EXPECT_TRUE(in.settings.empty());
    }
  }
  EXPECT_EQ(*d.inputs[0].setting("false_value"), "0");
  EXPECT_EQ(*d.inputs[0].setting("true_value"), "1");
  EXPECT_EQ(*d.inputs[0].setting("help"), "Record new images or keep the old ones");
  // Compared as a vector, so the order of the keys counts too: a setting that is moved, added or
  // dropped in the descriptor fails.
  const std::vector<std::string> coefficient_keys = {"lower_bound", "widget_type", "step_size", "higher_bound", "help"};
  // Starts at 2 to pass over "record" and "frame"; the eight inputs left are the coefficients,
  // which share one range and step and have their own id as help text, such as "a0".
  for (size_t i = 2; i < 10; ++i) {
    std::vector<std::string> keys;
    for (const Entry& e : d.inputs[i].settings) keys.push_back(e.key);
    EXPECT_EQ(keys, coefficient_keys) << d.inputs[i].id;
    EXPECT_EQ(*d.inputs[i].setting("lower_bound"), "-10");
    EXPECT_EQ(*d.inputs[i].setting("higher_bound"), "10");
    EXPECT_EQ(*d.inputs[i].setting("step_size"), "0.01");
    EXPECT_EQ(*d.inputs[i].setting("help"), d.inputs[i].id);
  }
  ASSERT_EQ(d.outputs.size(), 1u);
  EXPECT_EQ(d.outputs[0].id, "r");
  EXPECT_EQ(d.outputs[0].type, "typ_FrameBufferType");
  EXPECT_EQ(d.outputs[0].display_name, "Image");
}

// The icon: 40 x 40, 430 palette entries, "None" only for the key of two blanks, 429 distinct
// colours, every palette entry used, and transparent corners around an opaque picture.
TEST(HostDescribe, IconUsesItsWholePalette) {
  const Icon& icon = test_description().icon;
  EXPECT_EQ(icon.width, 40);
  EXPECT_EQ(icon.height, 40);
  EXPECT_EQ(icon.colours, 430);
  EXPECT_EQ(icon.chars_per_pixel, 2);
  ASSERT_EQ(icon.keys.size(), 430u);
  EXPECT_EQ(icon.keys[0], "  ");
  EXPECT_EQ(test_description().icon_lines[1], "  \tc None");
  std::set<uint32_t> colours;
  // Begins after the "None" entry. A colour line has 12 characters: two for the key, a tab, "c", a
  // blank, "#" and six hex digits, which start at offset 6. A line of another length yields
  // 0xFFFFFFFF, which no six-digit colour can equal; two such lines merge in the set and lower the
  // count.
  for (size_t i = 2; i <= 430; ++i)
    colours.insert(test_description().icon_lines[i].size() == 12
                       ? std::stoul(test_description().icon_lines[i].substr(6), nullptr, 16)
                       : 0xFFFFFFFFu);
  EXPECT_EQ(colours.size(), 429u);
  // Pixels are compared with their alpha, so transparent 0x00000000 stays apart from an opaque
  // black 0xFF000000. The 429 opaque colours and the one transparent value make 430.
  std::set<uint32_t> used(icon.argb.begin(), icon.argb.end());
  EXPECT_EQ(used.size(), 430u) << "every palette entry, None included, appears in the picture";
  // The top byte is alpha. Indices 0 and 39 are the two ends of the first row, and 20 * 40 + 20 =
  // 820 is a pixel in the middle.
  EXPECT_EQ(icon.argb[0] >> 24, 0u);
  EXPECT_EQ(icon.argb[39] >> 24, 0u);
  EXPECT_EQ(icon.argb[20 * 40 + 20] >> 24, 0xFFu);
}

// Only the outer pair of brackets is removed from a value: "[x [nested] y]" gives "x [nested] y".
// A key that is absent is looked up as null.
TEST(HostParse, ReadsRecordsListsAndNestedBrackets) {
  Result<Record> r = parse_record("kind { a=word b=[two words] c=[x [nested] y] }");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, "kind");
  ASSERT_EQ(r->entries.size(), 3u);
  EXPECT_EQ(r->find("a")->value, "word");
  EXPECT_FALSE(r->find("a")->bracketed);
  EXPECT_EQ(r->find("b")->value, "two words");
  EXPECT_EQ(r->find("c")->value, "x [nested] y");
  EXPECT_EQ(r->find("d"), nullptr);

  // Each item ends with a blank, the last one included, and so does each setting inside the
  // braces. "Two" without braces and "Three{}" are both accepted.
  Result<std::vector<ListItem>> items = parse_list("3 One{k=[v] w=[x y] } Two Three{} ");
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].name, "One");
  EXPECT_EQ((*items)[0].settings.size(), 2u);
  EXPECT_EQ((*items)[1].name, "Two");
  EXPECT_TRUE((*items)[2].settings.empty());
}

// One rejected input, given whole, with the reason it must be rejected for. Matching only part of
// the message leaves its other wording free to change.
struct Malformed {
  const char* text;
  const char* says;  // part of the error message
};

// Each text breaks a single rule of the grammar. In "a=[x [y] }" the one "]" closes the inner
// bracket, so the outer is still open when the text ends.
TEST(HostParse, RejectsMalformedRecordsWithAReason) {
  const Malformed cases[] = {
      {"", "expected the descriptor's kind"},
      {"{ a=b }", "expected the descriptor's kind"},
      {"kind a=b }", "expected one blank and '{'"},
      {"kind  { a=b }", "expected one blank and '{'"},
      {"kind {a=b }", "expected a blank"},
      {"kind { a=b}", "expected a blank"},
      {"kind { a=b", "missing '}'"},
      {"kind { a=b ", "missing '}'"},
      {"kind { =b }", "expected a key"},
      {"kind { a b }", "expected '=' after key \"a\""},
      {"kind { a= }", "empty value for key \"a\""},
      {"kind { a=[open }", "unclosed '['"},
      {"kind { a=[x [y] }", "unclosed '['"},
      {"kind { a=b a=c }", "duplicate key \"a\""},
      {"kind { a=b } x", "unexpected text after '}'"},
      {"kind { a=b }  ", "unexpected text after '}'"},
      {"kind { a=b{ }", "expected a blank"},
  };
  for (const Malformed& c : cases) {
    Result<Record> r = parse_record(c.text);
    EXPECT_FALSE(r) << "accepted: \"" << c.text << "\"";
    // The check above is not fatal, so the remaining cases still run after a wrongly accepted
    // text; error() is read only when there is one.
    if (!r) {
      EXPECT_NE(r.error().find(c.says), std::string::npos) << "\"" << c.text << "\" gave: " << r.error();
    }
  }
}

// The leading count is held against the items in both directions: "2 One " has too few and "1 One
// Two " too many.
TEST(HostParse, RejectsMalformedLists) {
  const Malformed cases[] = {
      {"", "expected the item count"},
      {"x One ", "expected the item count"},
      {"2One Two ", "expected the item count"},
      {"2 One Two", "expected a blank after item \"Two\""},
      {"1 One{k=[v]} ", "expected a blank after a setting"},
      {"1 One{k=[v] ", "missing '}'"},
      {"2 One ", "says 2 items but holds 1"},
      {"1 One Two ", "says 1 items but holds 2"},
      {"1 {k=[v] } ", "expected an item's name"},
  };
  for (const Malformed& c : cases) {
    Result<std::vector<ListItem>> r = parse_list(c.text);
    EXPECT_FALSE(r) << "accepted: \"" << c.text << "\"";
    if (!r) {
      EXPECT_NE(r.error().find(c.says), std::string::npos) << "\"" << c.text << "\" gave: " << r.error();
    }
  }
}

// The header fixes the number of lines as 1 + colours + height, so "2 1 1 1" needs 3, and the
// length of a row as width times chars-per-pixel, here 2.
TEST(HostParse, RejectsMalformedIcons) {
  const struct {
    std::vector<std::string> lines;
    const char* says;
  } cases[] = {
      {{}, "without lines"},
      {{"2 1"}, "is not \"width height colours chars-per-pixel\""},
      {{"0 1 1 1", "a\tc None", ""}, "out of range"},
      {{"2 1 1 1", "a\tc None"}, "has 2 lines; its header announces 3"},
      {{"2 1 1 1", "a\tc red", "aa"}, "unsupported colour"},
      {{"2 1 1 1", "a\tc #12345G", "aa"}, "bad colour"},
      {{"2 1 1 1", "a\ts None", "aa"}, "no \"c\" colour"},
      {{"2 1 2 1", "a\tc None", "a\tc #000000", "aa"}, "defined twice"},
      {{"2 1 1 1", "a\tc None", "a"}, "has 1 characters, not 2"},
      {{"2 1 1 1", "a\tc None", "ab"}, "undefined key \"b\""},
  };
  for (const auto& c : cases) {
    Result<Icon> r = decode_xpm(c.lines);
    EXPECT_FALSE(r) << c.says;
    if (!r) {
      EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
    }
  }
  // A well-formed icon next to the rejected ones: "a" is None and becomes 0, while "b" takes its
  // six digits with alpha 0xFF added, giving 0xFFFF8000.
  Result<Icon> ok = decode_xpm({"2 1 2 1", "a\tc None", "b\tc #FF8000", "ab"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->argb, (std::vector<uint32_t>{0x00000000u, 0xFFFF8000u}));
}

// A host that does not have the module at hand gets a clear error naming the problem.
TEST(HostLoad, ReportsAMissingModuleAndMissingEntryPoints) {
  Result<std::shared_ptr<Module>> none = Module::load("/nonexistent/vornel.so");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("cannot load module /nonexistent/vornel.so"), std::string::npos) << none.error();

  // libm is a real shared library without a single one of the entry points.
  Result<std::shared_ptr<Module>> wrong = Module::load("libm.so.6");
  // Loading has to fail on the missing entry points, not on the file. Finding "update" as well as
  // the first two names shows that the message goes on past the first one missing.
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("lacks the entry points getSpec, getInputSpec"), std::string::npos) << wrong.error();
  EXPECT_NE(wrong.error().find("update"), std::string::npos);
}

}  // namespace
