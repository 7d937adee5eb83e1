/*
 * Pins the conversion between Unicode text and code page 866 bytes: one mixed string goes there
 * and back, and a table gives single code points with the byte or the refusal each must get.
 */
#include "base/cp866.h"

#include <gtest/gtest.h>

namespace kelm {
namespace {

TEST(Cp866, ConvertsCyrillicAndBoxDrawingBothWays) {
    const std::string bytes = cp866("ДАРВЕЛ ┌─┐│└┘ Студент");
    // One byte per character: 6 + 1 + 6 + 1 + 7 = 21, so index 7 is the first frame character.
    EXPECT_EQ(bytes.size(), 21u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x84);  // Д
    EXPECT_EQ(static_cast<unsigned char>(bytes[7]), 0xDA);  // ┌
    EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 0xC4);  // ─
    EXPECT_EQ(utf8FromCp866(bytes), "ДАРВЕЛ ┌─┐│└┘ Студент");
    EXPECT_EQ(unicodeOfCp866(0xB3), U'│');
}

TEST(Cp866, KeyboardCharactersThatCodePage866Holds) {
    struct Case {
        char32_t cp;
        int byte;  // -1: refused
    };
    const Case cases[] = {{U'a', 'a'},  {U'~', '~'},  {U'И', 0x88}, {U'я', 0xEF},  {U'Ё', 0xF0},
                          {U'ё', 0xF1}, {U'№', 0xFC}, {U'│', 0xB3}, {U'\n', -1},   {U'\x7f', -1},
                          {U'€', -1},   {U'ß', -1},   {U'😀', -1},   {0x110000, -1}};
    for (const auto& c : cases) {
        // No row expects byte 0, so value_or(0) turns an unexpected refusal into a failed
        // comparison.
        const auto b = cp866OfUnicode(c.cp);
        if (c.byte < 0)
            EXPECT_FALSE(b.has_value()) << std::hex << static_cast<unsigned>(c.cp);
        else
            EXPECT_EQ(b.value_or(0), c.byte) << std::hex << static_cast<unsigned>(c.cp);
    }
}

}  // namespace
}  // namespace kelm
