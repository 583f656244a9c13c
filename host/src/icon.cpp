// SPDX-License-Identifier: MIT
#include "vornel_host/icon.h"

#include <map>
#include <sstream>

namespace vornel::host {
namespace {

// Decodes an XPM image, given as separate lines in the order header, colours, pixel rows, into
// 32-bit ARGB pixels. decode_xpm checks the header, builds a palette from the colour lines and
// looks up each pixel's key in it. xpm_line_count uses the same header parser, so a caller can
// learn how many lines belong to an image before decoding it. A malformed line gives an Error and
// no partial icon.
struct Header {
  int width, height, colours, cpp;
};

// Text after the fourth number is ignored.
Result<Header> parse_header(const std::string& line) {
  std::istringstream in(line);
  Header h{};
  if (!(in >> h.width >> h.height >> h.colours >> h.cpp))
    return Error{"XPM header \"" + line + "\" is not \"width height colours chars-per-pixel\""};
  // These limits keep the later arithmetic small: at most 4096 * 4096 = 16777216 pixels and 4096 *
  // 8 = 32768 characters in a row. Ruling out negatives also makes the casts to size_t sound.
  if (h.width <= 0 || h.height <= 0 || h.colours <= 0 || h.cpp <= 0 || h.width > 4096 || h.height > 4096 || h.cpp > 8 ||
      h.colours > 1 << 20)
    return Error{"XPM header \"" + line + "\" has sizes out of range"};
  return h;
}

// None becomes 0, fully transparent; other colours get alpha 0xFF. Each hex digit shifts the
// earlier ones up by four bits, so "#10A0ff" gives 0xFF10A0FF.
Result<uint32_t> parse_colour(const std::string& spec) {
  if (spec == "None") return 0u;
  if (spec.size() == 7 && spec[0] == '#') {
    uint32_t rgb = 0;
    for (size_t i = 1; i < 7; ++i) {
      const char c = spec[i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                               : -1;
      if (digit < 0) return Error{"bad colour \"" + spec + "\""};
      rgb = rgb << 4 | static_cast<uint32_t>(digit);
    }
    return 0xFF000000u | rgb;
  }
  return Error{"unsupported colour \"" + spec + "\" (only None and #RRGGBB)"};
}

}  // namespace

Result<size_t> xpm_line_count(const std::string& header) {
  Result<Header> h = parse_header(header);
  if (!h) return Error{h.error()};
  return static_cast<size_t>(h->height) + static_cast<size_t>(h->colours) + 1;
}

Result<Icon> decode_xpm(const std::vector<std::string>& lines) {
  if (lines.empty()) return Error{"XPM image without lines"};
  Result<Header> h = parse_header(lines[0]);
  if (!h) return Error{h.error()};
  // For height 16 and 4 colours this is 21. The exact match keeps the line indices below in
  // bounds: colours at 1 to 4, rows at 5 to 20.
  const size_t expected = static_cast<size_t>(h->height) + static_cast<size_t>(h->colours) + 1;
  if (lines.size() != expected)
    return Error{"XPM image has " + std::to_string(lines.size()) + " lines; its header announces " +
                 std::to_string(expected)};
  Icon icon;
  icon.width = h->width;
  icon.height = h->height;
  icon.colours = h->colours;
  icon.chars_per_pixel = h->cpp;
  std::map<std::string, uint32_t> palette;
  const size_t cpp = static_cast<size_t>(h->cpp);
  for (int i = 1; i <= h->colours; ++i) {
    const std::string& line = lines[static_cast<size_t>(i)];
    if (line.size() < cpp + 1) return Error{"XPM colour line " + std::to_string(i) + " is too short"};
    // The key is cut by position, not read as a word, because a blank can be a key character.
    const std::string key = line.substr(0, cpp);
    std::istringstream rest(line.substr(cpp));
    std::string context, colour;
    // Only the first context and colour pair is read, and it must be the "c" one.
    if (!(rest >> context >> colour) || context != "c")
      return Error{"XPM colour line " + std::to_string(i) + " has no \"c\" colour"};
    Result<uint32_t> argb = parse_colour(colour);
    if (!argb) return Error{"XPM colour line " + std::to_string(i) + ": " + argb.error()};
    if (!palette.emplace(key, *argb).second) return Error{"XPM colour key \"" + key + "\" is defined twice"};
    icon.keys.push_back(key);
  }
  icon.argb.reserve(static_cast<size_t>(h->width) * static_cast<size_t>(h->height));
  for (int y = 0; y < h->height; ++y) {
    const std::string& row = lines[static_cast<size_t>(1 + h->colours + y)];
    if (row.size() != static_cast<size_t>(h->width) * cpp)
      return Error{"XPM pixel row " + std::to_string(y) + " has " + std::to_string(row.size()) + " characters, not " +
                   std::to_string(static_cast<size_t>(h->width) * cpp)};
    // With two characters per pixel, x = 3 reads characters 6 and 7. Pixels are appended row by
    // row, so (x, y) ends up at y * width + x.
    for (size_t x = 0; x < static_cast<size_t>(h->width); ++x) {
      const auto it = palette.find(row.substr(x * cpp, cpp));
      if (it == palette.end())
        return Error{"XPM pixel row " + std::to_string(y) + " uses an undefined key \"" + row.substr(x * cpp, cpp) +
                     "\""};
      icon.argb.push_back(it->second);
    }
  }
  return icon;
}

}  // namespace vornel::host
