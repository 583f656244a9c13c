// SPDX-License-Identifier: MIT
#include "engine/dllutils.h"

#include <stdio.h>
#include <string.h>

// Sizes an XPM from its header: "16 8 3 1" gives 8 + 3 + 1 = 12 lines; without three leading
// integers, lines and size are 0.
int xpm_num_lines(const char* const* xpm) {
  int width = 0;
  int height = 0;
  int palette_entries = 0;
  if (sscanf(xpm[0], "%i %i %i", &width, &height, &palette_entries) != 3) return 0;
  return height + palette_entries + 1;
}

int xpm_size(const char* const* xpm) {
  const int lines = xpm_num_lines(xpm);
  int size = 0;
  for (int i = 0; i < lines; ++i) size += (int)strlen(xpm[i]) + 1;
  return size;
}
