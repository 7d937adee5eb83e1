// The keys of a terminal's bytes.
#include "frontend/terminal/key_parser.h"

#include <algorithm>

namespace kelm {
namespace {

constexpr unsigned char kEsc = 0x1b;
constexpr unsigned char kCtrlP = 0x10;
// The answer's bytes after the Esc that are looked at, at most.
constexpr std::size_t kAnswerBytes = 64;

}  // namespace

void KeyParser::feed(unsigned char byte, TimePoint at) {
    take(Input{false, byte, TerminalKey::Other}, at);
}

void KeyParser::feed(std::string_view bytes, TimePoint at) {
    for (const char c : bytes) feed(static_cast<unsigned char>(c), at);
}

void KeyParser::feed(TerminalKey key, TimePoint at) {
    take(Input{true, 0, key}, at);
}

// The answer's recognition, in front of the keys' decoding: an Esc is held with the bytes after it
// while they fit ESC [ ? [0-9;]* c; the whole answer is an event, anything else goes on to the keys.
void KeyParser::take(const Input& in, TimePoint at) {
    if (held_.empty()) {
        if (!in.isKey && in.byte == kEsc) {
            held_.push_back(in);
            heldAt_ = at;
        } else {
            decode(in, at);
        }
        return;
    }
    const std::size_t after = held_.size() - 1;  // bytes after the Esc so far
    const unsigned char c = in.byte;
    const bool fits = !in.isKey && (after == 0   ? c == '['
                                    : after == 1 ? c == '?'
                                                 : (c >= '0' && c <= '9') || c == ';' || c == 'c');
    if (!fits) {
        release();
        take(in, at);  // it may begin an answer itself
        return;
    }
    held_.push_back(in);
    heldAt_ = at;
    if (c == 'c') {
        KeyEvent e;
        e.kind = KeyEvent::DeviceAttributes;
        for (const Input& h : held_) e.answer += static_cast<char>(h.byte);
        events_.push_back(std::move(e));
        held_.clear();
    } else if (held_.size() - 1 >= kAnswerBytes) {
        release();
    }
}

// What was held is no answer: it goes on to the keys, as it came.
void KeyParser::release() {
    std::vector<Input> held;
    held.swap(held_);
    for (const Input& h : held) decode(h, heldAt_);
}

void KeyParser::decode(const Input& in, TimePoint at) {
    switch (state_) {
        case State::Ground:
            decodeGround(in, at);
            return;
        case State::Escape:
            state_ = State::Ground;
            if (!in.isKey && (in.byte == '[' || in.byte == 'O')) {
                state_ = in.byte == '[' ? State::Csi : State::Ss3;
                onlyFinal_ = true;
                stateAt_ = at;
                return;
            }
            typed(Key::Other);  // Esc and whatever came with it
            return;
        case State::Csi:
            if (!in.isKey && !(in.byte >= 0x40 && in.byte <= 0x7e)) {  // parameters and the like
                onlyFinal_ = false;
                stateAt_ = at;
                return;
            }
            state_ = State::Ground;
            typed(!in.isKey && onlyFinal_ && in.byte == 'D' ? Key::Left : Key::Other);
            return;
        case State::Ss3:
            state_ = State::Ground;
            typed(!in.isKey && in.byte == 'D' ? Key::Left : Key::Other);
            return;
    }
}

void KeyParser::decodeGround(const Input& in, TimePoint at) {
    if (in.isKey) {
        refuseOpenCharacter();
        switch (in.key) {
            case TerminalKey::Enter:
                typed(Key::Enter);
                break;
            case TerminalKey::Backspace:
                typed(Key::Backspace);
                break;
            case TerminalKey::Left:
                typed(Key::Left);
                break;
            case TerminalKey::F12:
                events_.push_back(KeyEvent{KeyEvent::Print, {}, {}});
                break;
            case TerminalKey::Resize:
                events_.push_back(KeyEvent{KeyEvent::Resize, {}, {}});
                break;
            case TerminalKey::Other:
                typed(Key::Other);
                break;
        }
        return;
    }
    decoded_.clear();
    utf8_.feed(in.byte, decoded_);
    if (utf8_.pending()) utf8At_ = at;
    for (const Utf8Result& r : decoded_) {
        if (r.kind == Utf8Result::Invalid)
            typed(Key::Refused);
        else if (r.cp < 0x80)
            asciiKey(static_cast<unsigned char>(r.cp), at);
        else
            events_.push_back(KeyEvent{KeyEvent::Typed, keyOfCharacter(r.cp), {}});
    }
}

// One byte of the ASCII range: a control key, a character, or the start of an escape sequence.
void KeyParser::asciiKey(unsigned char c, TimePoint at) {
    if (c == kEsc) {
        state_ = State::Escape;
        stateAt_ = at;
    } else if (c == '\n' || c == '\r') {
        typed(Key::Enter);
    } else if (c == 127 || c == 8) {
        typed(Key::Backspace);
    } else if (c == kCtrlP) {
        events_.push_back(KeyEvent{KeyEvent::Print, {}, {}});
    } else if (c >= 32 && c <= 126) {
        typed(Key::Char, static_cast<char>(c));
    } else {
        typed(Key::Other);
    }
}

void KeyParser::typed(Key::Kind kind, char ch) {
    events_.push_back(KeyEvent{KeyEvent::Typed, Key{kind, ch}, {}});
}

void KeyParser::refuseOpenCharacter() {
    if (!utf8_.pending()) return;
    utf8_ = Utf8Decoder{};
    typed(Key::Refused);
}

std::optional<KeyParser::TimePoint> KeyParser::deadline() const {
    if (!held_.empty()) return heldAt_ + (held_.size() - 1 < 2 ? timing_.escape : timing_.answerByte);
    if (state_ != State::Ground) return stateAt_ + timing_.escape;
    if (utf8_.pending()) return utf8At_ + timing_.character;
    return std::nullopt;
}

void KeyParser::idle(TimePoint now) {
    if (!held_.empty()) {
        if (now < *deadline()) return;
        release();
    }
    if (state_ != State::Ground) {
        if (now < stateAt_ + timing_.escape) return;
        // The sequence ends here: an Esc by itself is the Esc key, a sequence cut short another key.
        typed(state_ == State::Escape ? Key::Esc : Key::Other);
        state_ = State::Ground;
    }
    if (utf8_.pending() && now >= utf8At_ + timing_.character) refuseOpenCharacter();
}

void KeyParser::end() {
    if (!held_.empty()) release();
    if (state_ != State::Ground) {
        typed(state_ == State::Escape ? Key::Esc : Key::Other);
        state_ = State::Ground;
    }
    refuseOpenCharacter();
}

void KeyParser::reset() {
    held_.clear();
    state_ = State::Ground;
    utf8_ = Utf8Decoder{};
    events_.clear();
}

std::optional<KeyEvent> KeyParser::next() {
    if (events_.empty()) return std::nullopt;
    KeyEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
}

}  // namespace kelm
