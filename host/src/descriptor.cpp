// SPDX-License-Identifier: MIT
#include "vornel_host/descriptor.h"

#include <cctype>
#include <charconv>

namespace vornel::host {
namespace {

// Parses the text descriptors of a module, such as "kind { a=1 b=[x y] }", and the counted item
// lists nested inside bracketed values. Reader is a cursor over the text: what its methods match
// they also consume, and parse_record and parse_list both drive it from left to right, sharing
// entry() for the key=value pairs. The first mismatch ends the parse with an Error. The cursor
// only views the text, which must outlive it, while the parsed entries own their strings.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ >= text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  size_t pos() const { return pos_; }
  char advance() { return text_[pos_++]; }
  // The done() test matters for take('\0'): peek() gives '\0' at the end too, and a match there
  // would move pos_ past the text.
  bool take(char c) {
    if (peek() != c || done()) return false;
    ++pos_;
    return true;
  }
  size_t skip_blanks() {
    const size_t start = pos_;
    while (!done() && text_[pos_] == ' ') ++pos_;
    return pos_ - start;
  }
  // May return an empty view, which callers must check for. The cast is needed because isalnum is
  // undefined for negative char values.
  std::string_view identifier() {
    const size_t start = pos_;
    while (!done() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  std::string_view rest() const { return text_.substr(pos_); }

  std::string error(const std::string& what) const {
    std::string near(text_.substr(pos_, 16));
    return what + " at offset " + std::to_string(pos_) + (done() ? " (end of text)" : " near \"" + near + "\"");
  }

  // key=value; the value bare (up to a blank or a brace) or bracketed with nesting.
  Result<Entry> entry() {
    Entry e;
    e.key = std::string(identifier());
    if (e.key.empty()) return Error{error("expected a key")};
    if (!take('=')) return Error{error("expected '=' after key \"" + e.key + "\"")};
    if (take('[')) {
      // The '[' already taken counts as depth 1, so "[a [b] c]" runs 1, 2, 1, 0 and yields "a [b]
      // c". The loop stops on the matching ']', which stays out of the value and is stepped over
      // afterwards.
      const size_t start = pos_;
      int depth = 1;
      while (!done()) {
        const char c = text_[pos_];
        if (c == '[') ++depth;
        if (c == ']' && --depth == 0) break;
        ++pos_;
      }
      if (done()) return Error{error("unclosed '[' in the value of \"" + e.key + "\"")};
      e.value = std::string(text_.substr(start, pos_ - start));
      e.bracketed = true;
      ++pos_;
    } else {
      const size_t start = pos_;
      // The stopping character is left for the caller. In "a=b=c" the value is "b", and both
      // parsers then refuse the '=' because they want a blank there. An empty bare value is an
      // error, while "a=[]" is accepted.
      while (!done() && text_[pos_] != ' ' && text_[pos_] != '{' && text_[pos_] != '}' && text_[pos_] != '[' &&
             text_[pos_] != ']' && text_[pos_] != '=')
        ++pos_;
      e.value = std::string(text_.substr(start, pos_ - start));
      if (e.value.empty()) return Error{error("empty value for key \"" + e.key + "\"")};
    }
    return e;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

bool has_key(const std::vector<Entry>& entries, const std::string& key) {
  for (const Entry& e : entries)
    if (e.key == key) return true;
  return false;
}

}  // namespace

// The pointer refers into entries and is valid only until that vector changes.
const Entry* Record::find(std::string_view key) const {
  for (const Entry& e : entries)
    if (e.key == key) return &e;
  return nullptr;
}

Result<Record> parse_record(std::string_view text) {
  Reader r(text);
  Record rec;
  rec.kind = std::string(r.identifier());
  if (rec.kind.empty()) return Error{r.error("expected the descriptor's kind")};
  if (r.skip_blanks() != 1 || !r.take('{'))
    return Error{r.error("expected one blank and '{' after \"" + rec.kind + "\"")};
  for (;;) {
    // At least one blank must precede each entry and the closing brace: "k { a=1 }" parses, "k {
    // a=1}" does not.
    const size_t blanks = r.skip_blanks();
    if (r.done()) return Error{r.error("missing '}'")};
    if (blanks == 0) return Error{r.error("expected a blank")};
    if (r.take('}')) break;
    Result<Entry> e = r.entry();
    if (!e) return Error{e.error()};
    if (has_key(rec.entries, e->key)) return Error{r.error("duplicate key \"" + e->key + "\"")};
    rec.entries.push_back(std::move(*e));
  }
  r.take(' ');
  if (!r.done()) return Error{r.error("unexpected text after '}'")};
  return rec;
}

// Each setting and each item ends with a blank, the last ones included: "2 Gain Mix{min=0 max=1 }
// " gives Gain without settings and Mix with two. The leading count must match the items found.
Result<std::vector<ListItem>> parse_list(std::string_view value) {
  Reader r(value);
  const std::string_view digits = r.identifier();
  size_t count = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return Error{r.error("expected the item count")};
  if (!r.take(' ')) return Error{r.error("expected a blank after the count")};
  std::vector<ListItem> items;
  while (!r.done()) {
    ListItem item;
    while (!r.done() && r.peek() != ' ' && r.peek() != '{' && r.peek() != '}') item.name += r.advance();
    if (item.name.empty()) return Error{r.error("expected an item's name")};
    if (r.take('{')) {
      while (!r.take('}')) {
        if (r.done()) return Error{r.error("missing '}' after the settings of \"" + item.name + "\"")};
        Result<Entry> e = r.entry();
        if (!e) return Error{e.error()};
        if (!r.take(' ')) return Error{r.error("expected a blank after a setting")};
        item.settings.push_back(std::move(*e));
      }
    }
    if (!r.take(' ')) return Error{r.error("expected a blank after item \"" + item.name + "\"")};
    items.push_back(std::move(item));
  }
  if (items.size() != count)
    return Error{"the list says " + std::to_string(count) + " items but holds " + std::to_string(items.size())};
  return items;
}

}  // namespace vornel::host
