// Expected screens for the screen tests: start from what the screen showed, paint the texts and
// colours a screen must show, and compare every cell (character and attribute).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cp866.h"
#include "console/console.h"
#include "console/screen.h"

namespace kelm::test {

class ExpectedScreen {
  public:
    explicit ExpectedScreen(Cell everywhere) { grid.fill(everywhere); }
    explicit ExpectedScreen(const TextGrid& start) : grid(start) {}

    // A text (UTF-8) in one colour from row, col.
    ExpectedScreen& put(int row, int col, std::string_view utf8, std::uint8_t attr) {
        const std::string bytes = cp866(utf8);
        for (size_t i = 0; i < bytes.size(); ++i)
            grid.at(row, col + static_cast<int>(i)) = Cell{static_cast<unsigned char>(bytes[i]), attr};
        return *this;
    }
    // Blanks in one colour over columns first..last.
    ExpectedScreen& blank(int row, int first, int last, std::uint8_t attr) {
        for (int c = first; c <= last; ++c) grid.at(row, c) = Cell{' ', attr};
        return *this;
    }

    TextGrid grid;
};

inline std::string describeAttr(std::uint8_t a) {
    std::ostringstream o;
    o << Attr::fg(a) << " on " << Attr::bg(a) << (Attr::blink(a) ? " blink" : "");
    return o.str();
}

// Compares rows first..last cell by cell; names the first differing cell of every differing row.
inline ::testing::AssertionResult sameCells(const TextGrid& actual, const TextGrid& expected, int first = 1,
                                            int last = TextGrid::kRows) {
    std::ostringstream diff;
    for (int r = first; r <= last; ++r) {
        for (int c = 1; c <= expected.cols(); ++c) {
            const Cell& a = actual.at(r, c);
            const Cell& e = expected.at(r, c);
            if (a == e) continue;
            diff << "\nrow " << r << " col " << c << ": expected '"
                 << utf8FromCp866(std::string(1, static_cast<char>(e.ch))) << "' " << describeAttr(e.attr)
                 << ", got '" << utf8FromCp866(std::string(1, static_cast<char>(a.ch))) << "' "
                 << describeAttr(a.attr) << "\n  expected |" << utf8FromCp866(expected.rowText(r)) << "|\n"
                 << "  actual   |" << utf8FromCp866(actual.rowText(r)) << "|";
            break;
        }
    }
    if (diff.str().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << diff.str();
}

}  // namespace kelm::test

namespace kelm::test {

// A scripted keyboard that keeps a copy of the text screen at every key the console reads, so that a
// screen can be checked before the ENTER pause clears it.
class SnapshotKeyboard : public ScriptKeyboard {
  public:
    explicit SnapshotKeyboard(std::string script) : ScriptKeyboard(std::move(script)) {}
    Key readKey() override {
        if (console != nullptr) atKeys.push_back(console->textScreen());
        return ScriptKeyboard::readKey();
    }
    const Console* console = nullptr;
    std::vector<TextGrid> atKeys;
};

}  // namespace kelm::test
