// SPDX-License-Identifier: MIT
// Measuring an XPM image given as its array of lines (header, colour lines, pixel rows).
#ifndef VORNEL_DLLUTILS_H
#define VORNEL_DLLUTILS_H

// The number of lines: height + colours + 1, from the header "width height colours cpp".
int xpm_num_lines(const char* const* xpm);

// The bytes all lines take, each line's terminating NUL included.
int xpm_size(const char* const* xpm);

#endif
