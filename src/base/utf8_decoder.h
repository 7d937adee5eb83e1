// UTF-8 as a keyboard delivers it: one byte at a time, in pieces that may split a character.
//
// The decoder follows the Unicode rule of the maximal subpart: every byte that cannot begin or go on
// a well-formed sequence, and every sequence cut short by such a byte, gives one Invalid result, so
// that one bad byte costs one refusal and never the character that follows it. Overlong forms,
// surrogates (U+D800–U+DFFF) and values above U+10FFFF are invalid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelm {

struct Utf8Result {
    enum Kind { Character, Invalid };
    Kind kind = Invalid;
    char32_t cp = 0;  // for Character
    bool operator==(const Utf8Result&) const = default;
};

class Utf8Decoder {
  public:
    // Feeds one byte and appends what it completes to `out`: nothing while a sequence is open, one
    // result, or two (Invalid for the open sequence that this byte cuts short, then the byte's own
    // result when it is a character by itself).
    void feed(unsigned char byte, std::vector<Utf8Result>& out);
    // No more bytes are coming now (end of input, or a pause in typing): an open sequence is Invalid.
    void flush(std::vector<Utf8Result>& out);
    // A sequence is open: more bytes of the same character are expected.
    bool pending() const { return need_ > 0; }

  private:
    void start(unsigned char byte, std::vector<Utf8Result>& out);
    char32_t cp_ = 0;
    int need_ = 0;              // continuation bytes still expected
    unsigned char low_ = 0x80;  // the range of the next continuation byte
    unsigned char high_ = 0xBF;
};

// Appends the UTF-8 encoding of one character.
void appendUtf8(std::string& out, char32_t cp);

// A whole text (such as a window's text-input event), decoded and flushed.
std::vector<Utf8Result> decodeUtf8(std::string_view bytes);
// A UTF-8 text from outside as it may be shown on a terminal: without its control characters (C0, DEL
// and C1: no escape sequence, no line break, nothing that a terminal acts on), each invalid sequence as
// U+FFFD.
std::string withoutControls(std::string_view utf8);

}  // namespace kelm
