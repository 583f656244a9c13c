// SPDX-License-Identifier: MIT
// Reading what a module says about itself: its descriptor texts and its info text.
//
// A descriptor is a record: a kind, a blank, "{", entries each preceded by a blank, a blank
// and "}", optionally one blank behind it. An entry is key=value, where the value is a bare
// word or a bracketed text that may hold blanks and nested brackets:
//   input_spec { type=typ_NumberType id=a0 const=true strong_dependency=true default=[1] }
// In the info text, "inputs" and "outputs" hold lists: a count, then items each followed by a
// blank; an item is a display name, optionally followed by {settings}, each setting an entry
// followed by a blank.
#ifndef VORNEL_HOST_DESCRIPTOR_H
#define VORNEL_HOST_DESCRIPTOR_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornel_host/result.h"

namespace vornel::host {

struct Entry {
  std::string key;
  std::string value;  // a bracketed value without its brackets
  bool bracketed = false;
};

struct Record {
  std::string kind;
  std::vector<Entry> entries;
  const Entry* find(std::string_view key) const;
};

struct ListItem {
  std::string name;
  std::vector<Entry> settings;
};

// One descriptor text as a record; fails with the reason and the offset where it went wrong.
Result<Record> parse_record(std::string_view text);

// The value of an "inputs" or "outputs" entry of the info text.
Result<std::vector<ListItem>> parse_list(std::string_view value);

}  // namespace vornel::host

#endif
