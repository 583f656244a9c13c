// SPDX-License-Identifier: MIT
// Reading a PNG back in the command's tests: libpng's simplified API, any colour type as RGBA.
#ifndef VORNEL_TESTS_PNG_READ_H
#define VORNEL_TESTS_PNG_READ_H

#include <png.h>

#include <string>

#include "image.h"
#include "vornel_host/result.h"

inline vornel::host::Result<vornel::cli::Image> read_png(const std::string& path) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str()))
    return vornel::host::Error{"cannot read " + path + ": " + img.message};
  img.format = PNG_FORMAT_RGBA;
  vornel::cli::Image image;
  image.width = static_cast<int>(img.width);
  image.height = static_cast<int>(img.height);
  image.pixels.assign(static_cast<size_t>(img.width) * img.height, vornel::cli::Rgba{0, 0, 0, 0});
  if (!png_image_finish_read(&img, nullptr, image.pixels.data(), 0, nullptr)) {
    png_image_free(&img);
    return vornel::host::Error{"cannot read " + path + ": " + img.message};
  }
  return image;
}

#endif
