// The dialog played in tmux for the end-to-end tests: the answer key of `kelm solve`, the program
// in a terminal with waits for its questions, and a student's form filled with the key's references.
#pragma once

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

#include "base/cp866.h"
#include "console/console.h"
#include "tmux_session.h"

namespace kelm {

using namespace std::chrono_literals;

// ---- the answer key -------------------------------------------------------------------------------

// `kelm solve VARIANT --json`, with the default instructor code on standard input.
inline std::string solveJson(int variant) {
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
inline std::string shown(const char* picture, double value) {
    return utf8FromCp866(pictureFormat(picture, value));
}
inline std::string typedNumber(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// ---- the program in tmux --------------------------------------------------------------------------

inline e2e::SessionOptions slowOptions(int pauseStepUs) {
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
    explicit Kelm(e2e::SessionOptions options) : term_(std::move(options)) {}
    e2e::TmuxSession& terminal() { return term_; }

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
    // Waits until the cursor stands at row r, column c.
    void waitForCursor(int r, int c, std::chrono::milliseconds timeout = 30s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (term_.cursor() != std::pair{r, c}) {
            ASSERT_LT(std::chrono::steady_clock::now(), end)
                << "waiting for the cursor at " << r << "," << c << "\n" << term_.dump();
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
inline void expectResults(const Kelm& k, const AnswerKey& key, bool best) {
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
inline void typeBlock(Kelm& k, const Form& form, int n) {
    if (n == 0) {
        k.line(form.studentName);
        k.line(form.groupName);
    }
    for (const auto& v : form.block(n)) k.line(v);
    k.waitFor(kCorrection, 23);
}

// From the start to the end of the form of the given variant; each correction question answered "n".
inline void fillForm(Kelm& k, int variant, const Form& form) {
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

}  // namespace kelm
