/*
 * Checks how a student's typed values are compared with the computed ones, how the form collects
 * them, and how the final area answer is judged. The tolerance tests call the comparison directly
 * on a hand-made state. The form tests build their typed lines from a decoded variant, feed them
 * through a scripted keyboard to verifyStudent, and then read back the screen cells, the entries
 * and the state. A script may stop halfway on purpose, so that the screen can be inspected as it
 * stands while the next key is awaited. The area tests drive checkArea over the same kind of
 * console.
 */
#include "verify/verify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "../screens/screen_expect.h"
#include "base/cp866.h"
#include "calc/calc.h"
#include "state/interpolation.h"
#include "task/task_settings.h"

namespace kelm {
namespace {

constexpr std::uint8_t kForm = Attr::make(1, 3);
constexpr std::uint8_t kTyped = Attr::make(4, 3);
constexpr std::uint8_t kAlert = Attr::make(14, 4);
// Foreground and background are the same colour number, so a character drawn with this attribute
// could not be seen even if it were not a blank.
constexpr std::uint8_t kHidden = Attr::make(3, 3);

// A state with every reference the tests compare, and entries equal to them.
DesignState referenceState() {
    DesignState s;
    // The compared values are all nonzero. EveryComparedValueCanFail depends on that: it
    // multiplies each by 1.3, which would leave a zero unchanged and still matching.
    s.g1 = 2.1f;
    s.shellDiam = 0.08f;
    s.dvnShown = 0.014f;
    s.DVN = 0.014f;
    s.tubeCount = 7;
    s.DST = 0.001f;
    s.wallConductivity = 18;
    s.t1In = 150;
    s.t1Out = 90;
    s.t1Mean = 122;
    s.cp1 = 2000;
    s.lambda1 = 0.12f;
    s.mu1 = 0.0002f;
    s.rho1 = 760;
    s.beta1 = 0.0017f;
    s.t2In = 20;
    s.t2Out = 100;
    s.t2Mean = 62.2f;
    s.cp2 = 4180;
    s.lambda2 = 0.66f;
    s.mu2 = 0.00045f;
    s.rho2 = 982;
    s.beta2 = 0.00053f;
    s.cp1Mean = 1990;
    s.cp2Mean = 4178;
    return s;
}

// Builds entries that match the state exactly, as the starting point from which a test spoils one
// cell. DVN comes from dvnShown and not from s.DVN, because the comparison uses the shown value;
// the entries therefore still match after a test changes s.DVN alone.
StudentEntries entriesOf(const DesignState& s) {
    StudentEntries e;
    e.g1 = s.g1, e.shellDiam = s.shellDiam, e.DVN = s.dvnShown, e.tubeCount = s.tubeCount, e.DST = s.DST;
    e.wallConductivity = s.wallConductivity;
    e.t1In = s.t1In, e.t1Out = s.t1Out, e.cp1Mean = s.cp1Mean, e.t1Mean = s.t1Mean, e.cp1 = s.cp1;
    e.lambda1 = s.lambda1, e.mu1 = s.mu1, e.rho1 = s.rho1, e.beta1 = s.beta1;
    e.t2In = s.t2In, e.t2Out = s.t2Out, e.cp2Mean = s.cp2Mean, e.t2Mean = s.t2Mean, e.cp2 = s.cp2;
    e.lambda2 = s.lambda2, e.mu2 = s.mu2, e.rho2 = s.rho2, e.beta2 = s.beta2;
    return e;
}

struct ToleranceCase {
    // A pointer to member lets one table address different cells; the loop applies it to a fresh
    // copy of the entries.
    float StudentEntries::*cell;
    float typed;
    bool passes;
    const char* what;
};

TEST(Tolerance, TenPercentInclusiveTwentyForTheWallMaterial) {
    // The limits follow from referenceState. For t2In, 10 % of 20 is 2, so 18 and 22 still pass.
    // For 7 tubes the margin is 0.7, so no other whole number passes. For the conductivity, 20 %
    // of 18 is 3.6, giving 14.4 to 21.6: 21.5 passes and 21.7 fails.
    const ToleranceCase cases[] = {
        {&StudentEntries::t2In, 22, true, "t2In 20 typed 22: exactly 10 %"},
        {&StudentEntries::t2In, 18, true, "t2In 20 typed 18: exactly -10 %"},
        {&StudentEntries::t2In, 22.5f, false, "t2In 20 typed 22.5"},
        {&StudentEntries::t2In, 17.9f, false, "t2In 20 typed 17.9"},
        {&StudentEntries::tubeCount, 8, false, "7 tubes typed 8"},
        {&StudentEntries::tubeCount, 6, false, "7 tubes typed 6"},
        {&StudentEntries::wallConductivity, 21.5f, true, "conductivity 18 typed 21.5"},
        {&StudentEntries::wallConductivity, 14.5f, true, "conductivity 18 typed 14.5"},
        {&StudentEntries::wallConductivity, 21.7f, false, "conductivity 18 typed 21.7"},
        {&StudentEntries::wallConductivity, 14.3f, false, "conductivity 18 typed 14.3"},
        {&StudentEntries::g1, 2.3f, true, "g1 2.1 typed 2.3"},
        {&StudentEntries::g1, 0, false, "a non-number reads as 0"},
        {&StudentEntries::cp1Mean, 0, true, "mean specific heats are never compared"},
        {&StudentEntries::cp2Mean, -1e6f, true, "mean specific heats are never compared"},
        {&StudentEntries::DVN, 0.0154f, true, "DVN against dvnShown 0.014"},
        {&StudentEntries::DVN, 0.02f, false, "DVN typed as the search's 0.02 fails against dvnShown"},
        {&StudentEntries::beta2, 0.00058f, true, "beta2 0.00053 typed 0.00058"},
        {&StudentEntries::beta2, 0.0006f, false, "beta2 0.00053 typed 0.0006"},
    };
    DesignState s = referenceState();
    s.DVN = 0.02f;  // left by a search; the student's value is compared with the shown 0.014
    // The untouched entries must pass first; otherwise a case expected to fail could fail because
    // of some cell other than the one it changes.
    ASSERT_TRUE(entriesWithinTolerance(entriesOf(s), s));
    for (const auto& c : cases) {
        // Copied anew for each case, so that one wrong cell does not carry over into the next.
        StudentEntries e = entriesOf(s);
        e.*c.cell = c.typed;
        EXPECT_EQ(entriesWithinTolerance(e, s), c.passes) << c.what;
    }
}

TEST(Tolerance, EveryComparedValueCanFail) {
    // The two mean specific heats, cp1Mean and cp2Mean, are absent because the comparison ignores
    // them. A newly compared entry belongs in this list, or nothing here shows that it can cause a
    // refusal.
    float StudentEntries::*const compared[] = {
        &StudentEntries::g1,        &StudentEntries::shellDiam, &StudentEntries::DVN,
        &StudentEntries::tubeCount, &StudentEntries::DST,       &StudentEntries::wallConductivity,
        &StudentEntries::t1In,      &StudentEntries::t1Out,     &StudentEntries::t1Mean,
        &StudentEntries::cp1,       &StudentEntries::lambda1,   &StudentEntries::mu1,
        &StudentEntries::rho1,      &StudentEntries::beta1,     &StudentEntries::t2In,
        &StudentEntries::t2Out,     &StudentEntries::t2Mean,    &StudentEntries::cp2,
        &StudentEntries::lambda2,   &StudentEntries::mu2,       &StudentEntries::rho2,
        &StudentEntries::beta2,
    };
    const DesignState s = referenceState();
    for (size_t i = 0; i < std::size(compared); ++i) {
        StudentEntries e = entriesOf(s);
        // 30 % too much lies outside both the 10 % limit and the 20 % limit of the wall
        // conductivity, so one factor serves the whole list: 18 becomes 23.4, above 21.6.
        e.*compared[i] *= 1.3f;
        EXPECT_FALSE(entriesWithinTolerance(e, s)) << "test " << i + 1;
    }
}

// --- the form -----------------------------------------------------------------------------------

std::string num(float v) {
    char buf[32];
    // Six significant digits keep the rounding far below the 10 % tolerance, and the line end
    // finishes the entry as the Enter key would.
    std::snprintf(buf, sizeof buf, "%.6g\n", double(v));
    return buf;
}

// Variant 213 decoded, and the values a student who worked correctly types, block by block.
struct Task213 {
    DesignState s;
    std::string block1, block2, block3;
    Task213() {
        s.variantNo = 213;
        // EXPECT and not ASSERT: a fatal assertion returns from its function with a value, which a
        // constructor does not allow.
        EXPECT_TRUE(decodeVariant(s));
        // The correct answers are computed on a copy. The state handed to the form stays as
        // decoded, so a test can see that verifyStudent works out the references itself.
        DesignState r = s;
        computeMeanTemperatureDifference(r);
        interpolateProperties(r);
        // The order is that of the prompts: name, group, the three cells of the left column, then
        // the three of the right. A value added or moved here shifts the later lines into the
        // wrong cells.
        block1 = "Ivanov I.I.\nT-21\n" + num(r.g1) + num(r.shellDiam) + num(r.dvnShown) + num(r.tubeCount) +
                 num(r.DST) + num(r.wallConductivity);
        // The literal 1 answers the prompt for the mean specific heat, between the outlet and the
        // mean temperature. That value is not compared, so any number will do, but the line must
        // be there to keep the following ones in place.
        block2 = num(r.t1In) + num(r.t1Out) + "1\n" + num(r.t1Mean) + num(r.cp1) + num(r.lambda1) +
                 num(r.mu1) + num(r.rho1) + num(r.beta1);
        block3 = num(r.t2In) + num(r.t2Out) + "1\n" + num(r.t2Mean) + num(r.cp2) + num(r.lambda2) +
                 num(r.mu2) + num(r.rho2) + num(r.beta2);
    }
};

// A checker in this process that counts the codes it is asked about.
class CountingChecker final : public CodeChecker {
  public:
    CountingChecker(const OverrideCode& code, int& checks) : inner_(code), checks_(checks) {}
    CodeVerdict check(std::string_view typed) override {
        ++checks_;
        return inner_.check(typed);
    }

  private:
    InProcessCodeChecker inner_;
    // A reference to the counter in FormRun, because the checker itself lives only inside
    // FormRun::run while the tests read the count afterwards.
    int& checks_;
};

// Runs the form on a script; an empty result when the script ran out first (the screen then shows
// the moment the next key was awaited).
struct FormRun {
    int checks = 0;  // codes checked
    NullDisplay display;
    ScriptKeyboard keys;
    // Declared after display and keys because it is built from them, and members are initialised
    // in the order of their declaration.
    Console con{display, keys, std::chrono::microseconds(0)};
    // A member rather than a local of run, so that what was entered before the script ran out can
    // still be examined.
    StudentEntries entries;
    std::optional<FormVerdict> run(DesignState& s, const std::string& script, const OverrideCode& code) {
        keys.append(script);
        try {
            CountingChecker checker(code, checks);
            return verifyStudent(s, entries, con, checker);
        } catch (const ProgramInterrupted&) {
            return std::nullopt;
        }
    }
    // Screen columns count from 1 and string positions from 0, hence the subtraction. The row
    // holds one code page 866 byte per cell, so n counts cells, and expected Russian text has to
    // go through cp866 first.
    std::string text(int row, int col, size_t n) const {
        return con.textScreen().rowText(row).substr(static_cast<size_t>(col - 1), n);
    }
    std::uint8_t attr(int row, int col) const { return con.textScreen().at(row, col).attr; }
};

class Form : public ::testing::Test {
  protected:
    void SetUp() override {
        // A path that does not exist selects the default code, so the tests do not depend on a
        // code installed on the machine that runs them.
        setenv("KELM_CONFIG", "/nonexistent/kelm-test/override-code", 1);
        code = OverrideCode::load();  // the default code
    }
    void TearDown() override { unsetenv("KELM_CONFIG"); }
    OverrideCode code = OverrideCode::fromHash("");
};

TEST_F(Form, BlockOneEntriesStandAtTheirPositionsInRedOnCyan) {
    Task213 t;
    FormRun f;
    // An empty result is what is wanted here: the script ends with block 1, so the form is left
    // waiting at the question about input errors.
    ASSERT_FALSE(f.run(t.s, t.block1, code));
    EXPECT_EQ(f.text(1, 1, 14), cp866("Фамилия И.О.: "));
    EXPECT_EQ(f.attr(1, 1), kForm);
    EXPECT_EQ(f.text(1, 15, 13), "? Ivanov I.I.");
    EXPECT_EQ(f.attr(1, 15), kTyped);
    EXPECT_EQ(f.attr(1, 17), kTyped);
    EXPECT_EQ(f.text(1, 38, 6), cp866("Группа"));
    // The label fills columns 38 to 43, which puts its colon, and so the question mark, in column
    // 44.
    EXPECT_EQ(f.text(1, 44, 6), "? T-21");  // the question mark stands on the colon
    EXPECT_EQ(f.attr(1, 44), kTyped);
    EXPECT_EQ(f.text(1, 55, 14), cp866("Вариант N 213 "));
    EXPECT_EQ(f.attr(1, 55), kForm);
    EXPECT_EQ(f.text(2, 1, 1), cp866("┌"));
    EXPECT_EQ(f.attr(2, 1), kForm);
    struct Entry {
        int row, col;
        const char* shown;
    };
    const Entry entries[] = {{3, 33, "? 2.1 "}, {4, 32, "? 0.08 "}, {5, 31, "? 0.014 "},
                             {3, 71, "? 7 "},   {4, 71, "? 0.001"}, {5, 71, "? 18 "}};
    for (const auto& e : entries) {
        const std::string shown = e.shown;
        EXPECT_EQ(f.text(e.row, e.col, shown.size()), shown) << e.row << "," << e.col;
        EXPECT_EQ(f.attr(e.row, e.col), kTyped) << e.row << "," << e.col;
        EXPECT_EQ(f.attr(e.row, e.col + 2), kTyped) << e.row << "," << e.col;
        // The cell just left of the prompt must keep the form's colour, which shows that the typed
        // colour begins exactly at the question mark.
        EXPECT_EQ(f.attr(e.row, e.col - 1), kForm) << e.row << "," << e.col;
    }
    EXPECT_EQ(f.text(7, 32, 10), cp866("ПРОТИВОТОК"));
    EXPECT_EQ(f.attr(7, 32), kTyped);
    EXPECT_EQ(f.text(7, 54, 8), cp866(" БЕНЗОЛ "));
    EXPECT_EQ(f.attr(7, 55), kTyped);
    EXPECT_EQ(f.text(23, 22, 25), cp866("ЕСТЬ ОШИБКИ ВВОДА (y/n)? "));
    EXPECT_EQ(f.attr(23, 22), kAlert);
    EXPECT_EQ(f.display.bells, 2);  // before block 1 and before the question
    EXPECT_EQ(t.s.studentName, "Ivanov I.I.");
    EXPECT_EQ(t.s.groupName, "T-21");
    EXPECT_EQ(f.entries.tubeCount, 7);
}

// A variant number too long for row 1 goes to row 2 by the fit rule; the frame still starts at row 2,
// so that every prompt stands beside its own label.
TEST_F(Form, TheFrameStandsAtRowTwoWhateverTheHeaderPrinted) {
    Task213 t;
    // Changed only after the constructor has decoded variant 213, so block 1 still holds that
    // variant's values.
    t.s.variantNo = 213.1f;  // shown with 16 digits: beyond column 80
    FormRun f;
    ASSERT_FALSE(f.run(t.s, t.block1, code));
    EXPECT_EQ(f.text(2, 1, 1), cp866("┌"));
    EXPECT_EQ(f.text(3, 1, 11), cp866("│Расход теп"));
    EXPECT_EQ(f.text(5, 1, 11), cp866("│Внутренний"));
    EXPECT_EQ(f.text(17, 1, 1), cp866("└"));
    EXPECT_EQ(f.text(3, 33, 6), "? 2.1 ");
    EXPECT_EQ(f.text(5, 71, 5), "? 18 ");
}

TEST_F(Form, CorrectionLoopsRedrawTheirBlock) {
    Task213 t;
    FormRun f;
    // Block 1 twice: the second values count; then "n" erases the question in red on cyan.
    ASSERT_FALSE(f.run(t.s, "Petrov\nX\n9\n9\n9\n9\n9\n9\ny\n" + t.block1 + "n\n", code));
    EXPECT_EQ(t.s.studentName, "Ivanov I.I.");
    EXPECT_EQ(f.text(1, 15, 13), "? Ivanov I.I.");
    EXPECT_EQ(f.text(3, 33, 3), "? 2");
    // Exact equality holds because the typed text 2.1 reads back as the nearest float, the same
    // one as 2.1f. It also shows that the 9 from the first pass was overwritten.
    EXPECT_EQ(f.entries.g1, 2.1f);
    EXPECT_EQ(t.s.entryErrorAnswer, "n");
    // The erased strip is 49 cells wide. It begins two columns before the question at column 22
    // and runs past its 25 characters, so the answer typed behind it disappears too; column 69 is
    // the first cell left alone.
    for (int c = 20; c <= 68; ++c) {
        EXPECT_EQ(f.con.textScreen().at(23, c).ch, ' ') << c;
        EXPECT_EQ(f.attr(23, c), kTyped) << c;
    }
    EXPECT_EQ(f.attr(23, 69), kForm);
    // The cursor waits at the first cell of block 2.
    EXPECT_EQ(f.con.cursorRow(), 8);
    EXPECT_EQ(f.con.cursorCol(), 52);
    EXPECT_EQ(f.text(8, 50, 2), "? ");

    // Block 2 answered "y": a cleared screen, a blank first row, the frame, block 2 again.
    Task213 t2;
    FormRun g;
    ASSERT_FALSE(g.run(t2.s, t2.block1 + "n\n" + t2.block2 + "y\n" + "151\n", code));
    EXPECT_EQ(g.text(1, 1, 80), std::string(80, ' '));
    EXPECT_EQ(g.attr(1, 1), kForm);
    EXPECT_EQ(g.text(2, 1, 1), cp866("┌"));
    // After the screen is cleared only the frame and block 2 come back. Block 1's cells stay blank
    // although its entries are kept, as the last check of this test shows.
    EXPECT_EQ(g.text(3, 33, 3), "   ");
    EXPECT_EQ(g.text(7, 32, 10), std::string(10, ' '));
    EXPECT_EQ(g.text(8, 50, 5), "? 151");
    EXPECT_EQ(g.attr(8, 52), kTyped);
    EXPECT_EQ(g.entries.t1In, 151);
    EXPECT_EQ(g.entries.g1, 2.1f);  // block 1 keeps its values
}

TEST_F(Form, CorrectValuesAreAcceptedAndMarkTheTaskVerified) {
    Task213 t;
    FormRun f;
    const std::optional<FormVerdict> step =
        f.run(t.s, t.block1 + "n\n" + t.block2 + "n\n" + t.block3 + "n\n", code);
    ASSERT_TRUE(step);
    EXPECT_EQ(*step, FormVerdict::Accepted);
    // A verified task is marked by adding 1000 to the variant number: 213 becomes 1213. The stage
    // mark keeps the plain 213, which sets this apart from an overridden refusal, where it becomes
    // 2000.
    EXPECT_EQ(t.s.variantNo, 1213);
    EXPECT_EQ(t.s.stageMark, 213);
    // No key is left over, so the form read exactly the scripted lines and returned without a
    // further question.
    EXPECT_TRUE(f.keys.exhausted());
    EXPECT_EQ(f.text(10, 1, 80), std::string(80, ' '));
    EXPECT_EQ(f.attr(10, 1), kForm);
    // The references replaced the arithmetic means.
    EXPECT_NEAR(t.s.t1Mean, 122, 1);
    EXPECT_NEAR(t.s.t2Mean, 62.2, 0.2);
}

TEST_F(Form, RejectionHidesTheInstructorEntry) {
    Task213 t;
    FormRun f;
    std::string block1 = t.block1;
    // The line ends on both sides make the search match a whole entry of 7, not a digit 7 inside
    // another number.
    block1.replace(block1.find("\n7\n"), 3, "\n8\n");  // 8 tubes instead of 7
    // The code is given without its line end, so the run stops inside the hidden entry with two
    // characters typed.
    ASSERT_FALSE(f.run(t.s, block1 + "n\n" + t.block2 + "n\n" + t.block3 + "n\n" + "Qj", code));
    EXPECT_EQ(f.text(10, 10, 63), cp866(" НЕПРАВИЛЬНО ОПРЕДЕЛЕНЫ ИЛИ ВВЕДЕНЫ С ОШИБКАМИ ИСХОДНЫЕ ДАННЫЕ "));
    EXPECT_EQ(f.attr(10, 10), kAlert);
    // A blank for each typed character, in the background colour: the screen never holds the code.
    EXPECT_EQ(f.text(14, 10, 4), "?   ");
    // Four cells: the question mark, the blank after it and one for each of Q and j. The cursor is
    // therefore expected in column 14.
    for (int c = 10; c <= 13; ++c) EXPECT_EQ(f.attr(14, c), kHidden) << c;
    for (int r = 1; r <= TextGrid::kRows; ++r) {
        EXPECT_EQ(f.con.textScreen().rowText(r).find('Q'), std::string::npos) << r;
        EXPECT_EQ(f.con.textScreen().rowText(r).find('j'), std::string::npos) << r;
    }
    EXPECT_EQ(f.con.cursorRow(), 14);
    EXPECT_EQ(f.con.cursorCol(), 14);
    EXPECT_EQ(f.text(1, 1, 20), std::string(20, ' '));  // the form is gone
    // The stage mark is already set while the code is still awaited, but the variant number has
    // not been raised: rejected values alone do not mark the task verified.
    EXPECT_EQ(t.s.stageMark, 213);
    EXPECT_EQ(t.s.variantNo, 213);
}

TEST_F(Form, TheOverrideCodeIsComparedExactly) {
    struct Case {
        const char* typed;
        FormVerdict step;
        float variantNo, stageMark;
        bool unusableConfig = false;  // a config file that cannot be read: every code is wrong
        int checks = 1;               // an empty entry is no code: nothing is checked
    };
    // The same typed code gives opposite results in the first and last case; only the code in
    // force differs. A refusal leaves both numbers at 213.
    const Case cases[] = {
        {"QjQ\n", FormVerdict::Overridden, 1213, 2000},  {"qjq\n", FormVerdict::Refused, 213, 213},
        {"QJQ\n", FormVerdict::Refused, 213, 213},       {"\n", FormVerdict::Refused, 213, 213, false, 0},
        {"QjQ\n", FormVerdict::Refused, 213, 213, true},
    };
    for (const auto& c : cases) {
        Task213 t;
        FormRun f;
        std::string block3 = t.block3;
        block3.insert(0, "0\n");  // t2In typed as 0, and every later cell one row down
        // Drops the last line, so that the block has as many lines as before; a surplus one would
        // be read as the answer to the error question. The search starts at size - 2 to skip the
        // final line end: for "a\nb\n" it finds position 1, and erasing from 2 leaves "a\n".
        block3.erase(block3.rfind('\n', block3.size() - 2) + 1);
        const std::optional<FormVerdict> step =
            f.run(t.s, t.block1 + "n\n" + t.block2 + "n\n" + block3 + "n\n" + c.typed,
                  c.unusableConfig ? OverrideCode::refuseAll("unreadable") : code);
        ASSERT_TRUE(step) << c.typed;
        EXPECT_EQ(*step, c.step) << c.typed;
        EXPECT_EQ(t.s.variantNo, c.variantNo) << c.typed;
        EXPECT_EQ(t.s.stageMark, c.stageMark) << c.typed;
        EXPECT_EQ(f.text(10, 1, 80), std::string(80, ' ')) << c.typed;
        EXPECT_EQ(f.con.currentAttr(), kForm) << c.typed;
        EXPECT_EQ(f.checks, c.checks) << c.typed;
        // The typed code is not kept past its check.
        EXPECT_EQ(t.s.overrideEntry.find_first_not_of('*'), std::string::npos) << c.typed;
    }
}

// A Russian code, set in UTF-8 with set-code, is typed at the hidden entry in Russian letters.
TEST_F(Form, ARussianOverrideCodeIsTypedInRussian) {
    // The process number keeps test processes that run at the same time from sharing one code
    // file.
    const std::string config = testing::TempDir() + "kelm-russian-code-" + std::to_string(::getpid());
    setenv("KELM_CONFIG", config.c_str(), 1);
    ASSERT_EQ(storeOverrideCode("Ключ-9"), std::nullopt);
    const OverrideCode russian = OverrideCode::load();
    // Only the first element names std::pair: the list's type is deduced from it, and the other
    // braces are converted to that type.
    for (const auto& [typed, step] : {std::pair{"Ключ-9\n", FormVerdict::Overridden},
                                      {"ключ-9\n", FormVerdict::Refused},
                                      {"Kluch-9\n", FormVerdict::Refused}}) {
        Task213 t;
        FormRun f;
        std::string block3 = t.block3;
        block3.insert(0, "0\n");  // t2In typed as 0: the values are refused
        block3.erase(block3.rfind('\n', block3.size() - 2) + 1);
        // The typed code is converted because the hidden entry holds code page 866 bytes, and the
        // stored code matches in that form, not in UTF-8.
        const std::optional<FormVerdict> got =
            f.run(t.s, t.block1 + "n\n" + t.block2 + "n\n" + block3 + "n\n" + cp866(typed), russian);
        ASSERT_TRUE(got) << typed;
        EXPECT_EQ(*got, step) << typed;
    }
    std::remove(config.c_str());
}

// --- the area question ---------------------------------------------------------------------------

struct AreaCase {
    float Fzad;
    const char* typed;
    AreaResult result;
};

// Every nonzero area is compared with Fzad: a tiny or negative one is refused like any other wrong one.
TEST(AreaCheck, ZeroWithinAndOutsideTwentyPercent) {
    // The 20 % limits are exclusive here, unlike the inclusive 10 % of the entries: for Fzad 10
    // both 8 and 12 are rejected, while 8.01 and 11.99 pass. The sign counts, so -2 does not match
    // 2. An empty line or text without a number reads as 0 and gives Zero, whereas 0.001 is a real
    // answer, accepted when Fzad is 0.001 too.
    const AreaCase cases[] = {
        {2, "0\n", AreaResult::Zero},
        {2, "\n", AreaResult::Zero},
        {2, "abc\n", AreaResult::Zero},
        {2, "-5\n", AreaResult::Rejected},
        {2, "-1e30\n", AreaResult::Rejected},
        {2, "-2\n", AreaResult::Rejected},
        {2, "0.001\n", AreaResult::Rejected},
        {2, "0.0011\n", AreaResult::Rejected},
        {0.001f, "0.001\n", AreaResult::Accepted},
        {2, "0.01\n", AreaResult::Rejected},
        {0.01f, "0.01\n", AreaResult::Accepted},
        {0.01f, "0.0125\n", AreaResult::Rejected},
        {10, "8\n", AreaResult::Rejected},
        {10, "12\n", AreaResult::Rejected},
        {10, "8.01\n", AreaResult::Accepted},
        {10, "11.99\n", AreaResult::Accepted},
        {2, "2.4\n", AreaResult::Rejected},
        {2, "1.7\n", AreaResult::Accepted},
    };
    for (const auto& c : cases) {
        DesignState s;
        s.Fzad = c.Fzad;
        NullDisplay display;
        ScriptKeyboard keys(c.typed);
        Console con(display, keys, std::chrono::microseconds(0));
        EXPECT_EQ(checkArea(s, con), c.result) << c.Fzad << " " << c.typed;
        const TextGrid& g = con.textScreen();
        if (c.result == AreaResult::Rejected) {
            const std::string failed = cp866(" ЗАДАЧА ВЫПОЛНЕНА С ОШИБКАМИ И ТРЕБУЕТ ДОРАБОТКИ");
            // Position 14 of the string is column 15 of the screen; the next check looks at column
            // 14, the cell just before the message.
            EXPECT_EQ(g.rowText(7).substr(14, failed.size()), failed);
            EXPECT_EQ(g.at(7, 14).ch, ' ');
            for (int r : {1, 7, 10, 25}) EXPECT_EQ(g.at(r, 1).attr, kAlert) << r;  // the whole screen red
            EXPECT_EQ(display.bells, 1);
            EXPECT_EQ(con.cursorRow(), 8);
        } else {
            const std::string question =
                cp866(" ВВЕДИТЕ РАСЧИТАННОЕ ЗНАЧЕНИЕ ПЛОЩАДИ ПОВЕРХНОСТИ ТЕПЛООБМЕНА? ");
            // Position 9 is column 10, the cell whose colour is checked next. The question is
            // still on the screen after a zero or an accepted answer; only a rejection replaces
            // it.
            EXPECT_EQ(g.rowText(10).substr(9, question.size()), question);
            EXPECT_EQ(g.at(10, 10).attr, kAlert);
            EXPECT_EQ(display.bells, 0);
            if (c.result == AreaResult::Accepted) {
                EXPECT_EQ(con.currentAttr(), kForm);
            }
        }
    }
}

}  // namespace
}  // namespace kelm
