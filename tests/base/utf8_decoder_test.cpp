#include "base/utf8_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace kelm {
namespace {

// The results written compactly: a character as itself (UTF-8 again), an invalid sequence as '!'.
std::string shown(const std::vector<Utf8Result>& results) {
    std::string s;
    for (const Utf8Result& r : results) {
        if (r.kind == Utf8Result::Invalid) {
            s += '!';
            continue;
        }
        const char32_t c = r.cp;
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (c >> 18));
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return s;
}

TEST(Utf8Decoder, EdgeCasesOfTheMaximalSubpartRule) {
    struct Case {
        const char* bytes;
        const char* decoded;
    };
    const Case cases[] = {
        {"Иванов", "Иванов"},
        {"ТЭ-41", "ТЭ-41"},
        {"a\xE2\x82\xAC\xF0\x9F\x98\x80z", "a€😀z"},  // three and four bytes
        {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},  // the smallest and largest of each
                                                                       // length
        {"\x80", "!"},                                                 // a lone continuation byte
        {"\xBF\x80", "!!"},                                            // each stray continuation byte once
        {"\xC0\xAF", "!!"},  // overlong '/': C0 is never a first byte
        {"\xC1\xBF", "!!"},
        {"\xE0\x80\xAF", "!!!"},       // overlong three-byte form: E0 needs A0–BF next
        {"\xF0\x8F\xBF\xBF", "!!!!"},  // overlong four-byte form
        {"\xED\xA0\x80", "!!!"},       // a surrogate
        {"\xF4\x90\x80\x80", "!!!!"},  // above U+10FFFF
        {"\xF5\x80", "!!"},            // F5–FF never begin a sequence
        {"\xFF"
         "a",
         "!a"},
        {"\xD0"
         "a",
         "!a"},  // cut short by an ASCII character, which stays
        {"\xE2\x82"
         "b",
         "!b"},                  // one Invalid for the whole cut-short sequence
        {"\xD0\xD0\x98", "!И"},  // cut short by the start of a character, which stays
        {"\xF0\x9F\x98", "!"},   // cut short by the end of the input
        {"\xD0", "!"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(decodeUtf8(c.bytes)), c.decoded) << c.bytes;
}

TEST(Utf8Decoder, ACharacterMayArriveInPieces) {
    Utf8Decoder d;
    std::vector<Utf8Result> out;
    const std::string bytes = "Ж😀";
    for (size_t i = 0; i < bytes.size(); ++i) {
        d.feed(static_cast<unsigned char>(bytes[i]), out);
        const bool lastOfCharacter = i == 1 || i == bytes.size() - 1;
        EXPECT_EQ(d.pending(), !lastOfCharacter) << i;
    }
    EXPECT_EQ(shown(out), bytes);
    d.flush(out);  // nothing open: nothing more
    EXPECT_EQ(out.size(), 2u);
}

}  // namespace
// A text from outside keeps its characters and loses every control character (C0, DEL, C1), so that
// no escape sequence is left whole; an invalid sequence is U+FFFD.
TEST(WithoutControls, KeepsCharactersAndDropsControls) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"Связь прервана.", "Связь прервана."},
        {"\x1b]52;c;aGk=\x07title", "]52;c;aGk=title"},
        {"a\r\nb\tc\x7f", "abc"},
        {"x\xc2\x9b" "31my", "x31my"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {std::string("nul\0end", 7), "nulend"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(withoutControls(c.in), c.out) << c.in;
}

}  // namespace kelm
