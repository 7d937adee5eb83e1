#include "base/cp866.h"

#include <gtest/gtest.h>

namespace kelm {
namespace {

TEST(Cp866, ConvertsCyrillicAndBoxDrawingBothWays) {
    const std::string bytes = cp866("ДАРВЕЛ ┌─┐│└┘ Студент");
    EXPECT_EQ(bytes.size(), 21u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x84);  // Д
    EXPECT_EQ(static_cast<unsigned char>(bytes[7]), 0xDA);  // ┌
    EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 0xC4);  // ─
    EXPECT_EQ(utf8FromCp866(bytes), "ДАРВЕЛ ┌─┐│└┘ Студент");
    EXPECT_EQ(unicodeOfCp866(0xB3), U'│');
}

}  // namespace
}  // namespace kelm
