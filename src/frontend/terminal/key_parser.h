// The keys of what a terminal sends, apart from the terminal: bytes (and the keys that the terminal's
// input library has recognized whole) go in with the moment they came, key events come out.
//
// - The answer to the device attributes question (ESC [ ? digits and semicolons c) is taken out of the
//   input wherever it comes, and comes out as an event of its own: it is no key. Its first two bytes
//   after the Esc are there at once or not at all; each further byte may take up to `answerByte`.
// - An Esc begins a sequence when more follows within `escape`: ESC [ … final byte (CSI) and ESC O x
//   (SS3) count as one other key, except the left arrow in either cursor key mode (ESC [ D, ESC O D);
//   ESC and any other byte or key count as one other key. An Esc with nothing after it is the Esc key.
// - UTF-8 becomes Char keys of code page 866 bytes, or Refused keys for invalid sequences and for
//   characters that code page 866 lacks; a character cut short (nothing more of it within `character`,
//   or a key in its middle) is refused.
// - Enter (CR, LF), Backspace (DEL, BS), printable ASCII as characters, other control bytes as other
//   keys; Ctrl+P and F12 are the print key, and a change of the terminal's size an event of its own.
//
// Nothing here reads a clock or the terminal: the caller says when each input came and when nothing
// more has come (idle), and reads on while a sequence is open (inSequence) up to its deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8_decoder.h"
#include "console/console.h"

namespace kelm {

struct KeyEvent {
    enum Kind {
        Typed,             // a key for the dialog: `key`
        Print,             // Ctrl+P or F12: the screen is to be saved
        Resize,            // the terminal's size changed
        DeviceAttributes,  // the terminal's answer, whole (ESC [ ? … c): `answer`
    };
    Kind kind = Typed;
    Key key{};
    std::string answer;
    bool operator==(const KeyEvent& o) const {
        return kind == o.kind && key.kind == o.key.kind && key.ch == o.key.ch && answer == o.answer;
    }
};

class KeyParser {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    struct Timing {
        // After an Esc, for the next byte of its sequence. The terminal's input library has waited for
        // the sequences it knows before it gives an Esc, so that the rest of any other is there at once.
        std::chrono::milliseconds escape{0};
        // Between two bytes of the device attributes answer once ESC [ ? has come.
        std::chrono::milliseconds answerByte{20};
        // For the remaining bytes of a UTF-8 character.
        std::chrono::milliseconds character{100};
    };

    // The keys that the terminal's input library recognizes from the terminal's description.
    enum class TerminalKey { Enter, Backspace, Left, F12, Resize, Other };

    KeyParser() = default;
    explicit KeyParser(Timing timing) : timing_(timing) {}

    void feed(unsigned char byte, TimePoint at);
    void feed(std::string_view bytes, TimePoint at);
    void feed(TerminalKey key, TimePoint at);
    // Nothing more has come up to `now`: what waited for more and whose time is up is decided.
    void idle(TimePoint now);
    // No more input will come: everything open is decided now.
    void end();
    // Drops what is open and the events not taken yet.
    void reset();

    // A sequence is open (an Esc's or the answer's): more of it may come up to deadline().
    bool inSequence() const { return !held_.empty() || state_ != State::Ground; }
    // When idle() decides what is open now (a sequence, or a character cut short); nothing when nothing is.
    std::optional<TimePoint> deadline() const;

    // The next event, in the order of the input.
    std::optional<KeyEvent> next();
    bool hasEvents() const { return !events_.empty(); }

  private:
    struct Input {
        bool isKey = false;
        unsigned char byte = 0;
        TerminalKey key = TerminalKey::Other;
    };
    enum class State { Ground, Escape, Csi, Ss3 };

    void take(const Input& in, TimePoint at);
    void release();
    void decode(const Input& in, TimePoint at);
    void decodeGround(const Input& in, TimePoint at);
    void asciiKey(unsigned char c, TimePoint at);
    void typed(Key::Kind kind, char ch = 0);
    void refuseOpenCharacter();

    Timing timing_{};
    // The answer's recognition: the Esc and the bytes after it that fit the answer so far.
    std::vector<Input> held_;
    TimePoint heldAt_{};  // when the last of them came
    // The keys' decoding.
    State state_ = State::Ground;
    bool onlyFinal_ = true;  // a CSI sequence with nothing yet before its final byte
    TimePoint stateAt_{};
    Utf8Decoder utf8_;
    TimePoint utf8At_{};
    std::vector<Utf8Result> decoded_;
    std::deque<KeyEvent> events_;
};

}  // namespace kelm
