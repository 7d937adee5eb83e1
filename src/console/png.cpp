/*
 * Wraps libpng's simplified API: both writers take the same header and pass the packed RGB rows
 * straight from the image, one to memory, one to a file, and turn a failure into an exception.
 */
#include "console/png.h"

#include <png.h>

#include <stdexcept>

namespace kelm {

namespace {

// Zeroing also leaves `opaque` null, as libpng requires. The pixel vector's length is never passed
// on, so it must hold 3 × width × height bytes.
png_image pngHeader(const RgbImage& image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    return png;
}

}  // namespace

std::string encodePng(const RgbImage& image, bool fast) {
    png_image png = pngHeader(image);
    if (fast) png.flags |= PNG_IMAGE_FLAG_FAST;
    // An upper bound, so one write suffices; the call then sets `size` to the bytes used.
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
    std::string out(size, '\0');
    // Stride 0 means rows without padding, 960 bytes at width 320.
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgb.data(), 0, nullptr))
        throw std::runtime_error(std::string("PNG encoding failed: ") + png.message);
    out.resize(size);
    return out;
}

void writePngFile(const RgbImage& image, const std::string& path) {
    png_image png = pngHeader(image);
    if (!png_image_write_to_file(&png, path.c_str(), 0, image.rgb.data(), 0, nullptr))
        throw std::runtime_error(path + ": " + png.message);
}

}  // namespace kelm
