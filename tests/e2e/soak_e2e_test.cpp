// A soak of about a minute: sessions of random keys (answers that lead through the dialog, mixed with
// the keys that once broke it: control characters, Ctrl+S and Ctrl+Z, escape sequences, the
// terminal's own answers, very long lines, Cyrillic and invalid UTF-8) and window size changes, each
// ended by Ctrl+C (or by a Ctrl+\ among them). Every session must end by itself with a documented
// status, with no sanitizer report, and give the terminal back with the settings it had. It runs on
// the sanitizer build.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pty_session.h"

namespace kelm::e2e {
namespace {

using namespace std::chrono_literals;

// What a hostile user types, weighted towards answers that carry the dialog on.
std::string randomToken(std::mt19937& rng) {
    static const std::vector<std::string> kAnswers = {
        "\r", "\r", "\r", "n\r", "y\r", "y\r", "213\r", "849\r", "101\r", "QjQ\r", "2.1\r", "0\r", "\r\r\r"};
    static const std::vector<std::string> kHostile = {
        "\x13",           "\x11",
        "\x1a",           "\x04",
        "\x1c\x08",       "\x7f\x7f",
        "\x1b",           "\x1b[D\x1b[D",
        "\x1bOD",         "\x1b[A\x1b[B",
        "\x1b[15~",       "\x1b[24~",
        "\x10",           "\x1b[?62;4;22c",
        "\x1b[?1;2c",     "\x1b[1;5D",
        "Иванов\r",       "\xd0\r",
        "\xff\xfe\xc0",   "\xe2\x82",
        "-5\r",           "-1e30\r",
        "213.1\r",        "1e39\r",
        "&HFFFF\r",       "\"quoted, x\"\r",
        "\t\v\f",         "\x01\x02\x05",
        "429496729713\r", "\x1b\x1b\x1b",
    };
    std::uniform_int_distribution<int> pick(0, 99);
    const int p = pick(rng);
    if (p < 55) return kAnswers[std::uniform_int_distribution<size_t>(0, kAnswers.size() - 1)(rng)];
    if (p < 93) return kHostile[std::uniform_int_distribution<size_t>(0, kHostile.size() - 1)(rng)];
    if (p < 97) return std::string(std::uniform_int_distribution<size_t>(1, 40)(rng), '7');
    return std::string(std::uniform_int_distribution<size_t>(300, 10000)(rng), 'x') + "\r";
}

// Where a program that does not end stands: its state, the kernel's wait, its threads' stacks (when
// gdb is there), and the end of its output.
std::string whatItDoes(const PtySession& t) {
    std::string text;
    const auto add = [&](const std::string& cmd) {
        FILE* p = popen((cmd + " 2>&1").c_str(), "r");
        if (!p) return;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
        pclose(p);
    };
    const std::string pid = std::to_string(t.pid());
    add("grep -E 'State|SigBlk|SigIgn|SigCgt' /proc/" + pid + "/status; cat /proc/" + pid + "/wchan; echo");
    add("command -v gdb >/dev/null && gdb -batch -p " + pid +
        " -ex 'thread apply all bt' 2>/dev/null | tail -40");
    const std::string out = t.output();
    text += "output's end: " + testing::PrintToString(out.substr(out.size() > 600 ? out.size() - 600 : 0));
    return text;
}

TEST(SoakE2E, RandomKeysThroughTheWholeDialog) {
#ifndef KELM_SANITIZED
    GTEST_SKIP() << "the soak runs on the sanitizer build";
#endif
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    const auto start = std::chrono::steady_clock::now();
    int sessions = 0;
    int searched = 0;  // sessions that reached the results of the search
    int charted = 0;   // and the chart's question
    while (std::chrono::steady_clock::now() - start < 50s) {
        ++sessions;
        PtyOptions o;
        const char* graphics[] = {"auto", "symbols", "blocks", "sixel", "kitty"};
        o.args = {"--pause-step-us", "0", "--graphics", graphics[rng() % 5]};
        PtySession t(o);
        const auto sessionEnd =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(500 + rng() % 4000);
        while (std::chrono::steady_clock::now() < sessionEnd && !t.waitForExit(0ms)) {
            if (rng() % 40 == 0) {
                const int sizes[][2] = {{80, 25}, {79, 24}, {120, 40}, {20, 5}, {80, 25}};
                const auto& s = sizes[rng() % 5];
                t.resize(s[0], s[1]);
            } else {
                try {
                    t.type(randomToken(rng));
                } catch (const std::exception&) {
                    break;  // the program ended meanwhile
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 15));
        }
        t.resize(80, 25);
        try {
            t.type("\x03");
        } catch (const std::exception&) {
        }
        const auto status = t.waitForExit(15s);
        const std::string where = "seed " + std::to_string(seed) + ", session " + std::to_string(sessions);
        ASSERT_TRUE(status) << "no end after Ctrl+C: " << where << "\n" << whatItDoes(t);
        EXPECT_TRUE(*status == 0 || *status == 3 || *status == 130 || *status == 131)
            << *status << ", " << where;
        const std::string out = t.output();
        searched += out.find("Оптимизиров") != std::string::npos;
        charted += out.find("ГРАФИК ИЗМЕНЕНИЯ ТЕМПЕРАТУР") != std::string::npos;
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << where << "\n"
                                                            << out.substr(out.find("Sanitizer"));
        EXPECT_EQ(out.find("runtime error"), std::string::npos) << where;
        EXPECT_EQ(t.stty(), t.sttyBefore()) << where;
        if (testing::Test::HasFailure()) break;
    }
    std::printf("soak: %d sessions, %d reached the search's results, %d the chart question (seed %u)\n",
                sessions, searched, charted, seed);
}

}  // namespace
}  // namespace kelm::e2e
