// SPDX-License-Identifier: MIT
// How vornel reads the colours of a YUV picture: the matrix a picture that does not say its
// own is read with, and the reading the user asks for instead (--input-colour). Plain C++
// without FFmpeg, so that vornel run, the hand-off commands and the designer page share it.
#ifndef VORNEL_COLOUR_H
#define VORNEL_COLOUR_H

#include <string>

namespace vornel::colour {

// The YUV matrices vornel reads and names, by FFmpeg's names of them (the scale filter's
// in_color_matrix): "bt601", "bt709", "bt2020".
enum class Matrix { unknown, bt601, bt709, bt2020 };
enum class Range { unknown, limited, full };

const char* matrix_name(Matrix m);  // "bt601", ...; "" for unknown
// FFmpeg's name of the colour space tag a picture read with the matrix is written with
// ("smpte170m" for BT.601, as H.264 tags it; "bt709"; "bt2020nc"); "" for unknown.
const char* space_tag(Matrix m);
// The matrix of a name of it as FFmpeg's scale filter or a browser's VideoColorSpace gives it
// ("bt601", "smpte170m", "bt470bg", "bt709", "bt2020", "bt2020-ncl"); unknown for any other.
Matrix matrix_of(const std::string& name);

// The matrix of a YUV picture of this height that does not say its own: BT.709 from 720 lines
// up, BT.601 below, as video editors and most players read such a picture (and as vornel run
// writes RGB input as YUV).
Matrix untagged_matrix(int height);

// --input-colour MATRIX[,RANGE]: MATRIX one of bt601, bt709, bt2020; RANGE tv (limited,
// 16..235) or pc (full, 0..255). Without a range the input's own is kept (the limited range
// where it says none, the full range for the yuvj formats).
struct Reading {
  Matrix matrix = Matrix::unknown;  // unknown: the input's own, or untagged_matrix
  Range range = Range::unknown;     // unknown: the input's own
  bool given() const { return matrix != Matrix::unknown; }
};

// Reads an --input-colour value into `out`; false, with the reason in `error`, when it is not
// one (out is then left as it was).
bool parse_reading(const std::string& text, Reading& out, std::string& error);

// The value again, as --input-colour takes it ("bt709" or "bt709,tv"); "" when none was given.
std::string reading_text(const Reading& r);

// What --input-colour takes, for the help and the errors.
extern const char* const kReadingForms;

}  // namespace vornel::colour

#endif
