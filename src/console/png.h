// PNG pictures of the screen models (libpng): the chart's answer-key file, the kitty frames, the
// saved screens.
#pragma once

#include <string>

#include "console/graphics_image.h"

namespace kelm {

// The PNG encoding of an image (8-bit RGB); `fast` trades size for time (animation frames).
std::string encodePng(const RgbImage& image, bool fast = false);

// Writes the image to `path` as PNG; throws std::runtime_error when the file cannot be written.
void writePngFile(const RgbImage& image, const std::string& path);

}  // namespace kelm
