// PNG files read back as RGB pictures, for tests of the pictures the program writes.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <string>

#include "console/graphics_image.h"

namespace kelm::testing_png {

// The picture in a PNG file; empty, with a test failure, when it cannot be read.
inline RgbImage readPngFile(const std::string& path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    RgbImage img;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        ADD_FAILURE() << path << ": " << png.message;
        return img;
    }
    png.format = PNG_FORMAT_RGB;
    img.width = static_cast<int>(png.width);
    img.height = static_cast<int>(png.height);
    img.rgb.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, img.rgb.data(), 0, nullptr)) ADD_FAILURE() << png.message;
    return img;
}

}  // namespace kelm::testing_png
