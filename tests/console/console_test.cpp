/*
 * Drives a Console from scripted keystrokes and checks what it leaves behind: character cells,
 * cursor, attributes, pixels, and the display's tallies of presents, bells and sleep. Table cases
 * mostly build a new Rig each, so no cursor, colour or screen content carries over from one case
 * to the next. Tests that need another display or a nonzero pause unit wire up display, keyboard
 * and Console themselves. Rows and columns count from 1, pixels from 0, and rows are compared at
 * full width, trailing blanks included. Interrupt requests live outside the Console, so a test
 * that raises one must also clear it.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "base/cp866.h"
#include "base/fault.h"

namespace kelm {
namespace {

using std::chrono::microseconds;

// A console on a scripted keyboard; every row starts as a row of its own letter where asked.
struct Rig {
    // A pause unit of zero keeps waits from sleeping, so a Rig suits tests that are not about
    // time.
    explicit Rig(std::string script = {}) : keys(std::move(script)), con(display, keys, microseconds(0)) {}
    // Row 1 gets ten 'A's and row 25 ten 'Y's, so a moved row is known by its letter. Ten
    // characters stay clear of the last column, so filling row 25 does not itself scroll the
    // screen. The cursor is left on row 25, and callers place it again.
    void fillRows() {
        for (int r = 1; r <= 25; ++r) {
            con.locate(r, 1);
            con.printText(std::string(10, static_cast<char>('A' + r - 1)));
        }
    }
    std::string row(int r) const { return con.textScreen().rowText(r); }
    // The order of these members matters: they are built in declaration order, and con's
    // constructor is given both display and keys, so con has to come last.
    NullDisplay display;
    ScriptKeyboard keys;
    Console con;
};

// Fills with blanks up to the row width; a longer string would be cut. The width counts bytes,
// which equals cells only for code page 866 text, so Cyrillic must go through cp866() first.
std::string padded(std::string s, size_t width = 80) {
    s.resize(width, ' ');
    return s;
}

TEST(ConsoleOutput, FullRowWrapsAtOnceSoALineEndSkipsARow) {
    Rig t;
    t.con.locate(1, 1);
    t.con.printText(std::string(80, 'x'));
    EXPECT_EQ(t.con.cursorRow(), 2);
    EXPECT_EQ(t.con.cursorCol(), 1);
    // The cursor already stands on row 2, so this line end goes on to row 3 and leaves row 2
    // blank.
    t.con.endLine();
    t.con.printText("next");
    EXPECT_EQ(t.row(1), std::string(80, 'x'));
    EXPECT_EQ(t.row(2), padded(""));
    EXPECT_EQ(t.row(3), padded("next"));
}

TEST(ConsoleOutput, ScrollingMovesRowsOneTo24AndNeverRow25) {
    struct Case {
        int fromRow;
        bool scrolls;
    };
    // From row 23 the cursor simply steps down to 24. From 24 or 25 the upper rows move up by one
    // and the cursor ends on row 24 in both cases.
    for (const Case c : {Case{23, false}, Case{24, true}, Case{25, true}}) {
        Rig t;
        t.fillRows();
        t.con.setColor(14, 4);
        t.con.locate(c.fromRow, 5);
        t.con.endLine();
        EXPECT_EQ(t.con.cursorRow(), c.scrolls ? 24 : c.fromRow + 1);
        EXPECT_EQ(t.con.cursorCol(), 1);
        if (!c.scrolls) {
            EXPECT_EQ(t.row(1), padded("AAAAAAAAAA"));
            continue;
        }
        // Each row now holds the letter of the row below it: row 1 shows 'B' and row 23 shows 'X',
        // which was on row 24.
        for (int r = 1; r <= 23; ++r)
            EXPECT_EQ(t.row(r), padded(std::string(10, static_cast<char>('A' + r)))) << c.fromRow << " " << r;
        EXPECT_EQ(t.row(24), padded(""));
        EXPECT_EQ(Attr::bg(t.con.textScreen().at(24, 1).attr), 4) << "blanked in the current colour";
        EXPECT_EQ(t.row(25), padded(std::string(10, 'Y')));
    }
}

TEST(ConsoleOutput, WrapOnRow25ScrollsAndContinuesOnRow24) {
    Rig t;
    t.fillRows();
    t.con.locate(25, 79);
    // Two characters fill columns 79 and 80 exactly, and the wrap scrolls at once. The "3" needs
    // its own call: "123" in one piece would not fit at column 79 and would be moved as a whole.
    t.con.printText("12");
    t.con.printText("3");
    EXPECT_EQ(t.row(25), padded(std::string(10, 'Y'), 78) + "12");
    EXPECT_EQ(t.row(24), padded("3"));
    EXPECT_EQ(t.row(23), padded(std::string(10, 'X')));
}

TEST(ConsoleOutput, FitRuleMovesItemsThatWouldPassTheLastColumn) {
    struct Case {
        int col;
        int itemRow, itemCol;      // where the item starts
        int cursorRow, cursorCol;  // after it
    };
    // Five characters from column 77 would end at 81, so the item moves to row 6. From 76 they end
    // at 80, which fits, and the full row then wraps the cursor to row 6, column 1. From 70 the
    // cursor just stops at 75.
    const Case cases[] = {{77, 6, 1, 6, 6}, {76, 5, 76, 6, 1}, {70, 5, 70, 5, 75}};
    for (const auto& c : cases) {
        Rig t;
        t.con.locate(5, c.col);
        t.con.printNumber(123);  // " 123 ": five characters
        // The item begins with the blank that stands for the plus sign, so its first digit is one
        // column further on.
        EXPECT_EQ(t.con.textScreen().at(c.itemRow, c.itemCol + 1).ch, '1') << c.col;
        EXPECT_EQ(t.con.cursorRow(), c.cursorRow) << c.col;
        EXPECT_EQ(t.con.cursorCol(), c.cursorCol) << c.col;
    }
    Rig t;
    t.con.locate(5, 78);
    // The picture's full width counts, leading blanks included: five cells from column 78 would
    // reach 82.
    t.con.printUsing("###.#", 2.5);
    EXPECT_EQ(t.row(6), padded("  2.5"));
    t.con.locate(7, 78);
    t.con.printText("abcd");
    EXPECT_EQ(t.row(8), padded("abcd"));
}

TEST(ConsoleOutput, ItemsFollowEachOtherWithTheirOwnBlanks) {
    Rig t;
    t.con.locate(3, 1);
    t.con.printText(cp866("Вариант"));
    // A number brings a leading sign blank and a trailing blank, while text brings none, so no
    // separator is printed between the items.
    t.con.printNumber(849);
    t.con.printText("|");
    EXPECT_EQ(t.row(3), padded(cp866("Вариант 849 |")));
}

TEST(ConsoleColours, ForegroundBlinkAndBackgroundModulo8) {
    struct Case {
        int fg, bg;
        int shownFg, shownBg;
        bool blink;
    };
    // A foreground of 16 or more means blinking, with 16 taken off the colour: 30 shows as 14, and
    // 16 as 0. Backgrounds wrap at 8, so 9 shows as 1 and 14 as 6.
    const Case cases[] = {{15, 9, 15, 1, false}, {1, 13, 1, 5, false}, {14, 14, 14, 6, false},
                          {30, 4, 14, 4, true},  {16, 0, 0, 0, true},  {7, 0, 7, 0, false}};
    for (const auto& c : cases) {
        Rig t;
        t.con.setColor(c.fg, c.bg);
        t.con.locate(2, 2);
        t.con.printText("x");
        const auto a = t.con.textScreen().at(2, 2).attr;
        EXPECT_EQ(Attr::fg(a), c.shownFg) << c.fg << " on " << c.bg;
        EXPECT_EQ(Attr::bg(a), c.shownBg) << c.fg << " on " << c.bg;
        EXPECT_EQ(Attr::blink(a), c.blink) << c.fg << " on " << c.bg;
    }
}

TEST(ConsoleColours, StartsLightGreyOnBlackAndClearsInTheCurrentColour) {
    Rig t;
    EXPECT_EQ(t.con.currentAttr(), Attr::make(7, 0));
    t.con.setColor(14, 4);
    t.con.locate(10, 10);
    t.con.clearScreen();
    EXPECT_EQ(t.con.cursorRow(), 1);
    EXPECT_EQ(t.con.cursorCol(), 1);
    for (int r = 1; r <= 25; ++r)
        for (int c = 1; c <= 80; ++c) ASSERT_EQ(t.con.textScreen().at(r, c), (Cell{' ', Attr::make(14, 4)}));
}

TEST(ConsoleColours, OutOfRangeArgumentsAreFault5) {
    Rig t;
    // Each pair is one step outside a single limit while the other argument is valid, so either
    // check failing alone is noticed. The accepted extremes are tried at the end of the test.
    const std::vector<std::pair<int, int>> positions = {{0, 1}, {26, 1}, {1, 0}, {1, 81}};
    for (auto [r, c] : positions) {
        try {
            t.con.locate(r, c);
            ADD_FAILURE() << r << "," << c;
        } catch (const NumericFault& f) {
            // Caught by hand because EXPECT_THROW checks the type alone and not the fault code.
            EXPECT_EQ(f.code(), 5);
        }
    }
    const std::vector<std::pair<int, int>> colours = {{32, 0}, {-1, 0}, {0, 16}, {0, -1}};
    for (auto [fg, bg] : colours) {
        try {
            t.con.setColor(fg, bg);
            ADD_FAILURE() << fg << " on " << bg;
        } catch (const NumericFault& f) {
            EXPECT_EQ(f.code(), 5);
        }
    }
    EXPECT_NO_THROW(t.con.locate(25, 80));
    EXPECT_NO_THROW(t.con.setColor(31, 15));
}

TEST(ConsoleInterrupt, NextOutputEndsTheProgram) {
    // The script holds a complete answer so that inputText cannot run out of keys: end of input
    // throws the same ProgramInterrupted and would hide a missed interrupt.
    Rig t("y\n");
    const std::vector<void (*)(Console&)> outputs = {
        [](Console& c) { c.printText("x"); },      [](Console& c) { c.printNumber(1); },
        [](Console& c) { c.printUsing("##", 1); }, [](Console& c) { c.endLine(); },
        [](Console& c) { c.inputText("q"); },
    };
    for (auto output : outputs) {
        requestInterrupt();
        EXPECT_THROW(output(t.con), ProgramInterrupted);
        // Cleared in each round so that the request does not reach later output here or in other
        // tests.
        clearInterrupt();
    }
    // The interrupt must take effect before the output does: after five attempts no cell has
    // changed and the cursor has not moved.
    EXPECT_EQ(t.row(1), padded(""));
    EXPECT_EQ(t.con.cursorRow(), 1);
    t.con.printText("x");  // after clearing, output goes on
    EXPECT_EQ(t.row(1), padded("x"));
}

// --- line entry ----------------------------------------------------------------------------------

struct EntryCase {
    const char* script;
    const char* answer;
    const char* shown = nullptr;  // the echo, when it differs from the answer
};

TEST(ConsoleEntry, EditingKeys) {
    // In these scripts \b and \x01 take back the last character and \x1b empties the line; on an
    // empty line they do nothing, as the fourth case shows. \x02, \t and \x7f leave the line as it
    // is. Quotes are echoed as typed but are not part of the answer.
    const EntryCase cases[] = {
        {"ab\bc\n", "ac"}, {"abc\x1bxy\n", "xy"}, {"ab\x01\n", "a"}, {"\b\x1b\x01y\n", "y"},
        {"y\x02\n", "y"},  {"\t\x7fy\n", "y"},    {"a\x1b\n", ""},   {"\"q, r\"\n", "q, r", "\"q, r\""},
    };
    for (const auto& c : cases) {
        Rig t(c.script);
        t.con.locate(3, 1);
        EXPECT_EQ(t.con.inputText("Q"), c.answer) << c.script;
        EXPECT_EQ(t.row(3), padded(std::string("Q? ") + (c.shown ? c.shown : c.answer))) << c.script;
        EXPECT_EQ(t.con.cursorRow(), 4);
        EXPECT_EQ(t.con.cursorCol(), 1);
    }
}

// Every character of code page 866 is taken and echoed as one cell; a refused character only beeps;
// Backspace takes back one whole character.
TEST(ConsoleEntry, TakesCodePage866CharactersAndBeepsAtRefusedOnes) {
    const EntryCase cases[] = {
        {"Иванов\n", "Иванов"},
        {"ТЭ-41\n", "ТЭ-41"},
        {"Ив\x03ан\x03\n", "Иван"},
        {"Ёжик\b\bё\n", "Ёжё"},
        {"№ 5 ░▓│\n", "№ 5 ░▓│"},
    };
    for (const auto& c : cases) {
        Rig t(cp866(c.script));
        t.con.locate(3, 1);
        EXPECT_EQ(t.con.inputText("Q"), cp866(c.answer)) << c.script;
        EXPECT_EQ(t.row(3), padded(cp866(std::string("Q? ") + c.answer))) << c.script;
        // The expected bells are counted in the script itself: each \x03 stands for one refused
        // key, so the third case expects two. Counting bytes works on the UTF-8 text because \x03
        // cannot occur inside a multibyte character.
        EXPECT_EQ(t.display.bells, static_cast<long>(std::count(c.script, c.script + std::strlen(c.script), '\x03')))
            << c.script;
    }
}

TEST(ConsoleEntry, AnswersStayLiteral) {
    Rig t(cp866("н\nу\n"));
    EXPECT_NE(t.con.inputText(""), "y");  // a Cyrillic letter is not the Latin one it looks like
    EXPECT_NE(t.con.inputText(""), "y");
}

TEST(TypedKeys, UnicodeTextBecomesCodePage866KeysOrRefusals) {
    // The euro sign has no place in code page 866. \xD0 opens a two-byte sequence that never
    // completes, and it costs one refusal without swallowing the '1' after it. \xFF is never valid
    // UTF-8. The literal is split because "\xD01" would be read as a single escape.
    const std::vector<Key> keys = keysOfTypedText("Яz€\xD0" "1\xFF");
    const std::vector<Key> expected = {{Key::Char, '\x9F'}, {Key::Char, 'z'}, {Key::Refused, 0},
                                       {Key::Refused, 0},    {Key::Char, '1'}, {Key::Refused, 0}};
    ASSERT_EQ(keys.size(), expected.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i].kind, expected[i].kind) << i;
        EXPECT_EQ(keys[i].ch, expected[i].ch) << i;
    }
    EXPECT_EQ(keyOfCharacter(U'\t').kind, Key::Refused);
}

TEST(ConsoleEntry, TakesAtMost255Characters) {
    // The 45 surplus digits are dropped, and Enter still ends the entry after them.
    Rig t(std::string(300, '7') + "\n");
    t.con.locate(1, 1);
    EXPECT_EQ(t.con.inputText("", {.stayOnLine = true}), std::string(255, '7'));
    // "? " and 255 characters: three full rows and 17 characters on the fourth.
    EXPECT_EQ(t.con.cursorRow(), 4);
    EXPECT_EQ(t.con.cursorCol(), 18);
}

TEST(ConsoleEntry, EchoesInTheCurrentColourAndStaysOnLineOnRequest) {
    Rig t("42\n");
    t.con.setColor(4, 3);
    t.con.locate(10, 20);
    EXPECT_EQ(t.con.inputNumber(cp866("Ф"), {.stayOnLine = true}), 42.0f);
    EXPECT_EQ(t.con.cursorRow(), 10);
    // The prompt "Ф? " takes columns 20 to 22 and the digits 23 and 24, so the cursor rests on 25
    // when it stays on the line.
    EXPECT_EQ(t.con.cursorCol(), 25);
    EXPECT_EQ(t.con.textScreen().at(10, 23), (Cell{'4', Attr::make(4, 3)}));
}

TEST(ConsoleEntry, PromptIgnoresTheFitRule) {
    Rig t("z\n");
    t.con.locate(1, 78);
    // printText would move "abcd" to row 2 whole. A prompt is written cell by cell instead, so
    // "abc" fills columns 78 to 80 and the rest runs on.
    t.con.inputText("abcd");
    EXPECT_EQ(t.row(1), padded("", 77) + "abc");
    EXPECT_EQ(t.row(2), padded("d? z"));
}

TEST(ConsoleEntry, BackspaceReturnsAcrossAWrappedRow) {
    struct Case {
        int row;
        int wrappedTo;  // row of the third character
    };
    // "? " takes columns 77 and 78, 'a' and 'b' take 79 and 80, and 'c' wraps. The two backspaces
    // must then go back over the row edge and leave the cursor on column 80, where 'b' stood.
    // Starting on row 25, the wrap leads up to row 24, so going back means going down.
    for (const Case c : {Case{1, 2}, Case{24, 24}, Case{25, 24}}) {
        Rig t("abc\b\b\n");
        t.con.locate(c.row, 77);
        t.con.inputText("", {.stayOnLine = true});
        const int firstRow = c.row == 24 ? 23 : c.row;  // row 24 scrolled up on the wrap
        EXPECT_EQ(t.row(firstRow), padded("", 76) + "? a ") << c.row;
        EXPECT_EQ(t.row(c.wrappedTo), c.wrappedTo == firstRow ? t.row(firstRow) : padded("")) << c.row;
        EXPECT_EQ(t.con.cursorRow(), firstRow) << c.row;
        EXPECT_EQ(t.con.cursorCol(), 80) << c.row;
    }
}

TEST(ConsoleEntry, NumberEntryReadsTheLine) {
    // The typed line is read as a number from its start: text after the digits is ignored, an
    // empty line gives 0, and so does 1e39, which is too large for a float.
    const std::pair<const char*, float> cases[] = {
        {"12abc\n", 12}, {"\n", 0}, {" -.5\n", -0.5f}, {"1e39\n", 0}};
    for (auto [script, value] : cases) {
        Rig t(script);
        EXPECT_EQ(t.con.inputNumber("N"), value) << script;
    }
}

TEST(ConsoleEntry, EndOfInputEndsTheProgram) {
    // The script ends without Enter. The partial "ab" is not returned as an answer; the entry
    // throws as an interrupt would.
    Rig t("ab");
    EXPECT_THROW(t.con.inputText("Q"), ProgramInterrupted);
}

// --- waits -----------------------------------------------------------------------------------------

// Keeps a copy of the screen at every present.
struct SnapshotDisplay : NullDisplay {
    void present(const Console& c) override {
        NullDisplay::present(c);
        shown.push_back(c.textScreen());
    }
    std::vector<TextGrid> shown;
};

TEST(ConsoleWaits, EnterPauseAsksOnRow24ThenClearsBlueOnCyan) {
    SnapshotDisplay display;
    ScriptKeyboard keys("5\n");
    Console con(display, keys, microseconds(0));
    con.locate(3, 3);
    con.printText("old");
    con.enterPause();
    EXPECT_EQ(display.bells, 1);
    ASSERT_FALSE(display.shown.empty());
    // The last present came just before Enter was read, so it holds the prompt and the typed 5,
    // while con has been cleared since. The reference points into the vector, so nothing may be
    // presented while it is in use.
    const TextGrid& asked = display.shown.back();
    const std::string prompt = cp866("Нажмите клавишу <ENTER> для продолжения работы? 5");
    EXPECT_EQ(asked.rowText(24), padded(std::string(13, ' ') + prompt));
    EXPECT_EQ(asked.at(24, 14).attr, Attr::make(14, 4));
    for (int r = 1; r <= 25; ++r)
        for (int c = 1; c <= 80; ++c) ASSERT_EQ(con.textScreen().at(r, c), (Cell{' ', Attr::make(1, 3)}));
    EXPECT_EQ(con.cursorRow(), 1);
    EXPECT_EQ(con.cursorCol(), 1);
    EXPECT_EQ(con.currentAttr(), Attr::make(1, 3));
}

TEST(ConsoleWaits, PausesPresentAndSleepInProportion) {
    NullDisplay display;
    ScriptKeyboard keys;
    Console con(display, keys, microseconds(1000));
    // With a unit of 1000 microseconds, 50 steps sleep 50 ms. The display is shared by all rounds,
    // so differences are compared and not totals.
    for (int steps : {50, 550, 1000, 5000}) {
        const auto before = display.slept;
        const long presents = display.presents;
        con.pause(steps);
        EXPECT_EQ(display.slept - before, microseconds(1000 * steps));
        EXPECT_EQ(display.presents, presents + 1);
    }
    Console instant(display, keys, microseconds(0));
    const auto before = display.slept;
    instant.pause(5000);
    EXPECT_EQ(display.slept, before);
}

TEST(ConsoleWaits, TheTimeOfPresentingBelongsToThePause) {
    // Each present moves this display's clock on by 5 ms. The pause is measured on that clock, so
    // 50 steps of 1 ms leave 45 ms to sleep.
    struct SlowDisplay : NullDisplay {
        void present(const Console&) override { presented += std::chrono::milliseconds(5); }
        std::chrono::steady_clock::time_point now() const override { return NullDisplay::now() + presented; }
        std::chrono::microseconds presented{0};
    } display;
    ScriptKeyboard keys;
    Console con(display, keys, microseconds(1000));
    con.pause(50);
    EXPECT_EQ(display.slept, microseconds(45000));
    const auto before = display.slept;
    con.pause(1);  // a frame longer than the pause: no sleep at all
    EXPECT_EQ(display.slept, before);
}

TEST(ConsoleGraphics, ScrollingTheChartTextMovesThePictureWithIt) {
    NullDisplay display;
    ScriptKeyboard keys;
    Console con(display, keys, microseconds(0));
    con.enterGraphics();
    con.point(100, 8, 1);    // text row 2
    con.point(100, 190, 2);  // text row 24
    con.point(100, 195, 3);  // text row 25: never scrolls
    con.locate(24, 1);
    // A text row is 8 pixels high, so the scroll lifts the picture by 8: y 8 goes to 0 and y 190
    // to 182. The strip freed at row 24 is filled with colour 0, and y 195 lies below the scrolled
    // area.
    con.endLine();
    EXPECT_EQ(con.graphics().pixel(100, 0), 1);
    EXPECT_EQ(con.graphics().pixel(100, 8), 0);
    EXPECT_EQ(con.graphics().pixel(100, 182), 2);
    EXPECT_EQ(con.graphics().pixel(100, 190), 0);
    EXPECT_EQ(con.graphics().pixel(100, 195), 3);
}

TEST(ConsoleWaits, LongOutputPresentsAtABoundedRate) {
    Rig t;
    // A real sleep, long enough for a present to be due, so that in the next 63 outputs it is the
    // output count alone that holds it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 63; ++i) t.con.endLine();  // the clock is looked at every 64 outputs
    EXPECT_EQ(t.display.presents, 0);
    t.con.printNumber(1);
    EXPECT_EQ(t.display.presents, 1);
    for (int i = 0; i < 1000; ++i) t.con.printNumber(i);  // well within the interval
    EXPECT_EQ(t.display.presents, 1);
}

TEST(ConsoleWaits, EntryPresentsBeforeEveryKey) {
    Rig t("ab\n");
    t.con.inputText("");
    // One present for each of 'a', 'b' and Enter, made before the key is read, so what was typed
    // so far is visible while waiting.
    EXPECT_EQ(t.display.presents, 3);
}

// --- modes and graphics ------------------------------------------------------------------------

TEST(ConsoleGraphics, TextWrapsAt40ColumnsOnTheChartScreen) {
    Rig t("ok\n");
    t.con.enterGraphics();
    t.con.printText(std::string(40, 'g'));
    t.con.endLine();
    t.con.locate(5, 37);
    // The fit rule uses the width of the current screen: five cells from column 37 would end at
    // 41, so the number moves to row 6. The "? " below fills columns 39 and 40, which puts the
    // answer on row 8.
    t.con.printNumber(123);
    t.con.locate(7, 39);
    const std::string answer = t.con.inputText("");
    EXPECT_EQ(answer, "ok");
    const TextGrid& g = t.con.chartText();
    EXPECT_EQ(g.rowText(1), std::string(40, 'g'));
    EXPECT_EQ(g.rowText(2), std::string(40, ' '));
    EXPECT_EQ(g.rowText(6), padded(" 123 ", 40));
    EXPECT_EQ(g.rowText(8), padded("ok", 40));
    EXPECT_EQ(t.row(1), padded("")) << "the 80-column screen is untouched";
    EXPECT_THROW(t.con.locate(1, 41), NumericFault);
}

TEST(ConsoleGraphics, ModesSwitchAndClear) {
    Rig t;
    t.con.setColor(1, 3);
    t.con.printText("keep");
    t.con.setTextMode();  // already text: nothing changes
    EXPECT_EQ(t.row(1), padded("keep"));
    EXPECT_EQ(t.con.cursorCol(), 5);
    EXPECT_EQ(t.con.currentAttr(), Attr::make(1, 3));

    t.con.enterGraphics();
    EXPECT_EQ(t.con.mode(), ScreenMode::Graphics);
    // Addresses are compared because text() must give the chart's own grid in this mode, not an
    // equal copy.
    EXPECT_EQ(&t.con.text(), &t.con.chartText());
    t.con.graphicsColors(1, 0);
    t.con.point(5, 5, 3);
    t.con.printText("chart");
    EXPECT_EQ(t.con.graphics().background, 1);
    EXPECT_EQ(t.con.graphics().palette, 0);
    t.con.graphicsClear();
    EXPECT_EQ(t.con.graphics().pixel(5, 5), 0);
    EXPECT_EQ(t.con.chartText().rowText(1), std::string(40, ' '));
    EXPECT_EQ(t.con.cursorCol(), 1);
    t.con.point(6, 6, 2);
    t.con.printText("again");
    // Unlike setTextMode, which does nothing when the mode is already set, entering graphics again
    // clears both picture and text.
    t.con.enterGraphics();  // a fresh chart screen
    EXPECT_EQ(t.con.graphics().pixel(6, 6), 0);
    EXPECT_EQ(t.con.chartText().rowText(1), std::string(40, ' '));
    EXPECT_THROW(t.con.graphicsColors(16, 0), NumericFault);
    EXPECT_THROW(t.con.graphicsColors(1, 2), NumericFault);

    t.con.setTextMode();
    EXPECT_EQ(t.con.mode(), ScreenMode::Text);
    // Coming back from graphics gives a fresh text screen: "keep" is gone, and colour 1 on 3 is
    // back to 7 on 0.
    for (int r = 1; r <= 25; ++r)
        for (int c = 1; c <= 80; ++c) ASSERT_EQ(t.con.textScreen().at(r, c), Cell{});
    EXPECT_EQ(t.con.currentAttr(), Attr::make(7, 0));
    EXPECT_EQ(t.con.cursorRow(), 1);
    EXPECT_EQ(t.con.cursorCol(), 1);
}

// Scans row by row, so the result is ordered by y and then x, whatever the drawing direction;
// expected lists must use that order. Colour 0 counts as not drawn, so tests have to draw in
// another colour.
std::vector<std::pair<int, int>> setPixels(const GraphicsScreen& g) {
    std::vector<std::pair<int, int>> out;
    for (int y = 0; y < GraphicsScreen::kHeight; ++y)
        for (int x = 0; x < GraphicsScreen::kWidth; ++x)
            if (g.pixel(x, y) != 0) out.emplace_back(x, y);
    return out;
}

TEST(ConsoleGraphics, LinesAreClippedToTheScreen) {
    using Pixels = std::vector<std::pair<int, int>>;
    auto diagonal = [](int from, int to) {
        Pixels p;
        for (int i = from; i <= to; ++i) p.emplace_back(i, i);
        return p;
    };
    auto rowOf = [](int y, int from, int to) {
        Pixels p;
        for (int x = from; x <= to; ++x) p.emplace_back(x, y);
        return p;
    };
    struct Case {
        int x1, y1, x2, y2;
        Pixels pixels;
    };
    // Clipping must not shift the line: the diagonal from -100 to 400 still passes through (0,0)
    // and stops at 199, the last pixel row. With ends at plus and minus 2000000000 the difference
    // is 4000000000, more than a 32-bit int holds. In the line to (4,2) the exact heights at x 1
    // and 3 are 0.5 and 1.5, drawn at 1 and 2. Lines wholly outside draw nothing.
    const Case cases[] = {
        {0, 0, 3, 3, diagonal(0, 3)},
        {3, 3, 0, 0, diagonal(0, 3)},
        {5, 5, 5, 5, {{5, 5}}},
        {-10, 7, 400, 7, rowOf(7, 0, 319)},
        {-100, -100, 400, 400, diagonal(0, 199)},
        {-1000000000, -1000000000, 1000000000, 1000000000, diagonal(0, 199)},
        {-2000000000, 0, 2000000000, 0, rowOf(0, 0, 319)},
        {0, 0, 4, 2, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}},
        {10, 300, 10, 400, {}},
        {330, 10, 400, 10, {}},
    };
    for (const auto& c : cases) {
        Rig t;
        t.con.enterGraphics();
        t.con.line(c.x1, c.y1, c.x2, c.y2, 2);
        EXPECT_EQ(setPixels(t.con.graphics()), c.pixels) << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2;
    }
    Rig t;
    t.con.enterGraphics();
    t.con.line(250, 50, 250, 150, 3);
    const auto pixels = setPixels(t.con.graphics());
    // Both end points are drawn: 50 to 150 is 101 pixels.
    ASSERT_EQ(pixels.size(), 101u);
    EXPECT_EQ(t.con.graphics().pixel(250, 50), 3);
    EXPECT_EQ(t.con.graphics().pixel(250, 150), 3);
    EXPECT_THROW(t.con.line(0, 0, 1, 1, 4), NumericFault);
}

TEST(ConsoleGraphics, PointsRoundHalvesToEvenAndIgnoreOffScreen) {
    struct Case {
        double x, y;
        int px, py;  // -1: not drawn
    };
    // Rounding comes before the screen check: -0.4 becomes 0 and is drawn, while 319.5 becomes 320
    // and is not. Halves go to the even neighbour, so 10.5 gives 10 but 11.5 gives 12. 1e30 and
    // NaN have no int value, and converting them would be undefined, so they must be turned away
    // while still doubles.
    const Case cases[] = {
        {10.5, 20.5, 10, 20}, {11.5, 3.5, 12, 4},       {7.49, 7.51, 7, 8},        {-0.4, 0, 0, 0},
        {-0.6, 0, -1, -1},    {319.4, 199.4, 319, 199}, {319.5, 0, -1, -1},        {0, 199.5, -1, -1},
        {0, 199.6, -1, -1},   {1e30, 5, -1, -1},        {std::nan(""), 1, -1, -1},
    };
    for (const auto& c : cases) {
        Rig t;
        t.con.enterGraphics();
        t.con.point(c.x, c.y, 1);
        const auto pixels = setPixels(t.con.graphics());
        if (c.px < 0) {
            EXPECT_TRUE(pixels.empty()) << c.x << "," << c.y;
        } else {
            EXPECT_EQ(pixels, (std::vector<std::pair<int, int>>{{c.px, c.py}})) << c.x << "," << c.y;
        }
    }
}

}  // namespace
}  // namespace kelm
