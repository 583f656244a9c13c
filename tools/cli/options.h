// SPDX-License-Identifier: MIT
// The command line of a subcommand: --name VALUE, --name=VALUE, flags, -y, "--" ending the
// options, and every number checked with the offending text named.
#ifndef VORNEL_CLI_OPTIONS_H
#define VORNEL_CLI_OPTIONS_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "vornel_host/result.h"

namespace vornel::cli {

using Args = std::vector<std::string>;

// What a subcommand accepts: options that take a value, flags, and short aliases of flags
// ("y" for "overwrite").
struct OptionSpec {
  std::set<std::string> with_value;
  std::set<std::string> flags;
  std::map<char, std::string> short_flags;
};

struct Options {
  std::map<std::string, std::vector<std::string>> values;
  std::set<std::string> flags;
  std::vector<std::string> positional;
  // The last value given for an option, or null.
  const std::string* last(const std::string& name) const;
  bool flag(const std::string& name) const { return flags.count(name) > 0; }
};

// Everything after "--" is positional, and so is "-" (standard input or output). --help and
// -h are flags of every subcommand.
vornel::host::Result<Options> parse_options(const Args& args, const OptionSpec& spec);

// A whole number in [lo, hi], written in decimal; `what` names it in the error.
vornel::host::Result<long> parse_whole(const std::string& text, long lo, long hi, const std::string& what);
// A finite number in [lo, hi].
vornel::host::Result<double> parse_number(const std::string& text, double lo, double hi, const std::string& what);

struct Size {
  int width = 0, height = 0;
};
// WIDTHxHEIGHT, each side 1..16384.
vornel::host::Result<Size> parse_size(const std::string& text);

struct Rate {
  int num = 25, den = 1;
};
// A frame rate: a whole or decimal number (25, 29.97) or a fraction (30000/1001), above 0 and
// at most 1000 frames per second.
vornel::host::Result<Rate> parse_rate(const std::string& text);

}  // namespace vornel::cli

#endif
