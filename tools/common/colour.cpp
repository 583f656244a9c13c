// SPDX-License-Identifier: MIT
#include "colour.h"

namespace vornel::colour {

namespace {

// One row per known matrix, searched by the lookups in both directions. Matrix::unknown has no
// row, so its names fall through to "".
const struct {
  Matrix matrix;
  const char *name, *space_tag;
} kMatrices[] = {{Matrix::bt601, "bt601", "smpte170m"}, {Matrix::bt709, "bt709", "bt709"},
                 {Matrix::bt2020, "bt2020", "bt2020nc"}};

const struct {
  Range range;
  const char* name;
} kRanges[] = {{Range::limited, "tv"}, {Range::full, "pc"}};

}  // namespace

const char* const kReadingForms = "bt601, bt709 or bt2020, optionally with ,tv (limited range) or ,pc (full range)";

const char* matrix_name(Matrix m) {
  for (const auto& k : kMatrices)
    if (k.matrix == m) return k.name;
  return "";
}

const char* space_tag(Matrix m) {
  for (const auto& k : kMatrices)
    if (k.matrix == m) return k.space_tag;
  return "";
}

Matrix matrix_of(const std::string& name) {
  for (const auto& k : kMatrices)
    if (name == k.name || name == k.space_tag) return k.matrix;
  // Aliases that are only read: a row holds the one tag space_tag gives back, so "bt470bg" comes
  // back as "smpte170m".
  if (name == "bt470bg") return Matrix::bt601;
  if (name == "bt2020-ncl") return Matrix::bt2020;
  return Matrix::unknown;
}

Matrix untagged_matrix(int height) { return height >= 720 ? Matrix::bt709 : Matrix::bt601; }

bool parse_reading(const std::string& text, Reading& out, std::string& error) {
  const size_t comma = text.find(',');
  // Without a comma the count is npos, which takes the whole text.
  const std::string matrix = text.substr(0, comma);
  Reading r;
  // Only the short names count here: "smpte170m", which matrix_of takes, is refused.
  for (const auto& k : kMatrices)
    if (matrix == k.name) r.matrix = k.matrix;
  if (comma != std::string::npos) {
    const std::string range = text.substr(comma + 1);
    for (const auto& k : kRanges)
      if (range == k.name) r.range = k.range;
    // A range given but not known clears the matrix too, so the one check below refuses "bt709,xx"
    // and "bt709," as well as a wrong matrix.
    if (r.range == Range::unknown) r.matrix = Matrix::unknown;
  }
  if (r.matrix == Matrix::unknown) {
    error = "--input-colour takes " + std::string(kReadingForms) + " (bt709,tv), not \"" + text + "\"";
    return false;
  }
  out = r;
  return true;
}

std::string reading_text(const Reading& r) {
  if (!r.given()) return "";
  std::string text = matrix_name(r.matrix);
  // Range::unknown matches no row, so the text then ends without a comma.
  for (const auto& k : kRanges)
    if (k.range == r.range) text += std::string(",") + k.name;
  return text;
}

}  // namespace vornel::colour
