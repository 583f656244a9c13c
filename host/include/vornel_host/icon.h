// SPDX-License-Identifier: MIT
// Decoding an XPM icon given as its lines (header, colour lines, pixel rows).
#ifndef VORNEL_HOST_ICON_H
#define VORNEL_HOST_ICON_H

#include <cstdint>
#include <string>
#include <vector>

#include "vornel_host/result.h"

namespace vornel::host {

struct Icon {
  int width = 0;
  int height = 0;
  int colours = 0;  // palette entries, "None" included
  int chars_per_pixel = 0;
  std::vector<uint32_t> argb;     // width x height, 0xAARRGGBB; alpha 0 where the palette says None
  std::vector<std::string> keys;  // the palette's keys, in order
};

// The number of lines the XPM header announces (header + colours + rows), or an error.
Result<size_t> xpm_line_count(const std::string& header);

// Decodes the lines; supports the "c" context with "None" and "#RRGGBB" colours.
Result<Icon> decode_xpm(const std::vector<std::string>& lines);

}  // namespace vornel::host

#endif
