// The number forms written into caller buffers, so that the output paths of the console (the
// search's counter and progress lines among them) format without touching the heap.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelm::format {

// Longest free form: sign, 16 digits, point, "E+308", trailing blank.
inline constexpr std::size_t kFreeFormMax = 32;

// Writes the free form of `value` into `out` (at least kFreeFormMax bytes); returns its length.
std::size_t freeFormTo(char* out, double value);

// Writes the picture form into `out` when it fits in `capacity` bytes; returns the full length of
// the result either way (a result longer than `capacity` is cut).
std::size_t pictureFormatTo(char* out, std::size_t capacity, std::string_view picture, double value);

}  // namespace kelm::format
