// Code page 866 texts.
//
// The program's texts are written in UTF-8 in the sources and held as code page 866 bytes, one byte
// a character, so that lengths, columns and the fit rule count characters. The conversion tables
// are built once from iconv.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelm {

// UTF-8 text to code page 866 bytes. A character that code page 866 lacks becomes '?'.
std::string cp866(std::string_view utf8);

// Code page 866 bytes back to UTF-8.
std::string utf8FromCp866(std::string_view cp866Text);

// The Unicode character of one code page 866 byte (bytes below 32 map to themselves).
char32_t unicodeOfCp866(unsigned char byte);

// The code page 866 byte of a Unicode character typed at the keyboard, or nothing when code page 866
// has no such character. Control characters (below 32, and 127) are not characters here.
std::optional<unsigned char> cp866OfUnicode(char32_t cp);

}  // namespace kelm
