// The whole dialog in a real terminal: the demonstration from the first question to the closing
// message, a student's task from the variant number to the repeat question, and the refusals. The
// numbers on the screens are checked against the answer key of `kelm solve`.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../png_file.h"
#include "base/cp866.h"
#include "console/console.h"
#include "console/graphics_image.h"
#include "tmux_session.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using testing_png::readPngFile;

// ---- the answer key -------------------------------------------------------------------------------

// `kelm solve VARIANT --json`, with the default instructor code on standard input.
std::string solveJson(int variant) {
    const std::string cmd = "printf 'QjQ\\n' | KELM_CONFIG=/nonexistent/kelm-config " +
                            std::string(KELM_BINARY) + " solve " + std::to_string(variant) +
                            " --json 2>/dev/null";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run kelm solve");
    std::array<char, 4096> buf{};
    while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    pclose(p);
    return out;
}

struct AnswerKey {
    explicit AnswerKey(int variant) : json(solveJson(variant)) {}
    // A top-level field of the design, such as Fzad or kOpt.
    float field(const std::string& name) const {
        std::smatch m;
        const std::regex re("\"" + name + "\":(-?[0-9.eE+-]+)");
        if (!std::regex_search(json, m, re)) throw std::runtime_error("no field " + name + " in " + json);
        return std::stof(m[1]);
    }
    // The reference value of one entry of the form.
    std::string reference(const std::string& name) const {
        std::smatch m;
        const std::regex re("\\{\"name\":\"" + name + "\",\"reference\":(-?[0-9.eE+-]+)");
        if (!std::regex_search(json, m, re)) throw std::runtime_error("no reference " + name);
        return m[1];
    }
    std::string json;
};

// The text of a table value as the screen shows it.
std::string shown(const char* picture, double value) {
    return utf8FromCp866(pictureFormat(picture, value));
}
std::string typedNumber(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// ---- the program in tmux --------------------------------------------------------------------------

e2e::SessionOptions slowOptions(int pauseStepUs) {
    e2e::SessionOptions o;
    o.args = {"--pause-step-us", std::to_string(pauseStepUs)};
    o.pauseStepZero = false;
    return o;
}

class Kelm {
  public:
    Kelm() : term_(e2e::SessionOptions{}) {}
    // With pause steps of the given length instead of none.
    explicit Kelm(int pauseStepUs) : term_(slowOptions(pauseStepUs)) {}

    void line(const std::string& utf8) { term_.answer(utf8); }
    void type(const std::string& utf8) { term_.sendKeys(utf8); }
    void enter() { term_.sendEnter(); }
    // Waits until the text stands on the screen (on the given row, when one is given).
    void waitFor(const std::string& utf8, int row = 0, std::chrono::milliseconds timeout = 30s) {
        ASSERT_TRUE(term_.waitFor(utf8, timeout, row)) << "waiting for \"" << utf8 << "\"\n" << term_.dump();
    }
    // Waits until the characters at row r from column c are `utf8`.
    void waitForAt(int r, int c, const std::string& utf8, std::chrono::milliseconds timeout = 30s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (at(r, c, cp866(utf8).size()) != utf8) {
            ASSERT_LT(std::chrono::steady_clock::now(), end)
                << "waiting for \"" << utf8 << "\" at " << r << "," << c << "\n"
                << term_.dump();
            std::this_thread::sleep_for(20ms);
        }
    }
    // Waits until row r, read without its blanks, contains `utf8` without its blanks: the chart's
    // 40-column text may be shown with a blank after every character.
    void waitForChartText(int r, const std::string& utf8, std::chrono::milliseconds timeout = 30s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (withoutBlanks(term_.row(r)).find(withoutBlanks(utf8)) == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), end)
                << "waiting for \"" << utf8 << "\" on row " << r << "\n"
                << term_.dump();
            std::this_thread::sleep_for(20ms);
        }
    }
    static std::string withoutBlanks(std::string s) {
        std::erase(s, ' ');
        return s;
    }
    // The characters of row r from column c on (columns count characters, not bytes).
    std::string at(int r, int c, size_t n) const {
        const std::string row = cp866(term_.row(r));
        return utf8FromCp866(row.substr(static_cast<size_t>(c - 1), n));
    }
    int fg(int r, int c) const { return term_.cell(r, c).style.fg; }
    int bg(int r, int c) const { return term_.cell(r, c).style.bg; }
    std::optional<int> waitForExit() { return term_.waitForExit(20s); }
    // Ctrl+P: saves the screen; waits for the files.
    void print() {
        const size_t before = term_.printedFiles().size();
        term_.sendKey("C-p");
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (term_.printedFiles().size() < before + 2 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
    }
    // The saved text whose name starts with `prefix` (the last one, when there are several).
    std::string printedText(const std::string& prefix) const {
        std::ifstream in(printedFile(prefix, ".txt"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The path of the saved picture of the text screen whose name starts with `prefix`.
    std::string printedPicture(const std::string& prefix) const { return printedFile(prefix, ".png"); }

  private:
    std::string printedFile(const std::string& prefix, const std::string& extension) const {
        std::string found;
        for (const auto& n : term_.printedFiles())
            if (n.starts_with(prefix) && n.ends_with(extension)) found = n;
        EXPECT_FALSE(found.empty()) << prefix << "…" << extension;
        return term_.printFolder() + "/" + found;
    }
    e2e::TmuxSession term_;
};

const std::string kDemoQuestion = "ВЫПОЛНИТЬ ДЕМОНСТРАЦИОННУЮ ПРОГРАММУ y/n ? ";
const std::string kReadiness = "ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ y/n ? ";
const std::string kEnterPause = "Нажмите клавишу <ENTER> для продолжения работы? ";
const std::string kRepeat = "ПОВТОРИТЬ ПРОГРАММУ - (y/n)? ";
const std::string kOptimization = "ПРОВОДИТЬ ОПТИМИЗАЦИЮ (y/n)? ";
const std::string kChart = "ВЫДАТЬ НА ЭКРАН ГРАФИК ИЗМЕНЕНИЯ ТЕМПЕРАТУР ТЕПЛОНОСИТЕЛЕЙ (y/n)? ";
const std::string kCorrection = "ЕСТЬ ОШИБКИ ВВОДА (y/n)? ";
const std::string kArea = " ВВЕДИТЕ РАСЧИТАННОЕ ЗНАЧЕНИЕ ПЛОЩАДИ ПОВЕРХНОСТИ ТЕПЛООБМЕНА? ";
const std::string kRejected = " НЕПРАВИЛЬНО ОПРЕДЕЛЕНЫ ИЛИ ВВЕДЕНЫ С ОШИБКАМИ ИСХОДНЫЕ ДАННЫЕ";

// The results table of both designs agrees with the answer key.
void expectResults(const Kelm& k, const AnswerKey& key, bool best) {
    EXPECT_EQ(k.at(6, 40, 7), shown("####.##", key.field("Fzad")));
    EXPECT_EQ(k.at(5, 38, 9), shown("#########", key.field("heatFlowGiven")));
    EXPECT_EQ(k.at(12, 40, 7), shown("#######", key.field("kGiven")));
    EXPECT_EQ(k.at(14, 41, 5), shown("#####", key.field("tubesGiven")));
    EXPECT_EQ(k.fg(6, 41), 15);
    EXPECT_EQ(k.bg(6, 41), 4);
    if (!best) {
        EXPECT_EQ(k.at(6, 56, 20), std::string(20, ' '));
        return;
    }
    EXPECT_EQ(k.at(6, 62, 7), shown("####.##", key.field("Fopt")));
    EXPECT_EQ(k.at(5, 62, 8), shown("########", key.field("heatFlowOpt")));
    EXPECT_EQ(k.at(9, 62, 7), shown("####.##", key.field("lengthOpt")));
    EXPECT_EQ(k.at(12, 62, 7), shown("#######", key.field("kOpt")));
    EXPECT_EQ(k.at(14, 63, 5), shown("#####", key.field("tubesOpt")));
    EXPECT_EQ(k.fg(9, 66), 10);  // the best column in light green
}

// ---- the demonstration ----------------------------------------------------------------------------

TEST(DialogE2E, DemonstrationFromTheQuestionToTheEnd) {
    const AnswerKey key(849);
    Kelm k;
    k.waitFor(kDemoQuestion, 24);
    k.line("y");
    k.waitFor(kReadiness, 23);
    EXPECT_EQ(k.at(2, 1, 3), "┌──");
    k.line("");
    k.waitFor(kEnterPause, 24);  // the animated display has filled the frame
    EXPECT_EQ(k.at(7, 32, 10), "ПРОТИВОТОК");
    EXPECT_EQ(k.at(7, 54, 9), " ТР.МАСЛО");
    EXPECT_EQ(k.at(5, 33, 5), "0.014");
    EXPECT_EQ(k.at(1, 55, 16), "  Вариант N 849 ");
    k.line("");
    k.waitFor(kOptimization, 23);  // over the bottom line of the given design's table
    EXPECT_EQ(k.at(23, 1, 19), "└──────────────────");
    EXPECT_EQ(k.at(3, 35, 16), "Заданный вариант");
    expectResults(k, key, false);
    k.line("y");
    k.waitFor(kEnterPause, 24);  // the search is over
    EXPECT_EQ(k.at(22, 2, 11), shown("Fzad=###.##", key.field("Fzad")));
    EXPECT_EQ(k.at(23, 2, 11), shown("Fopt=###.##", key.field("Fopt")));
    EXPECT_EQ(k.at(4, 1, 64), std::string(64, ' '));  // the search message is erased
    EXPECT_NE(k.at(3, 38, 4), "    ");                // the evaluation counter
    int schematicRows = 0;
    for (int r = 6; r <= 20; ++r) schematicRows += k.at(r, 1, 80) != std::string(80, ' ');
    EXPECT_GE(schematicRows, 10);
    k.line("");
    k.waitFor(kChart, 25);
    expectResults(k, key, true);
    k.line("y");
    k.waitForChartText(25, "НАЖМИТЕ 'ENTER'? ");
    k.waitForChartText(23, shown("               dF=##.#", 100.0 * key.field("DF")) + "%");
    k.waitForChartText(1, "t1' = 130  t2' = 45");
    k.line("");
    k.waitFor(kRepeat, 10);
    k.line("n");
    EXPECT_EQ(k.waitForExit(), 0);
}

// With a slower pause step the closing message can be read during its pause.
TEST(DialogE2E, ClosingMessageAfterTheDemonstrationIsDeclined) {
    Kelm k(4000);
    k.waitFor(kDemoQuestion, 24);
    k.line("y");
    k.waitFor(kReadiness, 23);
    k.line("n");
    k.waitFor(kRepeat, 10);
    k.line("Y");
    k.waitFor("РАБОТА С ПРОГРАММОЙ KELM ЗАКОНЧЕНА", 10);
    EXPECT_EQ(k.at(10, 20, 6), "РАБОТА");
    EXPECT_EQ(k.fg(10, 20), 14);
    EXPECT_EQ(k.bg(10, 20), 4);
    EXPECT_EQ(k.bg(1, 1), 3);
    EXPECT_EQ(k.waitForExit(), 0);
}

// ---- a student's task -----------------------------------------------------------------------------

// The student's entries: the references of the answer key, with some of them replaced.
struct Form {
    explicit Form(const AnswerKey& key) {
        for (const char* name : {"g1",      "shellDiam", "DVN",    "tubeCount", "DST",     "wallConductivity",
                                 "t1In",    "t1Out",     "t1Mean", "cp1",       "lambda1", "mu1",
                                 "rho1",    "beta1",     "t2In",   "t2Out",     "t2Mean",  "cp2",
                                 "lambda2", "mu2",       "rho2",   "beta2"})
            values[name] = key.reference(name);
        values["cp1Mean"] = "1";  // compared with nothing
        values["cp2Mean"] = "1";
    }
    std::string studentName = "Ivanov";
    std::string groupName = "T-1";
    std::vector<std::string> block(int n) const {
        static const std::vector<std::vector<std::string>> names = {
            {"g1", "shellDiam", "DVN", "tubeCount", "DST", "wallConductivity"},
            {"t1In", "t1Out", "cp1Mean", "t1Mean", "cp1", "lambda1", "mu1", "rho1", "beta1"},
            {"t2In", "t2Out", "cp2Mean", "t2Mean", "cp2", "lambda2", "mu2", "rho2", "beta2"},
        };
        std::vector<std::string> out;
        for (const auto& name : names[static_cast<size_t>(n)]) out.push_back(values.at(name));
        return out;
    }
    std::map<std::string, std::string> values;
};

// Types one block of the form, waiting for each cell's question mark.
void typeBlock(Kelm& k, const Form& form, int n) {
    if (n == 0) {
        k.line(form.studentName);
        k.line(form.groupName);
    }
    for (const auto& v : form.block(n)) k.line(v);
    k.waitFor(kCorrection, 23);
}

// From the start to the end of the form of the given variant; each correction question answered "n".
void fillForm(Kelm& k, int variant, const Form& form) {
    k.waitFor(kDemoQuestion, 24);
    k.line("n");
    k.waitFor(kReadiness, 10);
    k.line("");
    k.waitFor("Номер варианта? ", 2);
    k.line(std::to_string(variant));
    k.waitFor("Фамилия И.О.: ", 1);
    for (int block = 0; block < 3; ++block) {
        typeBlock(k, form, block);
        k.line("n");
    }
}

TEST(DialogE2E, StudentTaskFromTheVariantNumberToTheRepeatQuestion) {
    const AnswerKey key(213);
    Kelm k;
    fillForm(k, 213, Form(key));
    k.waitFor("Исходные данные для выполнения расчетов. ", 1);
    EXPECT_EQ(k.at(8, 50, 5), shown("###.#", 150));
    EXPECT_EQ(k.at(8, 67, 5), shown("###.#", 20));
    EXPECT_EQ(k.at(7, 54, 8), " БЕНЗОЛ ");
    k.line("");
    k.waitFor(kArea, 10);
    k.line(typedNumber(key.field("Fzad") * 1.15));  // within 20 %
    k.waitFor(kEnterPause, 24);
    EXPECT_EQ(k.at(1, 50, 16), "  Вариант N 213 ");
    expectResults(k, key, false);
    k.line("");
    k.waitFor(kOptimization, 23);
    k.line("y");
    k.waitFor(kEnterPause, 24);
    k.line("");
    k.waitFor(kChart, 25);
    expectResults(k, key, true);
    k.line("n");
    k.waitFor(kRepeat, 10);
}

// A Russian name and group, typed in UTF-8: on every header row where they stand, and in the saved
// text of the results table.
TEST(DialogE2E, RussianNameAndGroupOnTheHeadersAndInThePrintedTable) {
    const AnswerKey key(213);
    Form form(key);
    form.studentName = "Иванов";
    form.groupName = "ТЭ-41";
    Kelm k;
    fillForm(k, 213, form);
    k.waitFor("Исходные данные для выполнения расчетов. ", 1);
    k.line("");
    k.waitFor(kArea, 10);
    k.line(typedNumber(key.field("Fzad")));
    k.waitFor(kEnterPause, 24);
    const std::string header = k.at(1, 1, 80);
    EXPECT_NE(header.find("Фамилия И.О.: Иванов "), std::string::npos) << header;
    EXPECT_NE(header.find("Группа: ТЭ-41 "), std::string::npos) << header;
    k.print();
    const std::string text = k.printedText("kelm-213-");
    EXPECT_EQ(text.substr(0, text.find('\n')),
              k.at(1, 1, 80).substr(0, k.at(1, 1, 80).find_last_not_of(' ') + 1));
    k.line("");
    k.waitFor(kOptimization, 23);
    k.line("y");
    k.waitFor(kEnterPause, 24);
    k.line("");
    k.waitFor(kChart, 25);  // the table of both designs
    EXPECT_NE(k.at(1, 1, 80).find("Иванов"), std::string::npos);
    EXPECT_NE(k.at(1, 1, 80).find("ТЭ-41"), std::string::npos);
}

TEST(DialogE2E, ValueOutsideItsToleranceWithoutTheOverrideEndsTheCycle) {
    const AnswerKey key(213);
    Form form(key);
    form.values["tubeCount"] = "8";  // 7 tubes: only 7 itself passes
    Kelm k;
    fillForm(k, 213, form);
    k.waitFor(kRejected, 10);
    k.type("qjq");  // the code in another case is not the code
    k.enter();
    k.waitFor(kRepeat, 10);
}

TEST(DialogE2E, OverrideCodeLetsTheTaskThroughWithoutTheAreaQuestion) {
    const AnswerKey key(213);
    Form form(key);
    form.values["rho1"] = "1";
    Kelm k;
    fillForm(k, 213, form);
    k.waitFor(kRejected, 10);
    k.type("QjQ");
    k.waitForAt(14, 10, "? QjQ");
    EXPECT_EQ(k.fg(14, 13), 3);  // the hidden entry is cyan on cyan
    EXPECT_EQ(k.bg(14, 13), 3);
    k.enter();
    k.waitFor("Исходные данные для выполнения расчетов. ", 1);
    k.line("");
    k.waitFor(kEnterPause, 24);  // the results table follows at once
    expectResults(k, key, false);
    k.line("");
    k.waitFor(kOptimization, 23);
}

// Ctrl+P in the middle of the hidden entry: the saved text holds what the eye sees, a blank where the
// code is typed; the picture shows that row in the background's colour alone; the entry goes on.
TEST(DialogE2E, PrintAtTheHiddenEntryKeepsNoCode) {
    const AnswerKey key(213);
    Form form(key);
    form.values["g1"] = "1";
    Kelm k;
    fillForm(k, 213, form);
    k.waitFor(kRejected, 10);
    k.type("Qj");
    k.waitForAt(14, 10, "? Qj");
    k.print();
    const std::string text = k.printedText("kelm-213-");
    std::vector<std::string> rows;
    std::istringstream in(text);
    for (std::string r; std::getline(in, r);) rows.push_back(r);
    ASSERT_EQ(rows.size(), 25u) << text;
    EXPECT_EQ(rows[9], std::string(9, ' ') + kRejected);
    EXPECT_EQ(rows[13], "") << text;
    EXPECT_EQ(text.find("Qj"), std::string::npos) << text;
    const RgbImage png = readPngFile(k.printedPicture("kelm-213-"));
    ASSERT_EQ(png.height, 400);
    for (int y = 13 * 16; y < 14 * 16; ++y)
        for (int x = 0; x < 640; ++x) ASSERT_EQ(png.at(x, y), textPaletteRgb(3)) << x << "," << y;
    k.type("Q");  // the code typed before the print and after it
    k.enter();
    k.waitFor("Исходные данные для выполнения расчетов. ", 1);
}

// A fractional variant number names its saved screens as typed.
TEST(DialogE2E, PrintOfAFractionalVariantNamesItAsTyped) {
    Kelm k;
    k.waitFor(kDemoQuestion, 24);
    k.line("n");
    k.waitFor(kReadiness, 10);
    k.line("");
    k.waitFor("Номер варианта? ", 2);
    k.line("213.1");
    k.waitFor("Фамилия И.О.: ", 1);
    k.print();
    EXPECT_NE(k.printedText("kelm-213.1-2").find("Фамилия И.О.: "), std::string::npos);
}

TEST(DialogE2E, ZeroAreaAsksForNewDataAndTheVariantNumber) {
    const AnswerKey key(437);
    Kelm k;
    fillForm(k, 437, Form(key));
    k.waitFor("Исходные данные для выполнения расчетов. ", 1);
    k.line("");
    k.waitFor(kArea, 10);
    k.line("0");
    k.waitFor("СРЕДИ ВВЕДЕННЫХ ВЕЛИЧИН ЕСТЬ НУЛЕВЫЕ ЗНАЧЕНИЯ", 12);
    k.waitFor("ВВЕСТИ НОВЫЕ ДАННЫЕ y/n? ", 14);
    k.line("y");
    k.waitFor("Номер варианта? ", 2);
    k.line("437");
    k.waitFor("Фамилия И.О.: ", 1);  // the same number goes through the form again
}

TEST(DialogE2E, AreaOutsideTwentyPercentTurnsTheScreenRed) {
    const AnswerKey key(213);
    Kelm k;
    fillForm(k, 213, Form(key));
    k.waitFor("Исходные данные для выполнения расчетов. ", 1);
    k.line("");
    k.waitFor(kArea, 10);
    k.line(typedNumber(key.field("Fzad") * 1.25));
    k.waitFor(" ЗАДАЧА ВЫПОЛНЕНА С ОШИБКАМИ И ТРЕБУЕТ ДОРАБОТКИ", 7);
    k.waitFor(kRepeat, 10);
    for (int r : {1, 12, 25}) EXPECT_EQ(k.bg(r, 40), 4) << "row " << r;
}

TEST(DialogE2E, YesAtEachCorrectionQuestionAsksTheBlockAgain) {
    const AnswerKey key(101);
    const Form form(key);
    Form wrong(key);
    for (auto& [name, value] : wrong.values) value = "0";
    Kelm k;
    k.waitFor(kDemoQuestion, 24);
    k.line("n");
    k.waitFor(kReadiness, 10);
    k.line("");
    k.waitFor("Номер варианта? ", 2);
    k.line("101");
    k.waitFor("Фамилия И.О.: ", 1);
    for (int block = 0; block < 3; ++block) {
        SCOPED_TRACE(block);
        typeBlock(k, wrong, block);
        k.line("y");
        // The frame again, with the header only for the first block.
        if (block == 0) {
            k.waitForAt(1, 1, "Фамилия И.О.: ?         ");
        } else {
            k.waitForAt(1, 1, std::string(40, ' '));
        }
        EXPECT_EQ(k.at(3, 2, 30), "Расход теплонос. в трубах,кг/с");
        typeBlock(k, form, block);
        k.line(block == 1 ? "" : "n");
    }
    k.waitFor("Исходные данные для выполнения расчетов. ", 1);  // the corrected values were accepted
}

}  // namespace
}  // namespace kelm
