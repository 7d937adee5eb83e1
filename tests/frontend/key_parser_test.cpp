// The keys of a terminal's bytes, fed with the moments they come: every key the terminal knows,
// sequences split at each of their bytes within their time and after it, the device attributes
// answer, UTF-8 valid and not.
#include "frontend/terminal/key_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelm {
namespace {

using namespace std::chrono_literals;
using TK = KeyParser::TerminalKey;
using Ms = std::chrono::milliseconds;

const KeyParser::TimePoint kT0{std::chrono::seconds(1000)};

// What the test feeds: bytes or a key at a moment, or that nothing more came by a moment.
struct Step {
    enum Kind { Bytes, TermKey, Idle, End } kind;
    std::string bytes;
    TK key = TK::Other;
    Ms at{0};
};
Step bytes(std::string b, Ms at = 0ms) {
    return {Step::Bytes, std::move(b), TK::Other, at};
}
Step key(TK k, Ms at = 0ms) {
    return {Step::TermKey, "", k, at};
}
Step idle(Ms at) {
    return {Step::Idle, "", TK::Other, at};
}
Step end() {
    return {Step::End, "", TK::Other, 0ms};
}

KeyEvent typed(Key::Kind kind, char ch = 0) {
    return KeyEvent{KeyEvent::Typed, Key{kind, ch}, {}};
}
KeyEvent ch(char c) {
    return typed(Key::Char, c);
}
KeyEvent printKey() {
    return KeyEvent{KeyEvent::Print, {}, {}};
}
KeyEvent resized() {
    return KeyEvent{KeyEvent::Resize, {}, {}};
}
KeyEvent answer(std::string a) {
    return KeyEvent{KeyEvent::DeviceAttributes, {}, std::move(a)};
}

std::vector<KeyEvent> run(const std::vector<Step>& steps, KeyParser::Timing timing = {}) {
    KeyParser p(timing);
    std::vector<KeyEvent> out;
    for (const Step& s : steps) {
        switch (s.kind) {
            case Step::Bytes:
                p.feed(s.bytes, kT0 + s.at);
                break;
            case Step::TermKey:
                p.feed(s.key, kT0 + s.at);
                break;
            case Step::Idle:
                p.idle(kT0 + s.at);
                break;
            case Step::End:
                p.end();
                break;
        }
        while (auto e = p.next()) out.push_back(*e);
    }
    return out;
}

std::string describe(const std::vector<KeyEvent>& events) {
    static const char* const kKinds[] = {"Char", "Enter", "Backspace", "Left", "Esc", "Other", "End", "Refused"};
    std::string s;
    for (const KeyEvent& e : events) {
        switch (e.kind) {
            case KeyEvent::Typed:
                s += kKinds[e.key.kind];
                if (e.key.kind == Key::Char) s += "(" + testing::PrintToString(static_cast<int>(
                                                            static_cast<unsigned char>(e.key.ch))) + ")";
                break;
            case KeyEvent::Print:
                s += "Print";
                break;
            case KeyEvent::Resize:
                s += "Resize";
                break;
            case KeyEvent::DeviceAttributes:
                s += "Answer" + testing::PrintToString(e.answer);
                break;
        }
        s += " ";
    }
    return s;
}

// Everything the terminal gives, each alone and then with nothing more (the terminal's own timing:
// its input library has waited for the rest of an Esc's sequence already).
TEST(KeyParser, EveryKeyOfTheTerminal) {
    const struct {
        std::vector<Step> steps;
        std::vector<KeyEvent> want;
    } cases[] = {
        {{bytes("a~ 9")}, {ch('a'), ch('~'), ch(' '), ch('9')}},
        {{bytes("\r\n")}, {typed(Key::Enter), typed(Key::Enter)}},
        {{bytes("\x7f\b")}, {typed(Key::Backspace), typed(Key::Backspace)}},
        {{bytes("\x10")}, {printKey()}},  // Ctrl+P
        {{bytes(std::string("\x01\x1f\x00\t", 4))},
         {typed(Key::Other), typed(Key::Other), typed(Key::Other), typed(Key::Other)}},
        {{bytes("\x1b"), idle(0ms)}, {typed(Key::Esc)}},
        {{bytes("\x1bOD\x1b[D")}, {typed(Key::Left), typed(Key::Left)}},  // both cursor key modes
        {{bytes("\x1b[A\x1bOB\x1b[15~x")}, {typed(Key::Other), typed(Key::Other), typed(Key::Other), ch('x')}},
        {{bytes("\x1b[1;5Dy")}, {typed(Key::Other), ch('y')}},  // Ctrl+left is not the left arrow
        {{bytes("\x1b[\x80\xd0" "D")}, {typed(Key::Other)}},    // a sequence swallows what it holds
        {{bytes("\x1bOx")}, {typed(Key::Other)}},
        {{bytes("\x1b" "a" "b")}, {typed(Key::Other), ch('b')}},  // Alt+a
        {{bytes("\x1b\x1b"), idle(0ms)}, {typed(Key::Other)}},
        {{bytes("\x1b\x10")}, {typed(Key::Other)}},  // no print key inside a sequence
        {{bytes("\x1b["), idle(0ms)}, {typed(Key::Other)}},  // cut short
        {{bytes("\x1bO"), idle(0ms)}, {typed(Key::Other)}},
        {{bytes("\x1b[?"), idle(19ms)}, {}},  // may be the answer: still open
        {{bytes("\x1b[?"), idle(20ms)}, {typed(Key::Other)}},
        {{key(TK::Enter), key(TK::Backspace), key(TK::Left), key(TK::Other)},
         {typed(Key::Enter), typed(Key::Backspace), typed(Key::Left), typed(Key::Other)}},
        {{key(TK::F12), key(TK::Resize)}, {printKey(), resized()}},
        {{bytes("\x1b"), key(TK::F12)}, {typed(Key::Other)}},    // Esc and a key: one other key
        {{bytes("\x1b["), key(TK::Left)}, {typed(Key::Other)}},
        {{bytes("\x1bO"), key(TK::Enter)}, {typed(Key::Other)}},
        {{bytes("\x1b"), end()}, {typed(Key::Esc)}},
        {{bytes("\x1b[1"), end()}, {typed(Key::Other)}},
        {{bytes("\x1b[?62"), end()}, {typed(Key::Other)}},
        {{bytes("\xd0"), end()}, {typed(Key::Refused)}},
    };
    for (const auto& c : cases) {
        const std::vector<KeyEvent> got = run(c.steps);
        EXPECT_EQ(describe(got), describe(c.want)) << testing::PrintToString(c.steps.front().bytes);
    }
}

TEST(KeyParser, Utf8ValidAndInvalid) {
    const struct {
        std::vector<Step> steps;
        std::vector<KeyEvent> want;
    } cases[] = {
        {{bytes("\xd0\xb6\xd1\x91z")}, {ch('\xA6'), ch('\xF1'), ch('z')}},  // Cyrillic: code page 866
        {{bytes("\xe2\x96\x91\xe2\x84\x96")}, {ch('\xB0'), ch('\xFC')}},    // ░ and №
        {{bytes("\xe2\x82\xac")}, {typed(Key::Refused)}},                   // € is not in code page 866
        {{bytes("\xd0" "a\xff")}, {typed(Key::Refused), ch('a'), typed(Key::Refused)}},
        {{bytes("\xc0\xaf")}, {typed(Key::Refused), typed(Key::Refused)}},  // overlong
        {{bytes("\xed\xa0\x80")}, {typed(Key::Refused), typed(Key::Refused), typed(Key::Refused)}},  // surrogate
        {{bytes("\xf4\x90\x80\x80")},
         {typed(Key::Refused), typed(Key::Refused), typed(Key::Refused), typed(Key::Refused)}},  // > U+10FFFF
        {{bytes("\x80")}, {typed(Key::Refused)}},
        {{bytes("\xd0"), key(TK::Enter)}, {typed(Key::Refused), typed(Key::Enter)}},  // a key in its middle
        {{bytes("\xd0\x1b"), idle(0ms)}, {typed(Key::Refused), typed(Key::Esc)}},
        {{bytes("\xd0\x1b[?1;2c\xb6")}, {answer("\x1b[?1;2c"), ch('\xA6')}},  // the answer is no byte of it
        // Cut short: refused once nothing more of it came for 100 ms, not before.
        {{bytes("\xe2\x96"), idle(99ms), bytes("\x91", 99ms)}, {ch('\xB0')}},
        {{bytes("\xe2\x96"), idle(100ms), bytes("\x91", 100ms)}, {typed(Key::Refused), typed(Key::Refused)}},
    };
    for (const auto& c : cases) {
        const std::vector<KeyEvent> got = run(c.steps);
        EXPECT_EQ(describe(got), describe(c.want)) << testing::PrintToString(c.steps.front().bytes);
    }
}

// The answer is taken out wherever it comes, and only a whole one: the sixel terminal's, the kitty
// and the plain terminals', also between keys and right after a typed Esc.
TEST(KeyParser, TheDeviceAttributesAnswerIsAnEventOfItsOwn) {
    const std::string longest = "\x1b[?" + std::string(61, '1') + "c";  // 64 bytes after the Esc
    const std::string tooLong = "\x1b[?" + std::string(62, '1') + "c";
    const struct {
        std::vector<Step> steps;
        std::vector<KeyEvent> want;
    } cases[] = {
        {{bytes("\x1b[?62;4;22c")}, {answer("\x1b[?62;4;22c")}},  // sixel (xterm -ti vt340, foot, …)
        {{bytes("\x1b[?62;22c")}, {answer("\x1b[?62;22c")}},      // kitty: no sixel
        {{bytes("\x1b[?1;2c")}, {answer("\x1b[?1;2c")}},          // a VT100 and most others
        {{bytes("\x1b[?c")}, {answer("\x1b[?c")}},
        {{bytes("n\r\x1b[?62;4;22cx")}, {ch('n'), typed(Key::Enter), answer("\x1b[?62;4;22c"), ch('x')}},
        {{bytes("a\x1b[?64;4c\x1b[D")}, {ch('a'), answer("\x1b[?64;4c"), typed(Key::Left)}},
        {{bytes("\x1b[1;5Dy\x1b[?4cz")}, {typed(Key::Other), ch('y'), answer("\x1b[?4c"), ch('z')}},
        {{bytes("\x1b\x1b[?62;4c"), idle(0ms)}, {answer("\x1b[?62;4c"), typed(Key::Esc)}},
        {{bytes("\x1b[?6xy")}, {typed(Key::Other), ch('y')}},  // no answer: one other key
        {{bytes("\x1b[62c")}, {typed(Key::Other)}},
        {{bytes("\x1b[?6"), key(TK::Resize)}, {typed(Key::Other)}},
        {{bytes(longest)}, {answer(longest)}},
        {{bytes(tooLong)}, {typed(Key::Other)}},
    };
    for (const auto& c : cases) {
        const std::vector<KeyEvent> got = run(c.steps);
        EXPECT_EQ(describe(got), describe(c.want)) << testing::PrintToString(c.steps.front().bytes);
    }
}

// A sequence that comes in two reads is the same sequence while its second part comes within its
// time; after that the first part stands alone. Split at every byte.
TEST(KeyParser, SequencesSplitAtEveryByte) {
    const KeyParser::Timing timing{25ms, 20ms, 100ms};
    const struct {
        std::string bytes;
        std::vector<KeyEvent> whole;
    } cases[] = {
        {"\x1b[D", {typed(Key::Left)}},
        {"\x1bOD", {typed(Key::Left)}},
        {"\x1b[1;5D", {typed(Key::Other)}},
        {"\x1b[15~", {typed(Key::Other)}},
        {"\x1b[?62;4;22c", {answer("\x1b[?62;4;22c")}},
        {"\xd0\xb6\xe2\x84\x96", {ch('\xA6'), ch('\xFC')}},
    };
    for (const auto& c : cases) {
        for (std::size_t at = 1; at < c.bytes.size(); ++at) {
            const std::string first = c.bytes.substr(0, at), second = c.bytes.substr(at);
            SCOPED_TRACE(testing::PrintToString(first) + " | " + testing::PrintToString(second));
            // Within the time: an idle moment between the reads changes nothing.
            EXPECT_EQ(describe(run({bytes(first, 0ms), idle(10ms), bytes(second, 15ms), idle(200ms)}, timing)),
                      describe(c.whole));
            // Too late: what came first is decided alone, and the rest on its own.
            std::vector<KeyEvent> apart = run({bytes(first), end()}, timing);
            for (const KeyEvent& e : run({bytes(second), end()}, timing)) apart.push_back(e);
            EXPECT_EQ(describe(run({bytes(first, 0ms), idle(150ms), bytes(second, 150ms), idle(300ms)}, timing)),
                      describe(apart));
        }
    }
    // An answer's bytes after ESC [ ? may each take up to 20 ms; the Esc, [ and ? come at once.
    EXPECT_EQ(describe(run({bytes("\x1b[?62"), idle(19ms), bytes(";4c", 19ms)}, timing)),
              describe({answer("\x1b[?62;4c")}));
    EXPECT_EQ(describe(run({bytes("\x1b[?62"), idle(20ms), bytes(";4c", 20ms)}, {0ms, 20ms, 100ms})),
              describe({typed(Key::Other), ch(';'), ch('4'), ch('c')}));
}

// A lone Esc waits for its time and not longer; what is open tells when it will be decided.
TEST(KeyParser, ALoneEscAfterItsTime) {
    KeyParser p({25ms, 20ms, 100ms});
    p.feed(0x1b, kT0);
    EXPECT_TRUE(p.inSequence());
    EXPECT_EQ(p.deadline(), kT0 + 25ms);
    p.idle(kT0 + 24ms);
    EXPECT_FALSE(p.next());
    p.idle(kT0 + 25ms);
    const auto e = p.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(describe({*e}), describe({typed(Key::Esc)}));
    EXPECT_FALSE(p.inSequence());
    EXPECT_EQ(p.deadline(), std::nullopt);

    // The terminal's own timing: nothing more at the first look is an Esc.
    KeyParser t;
    t.feed(0x1b, kT0);
    EXPECT_EQ(t.deadline(), kT0);
    t.idle(kT0);
    ASSERT_TRUE(t.hasEvents());
    EXPECT_EQ(t.next()->key.kind, Key::Esc);
    // A character cut short is open, but no sequence: the terminal does not read on for it.
    t.feed("\xd0", kT0);
    EXPECT_FALSE(t.inSequence());
    EXPECT_EQ(t.deadline(), kT0 + 100ms);
    t.reset();
    EXPECT_EQ(t.deadline(), std::nullopt);
    t.feed("a", kT0);
    EXPECT_EQ(t.next()->key.ch, 'a');
}

}  // namespace
}  // namespace kelm
