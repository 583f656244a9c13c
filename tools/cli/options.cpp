// SPDX-License-Identifier: MIT
#include "options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vornel::cli {

using vornel::host::Error;
using vornel::host::Result;

// Turns a subcommand's arguments into options in two stages. parse_options sorts them by the given
// OptionSpec into positionals, flags and values, checking names but keeping values as text in the
// order given. The parse_ functions then turn single texts into checked numbers, sizes and rates,
// with errors that quote the offending text. Where an option is repeated, last picks the final
// value, or null if there is none; the pointer refers into the Options object and must not outlive
// it.
const std::string* Options::last(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? nullptr : &it->second.back();
}

Result<Options> parse_options(const Args& args, const OptionSpec& spec) {
  Options o;
  bool only_positional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument are positionals too; testing for empty comes before a[0] is
    // read.
    if (only_positional || a == "-" || a.empty() || a[0] != '-') {
      o.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      only_positional = true;
      continue;
    }
    // Accepted whatever the spec says. Parsing goes on, so a bad option after --help is still an
    // error.
    if (a == "-h" || a == "--help") {
      o.flags.insert("help");
      continue;
    }
    // Short options never take a value, and a positional such as -5 has to come after "--".
    if (a.size() >= 2 && a[1] != '-') {  // -y, or several short flags together
      for (size_t k = 1; k < a.size(); ++k) {
        auto it = spec.short_flags.find(a[k]);
        if (it == spec.short_flags.end()) return Error{"unknown option " + a};
        o.flags.insert(it->second);
      }
      continue;
    }
    const size_t eq = a.find('=');
    // Split at the first '=' only: "--set=gain=0.5" gives the name "set" and the value "gain=0.5".
    const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (spec.with_value.count(name)) {
      if (eq != std::string::npos) {
        o.values[name].push_back(a.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        // The next argument is taken as it is, even if it starts with '-'.
        o.values[name].push_back(args[++i]);
      } else {
        return Error{"--" + name + " needs a value"};
      }
    } else if (spec.flags.count(name)) {
      if (eq != std::string::npos) return Error{"--" + name + " takes no value, not \"" + a.substr(eq + 1) + "\""};
      o.flags.insert(name);
    } else {
      return Error{"unknown option " + a};
    }
  }
  return o;
}

Result<long> parse_whole(const std::string& text, long lo, long hi, const std::string& what) {
  long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Stopping short of the end refuses "12px"; overflow sets ec and gets the same message.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi)
    return Error{what + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not \"" +
                 text + "\""};
  return v;
}

Result<double> parse_number(const std::string& text, double lo, double hi, const std::string& what) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod also reads "inf" and "nan", and a NaN would pass both range comparisons, so isfinite is
  // needed.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v) || v < lo || v > hi) {
    char range[64];
    std::snprintf(range, sizeof range, "%g to %g", lo, hi);
    return Error{what + " takes a number from " + range + ", not \"" + text + "\""};
  }
  return v;
}

Result<Size> parse_size(const std::string& text) {
  const Error bad{"--size takes WIDTHxHEIGHT, each from 1 to 16384, for example 1920x1080, not \"" + text + "\""};
  const size_t x = text.find('x');
  if (x == std::string::npos) return bad;
  // For "1920x1080x2" the second part is "1080x2", which is refused.
  const Result<long> w = parse_whole(text.substr(0, x), 1, 16384, "--size");
  const Result<long> h = parse_whole(text.substr(x + 1), 1, 16384, "--size");
  if (!w || !h) return bad;
  return Size{static_cast<int>(*w), static_cast<int>(*h)};
}

Result<Rate> parse_rate(const std::string& text) {
  const Error bad{"--rate takes frames per second above 0 and at most 1000 (25, 29.97 or 30000/1001), not \"" + text +
                  "\""};
  const size_t slash = text.find('/');
  if (slash != std::string::npos) {
    const Result<long> num = parse_whole(text.substr(0, slash), 1, 1000000, "--rate");
    const Result<long> den = parse_whole(text.substr(slash + 1), 1, 1000000, "--rate");
    if (!num || !den || static_cast<double>(*num) / static_cast<double>(*den) > 1000) return bad;
    // The fraction is kept as given, so 30000/1001 stays exact.
    return Rate{static_cast<int>(*num), static_cast<int>(*den)};
  }
  const Result<double> v = parse_number(text, 0, 1000, "--rate");
  // parse_number's range includes 0, which is no rate.
  if (!v || !(*v > 0)) return bad;
  // Decimal rates as a fraction over 1000 (29.97 is 29970/1000), reduced where whole.
  const long scaled = std::lround(*v * 1000);
  // A tiny rate can round to nothing: 0.0004 gives 0.4, then 0.
  if (scaled <= 0) return bad;
  // 25 becomes 25000 and so 25/1, while 23.976 stays 23976/1000.
  if (scaled % 1000 == 0) return Rate{static_cast<int>(scaled / 1000), 1};
  return Rate{static_cast<int>(scaled), 1000};
}

}  // namespace vornel::cli
