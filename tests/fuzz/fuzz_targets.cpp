/*
 * Runs the program's parsers on arbitrary bytes and aborts as soon as a property that must hold
 * for the input doesn't. The public functions view the bytes as text without copying them, call
 * the parser and check its result. Where possible the result is reached by a second route as well:
 * byte by byte against whole, raw bytes against decoded messages, or the key parser against a
 * simple scan written here. The parsers, replicas and clocks are local to a call, so a kept input
 * replays without the ones before it.
 */
#include "fuzz_targets.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/cp866.h"
#include "base/utf8_decoder.h"
#include "check_code/code_check.h"
#include "console/console.h"
#include "frontend/terminal/key_parser.h"
#include "protocol/protocol.h"
#include "serve/request.h"
#include "verify/override_code.h"

namespace kelm::fuzz {
namespace {

// Names the broken property on stderr before aborting, so the crash explains itself. It depends on
// no test framework, so it serves fuzzers and unit tests alike, and unlike assert it stays active
// when NDEBUG is defined.
void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// The view borrows the caller's bytes and is valid only as long as they are. The length comes from
// size, so NULs inside the input are kept.
std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

void entryReaders(const std::uint8_t* data, std::size_t size) {
    const std::string_view line = text(data, size);
    const float value = readNumber(line);
    // Text such as "1e99", too large for a float, must not come out as infinity, nor may any text
    // come out as NaN.
    require(std::isfinite(value), "a number read is finite");
    const std::string answer = readText(line);
    require(answer.size() <= line.size(), "a text answer is part of its line");
    // An empty answer passes too, since find places an empty string at position 0.
    require(line.find(answer) != std::string_view::npos, "a text answer is taken from its line");
}

void utf8Decoder(const std::uint8_t* data, std::size_t size) {
    const std::vector<Utf8Result> whole = decodeUtf8(text(data, size));
    Utf8Decoder decoder;
    std::vector<Utf8Result> bytewise;
    // Feeding single bytes splits each multi-byte character at every possible point. The flush
    // then settles a character the input left unfinished; without it, bytewise could lack the last
    // result that whole has.
    for (std::size_t i = 0; i < size; ++i) decoder.feed(data[i], bytewise);
    decoder.flush(bytewise);
    require(!decoder.pending(), "nothing is open after a flush");
    require(bytewise == whole, "byte by byte as a whole");
    std::string again;
    bool invalid = false;
    for (const Utf8Result& r : whole) {
        // Invalid parts add nothing to again, but one of them is enough to drop the demand that
        // the text comes back unchanged.
        if (r.kind == Utf8Result::Invalid) {
            invalid = true;
            continue;
        }
        require(r.cp <= 0x10FFFF && (r.cp < 0xD800 || r.cp > 0xDFFF), "a character is a Unicode scalar");
        appendUtf8(again, r.cp);
        // Characters without a byte in the code page are skipped. The way back also shows that no
        // two characters share a byte, since the byte could return only one of them.
        if (const auto byte = cp866OfUnicode(r.cp))
            require(unicodeOfCp866(*byte) == r.cp, "code page 866 both ways");
    }
    // Valid UTF-8 decodes to exactly its characters.
    if (!invalid) require(again == text(data, size), "valid text comes back unchanged");
    // This holds for invalid input too. If one bad byte were reported as a valid U+FFFD, again
    // would hold three bytes for an input of one, and the check would fail.
    require(again.size() <= size, "no more characters than bytes");
}

namespace {

// Feeds everything as one read at a single moment, so no time passes between the bytes. end()
// settles whatever sequence is still open, and only then are the events collected.
std::vector<KeyEvent> eventsOf(std::string_view bytes) {
    KeyParser parser;
    const KeyParser::TimePoint at{};
    parser.feed(bytes, at);
    parser.end();
    require(!parser.inSequence() && !parser.deadline(), "nothing is open at the end");
    std::vector<KeyEvent> events;
    while (auto e = parser.next()) events.push_back(std::move(*e));
    return events;
}

bool isAnswerByte(char c) {
    return (c >= '0' && c <= '9') || c == ';';
}

// The device attributes answers in the bytes, found apart from the parser: ESC [ ? [0-9;]* c with at
// most 64 bytes after the Esc; and the bytes without them.
std::vector<std::string> answersIn(std::string_view bytes, std::string& rest) {
    std::vector<std::string> answers;
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (bytes.substr(i, 3) == "\x1b[?") {
            std::size_t j = i + 3;
            while (j < bytes.size() && isAnswerByte(bytes[j]) && j - i < 64) ++j;
            // j - i is the distance from Esc to the c, so it counts the bytes after Esc with the c
            // included. With 61 digits the c stands at 64 and the answer is taken, 65 bytes in
            // all; with 62 the loop stops at 64 on a digit and there is no answer.
            if (j < bytes.size() && bytes[j] == 'c' && j - i <= 64) {
                answers.emplace_back(bytes.substr(i, j + 1 - i));
                i = j + 1;
                continue;
            }
        }
        // Only one byte moves to rest when nothing matches, so an answer that begins inside a
        // broken one is still found: ESC [ ? 1 ESC [ ? c leaves ESC [ ? 1 in rest and gives ESC [
        // ? c.
        rest += bytes[i++];
    }
    return answers;
}

// The keys of bytes with no Esc among them: their characters as the UTF-8 decoder has them.
std::vector<KeyEvent> keysOfPlainBytes(std::string_view bytes) {
    std::vector<KeyEvent> keys;
    const auto typed = [&](Key::Kind kind, char ch = 0) { keys.push_back({KeyEvent::Typed, Key{kind, ch}, {}}); };
    for (const Utf8Result& r : decodeUtf8(bytes)) {
        // The control codes with a meaning of their own must be tested before the ranges, or the
        // test for below 0x80 would make them Other. So 8 and 127 are Backspace, while 9 is Other.
        // CR and LF count separately: a CR LF pair gives two Enters.
        if (r.kind == Utf8Result::Invalid) typed(Key::Refused);
        else if (r.cp == '\r' || r.cp == '\n') typed(Key::Enter);
        else if (r.cp == 127 || r.cp == 8) typed(Key::Backspace);
        else if (r.cp == 0x10) keys.push_back({KeyEvent::Print, {}, {}});
        else if (r.cp >= 32 && r.cp < 127) typed(Key::Char, static_cast<char>(r.cp));
        else if (r.cp < 0x80) typed(Key::Other);
        else keys.push_back({KeyEvent::Typed, keyOfCharacter(r.cp), {}});
    }
    return keys;
}

// The bytes as a script: 0xF8–0xFD the terminal's keys, 0xFE an idle moment the next byte's
// milliseconds later, 0xFF the end and a fresh start; every other byte is fed at the moment reached.
void keyParserScript(std::string_view script, KeyParser::Timing timing) {
    KeyParser parser(timing);
    // The clock is made up and moves only on 0xFE, so a script gives the same run each time,
    // whatever the speed of the machine.
    KeyParser::TimePoint now{};
    // Both counts run from the last reset rather than per step, because a key may come out later
    // than the bytes that made it.
    std::size_t inputs = 0, events = 0;
    const auto drain = [&] {
        while (auto e = parser.next()) {
            if (e->kind == KeyEvent::DeviceAttributes) {
                // The shortest answer, ESC [ ? c, has 4 bytes; the longest has Esc and 64 more.
                // Answers are not counted as keys.
                require(e->answer.size() >= 4 && e->answer.size() <= 65 && e->answer.substr(0, 3) == "\x1b[?" &&
                            e->answer.back() == 'c',
                        "an answer is ESC [ ? … c");
                continue;
            }
            ++events;
            // The cast keeps bytes from 128 up from being negative, and so failing the test, where
            // char is signed.
            if (e->kind == KeyEvent::Typed && e->key.kind == Key::Char)
                require(static_cast<unsigned char>(e->key.ch) >= 32 && e->key.ch != 127, "a character is printable");
        }
        require(events <= inputs, "no more keys than inputs");
    };
    for (std::size_t i = 0; i < script.size(); ++i) {
        const auto b = static_cast<unsigned char>(script[i]);
        // Valid UTF-8 never contains 0xF8 to 0xFF, so using them as commands still leaves a script
        // able to feed any valid text.
        if (b < 0xF8) {
            parser.feed(b, now);
            ++inputs;
        } else if (b <= 0xFD) {
            parser.feed(static_cast<KeyParser::TerminalKey>(b - 0xF8), now);
            ++inputs;
        } else if (b == 0xFE) {
            // The increment consumes the time byte, so it isn't also run as a command: FE 19 moves
            // the clock by 25 ms. An 0xFE at the very end moves it by 0.
            const int ms = i + 1 < script.size() ? static_cast<unsigned char>(script[++i]) : 0;
            now += std::chrono::milliseconds(ms);
            // The deadline is read before idle(), which may clear or move it. If it had come,
            // exactly now included, any deadline left must lie after now; otherwise a caller that
            // waits for the deadline would wake again and again without progress.
            const auto due = parser.deadline();
            parser.idle(now);
            if (due && *due <= now) {
                const auto later = parser.deadline();
                require(!later || *later > now, "an idle moment past the deadline decides what was due");
            }
        } else {
            parser.end();
            require(!parser.inSequence() && !parser.deadline(), "nothing is open at the end");
            // Events that end() brought out are counted against the inputs that made them, before
            // the reset and the zeroed counts.
            drain();
            parser.reset();
            inputs = events = 0;
        }
        drain();
    }
}

}  // namespace

// Checks the parser against simpler models of the same bytes: the answers found by a scan, the
// keys of what remains and, when no Esc remains, the UTF-8 decoder. The bytes are then played as a
// script twice, with the default timing and with explicit times.
void keyParser(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = text(data, size);
    const std::vector<KeyEvent> events = eventsOf(bytes);
    std::string rest;
    const std::vector<std::string> answers = answersIn(bytes, rest);
    std::vector<std::string> answered;
    std::vector<KeyEvent> keys;
    for (const KeyEvent& e : events) {
        if (e.kind == KeyEvent::DeviceAttributes) answered.push_back(e.answer);
        else keys.push_back(e);
    }
    require(answered == answers, "every answer and nothing else is taken out");
    // Taking the answers out may join an Esc before one with what follows it into a new answer; the
    // parser saw no answer there, and the comparison holds for the others.
    std::string restOfRest;
    // For example, ESC ESC [ ? c [ ? c loses its answer in the middle and becomes ESC [ ? c,
    // itself an answer. restOfRest is needed only to make the call.
    if (answersIn(rest, restOfRest).empty())
        require(eventsOf(rest) == keys, "the keys are those of the bytes without the answers");
    if (rest.find('\x1b') == std::string::npos) require(keys == keysOfPlainBytes(rest), "the keys of the characters");
    keyParserScript(bytes, {});
    keyParserScript(bytes, {std::chrono::milliseconds(25), std::chrono::milliseconds(20), std::chrono::milliseconds(100)});
}

void configReader(const std::uint8_t* data, std::size_t size) {
    const OverrideCode code = OverrideCode::fromConfigText(text(data, size), "fuzz");
    // A file of exactly kMaxConfigBytes may still be accepted; one byte more must be refused.
    if (size > OverrideCode::kMaxConfigBytes) require(!code.problem().empty(), "a long file is refused");
    // problem() and hash() must agree: exactly one of them is empty. A caller that looks only at
    // the hash therefore can't pick up one from a refused config.
    if (code.problem().empty()) {
        require(!code.hash().empty(), "a usable config holds a hash");
        // Allows 33 to 126, so a space fails, and so do bytes from 128 up whether char is signed
        // or not.
        for (const char c : code.hash()) require(c > ' ' && c < 127, "the hash is printable");
    } else {
        require(code.hash().empty(), "a refused config keeps no hash");
    }
}

void screenMessages(const std::uint8_t* data, std::size_t size) {
    using namespace protocol;
    // replica takes decoded messages and fromBytes the raw bytes. Both live through the whole
    // input, so a difference in how one message is applied can also show up after later ones.
    ScreenReplica replica, fromBytes;
    // Inside the lambda, protocol::check has to be qualified, because the plain name means the
    // lambda itself.
    const auto check = [&](std::string_view bytes) {
        const Decoded d = decode(bytes);
        require(d.message.has_value() != !d.error.empty(), "a message or a reason, never both");
        // check() takes what decode() takes, and refuses what it refuses but for a zlib stream's
        // content, which the replica's applyEncoded refuses instead.
        const std::string checked = protocol::check(bytes);
        if (d.message) require(checked.empty(), "check() takes what decodes");
        if (checked.empty()) {
            const bool applied = fromBytes.applyEncoded(bytes);
            require(applied || (bytes.size() > 1 && static_cast<std::uint8_t>(bytes[0]) == 0x05),
                    "only a Graphics band's bytes are refused after check()");
            require(!d.message || applied, "what decodes applies from its bytes");
        }
        if (!d.message) return;
        if (const auto* b = std::get_if<Batch>(&*d.message)) {
            require(!b->parts.empty(), "a Batch holds a message");
            require(batchParts(bytes) == b->parts, "a Batch comes apart into its messages");
            for (const std::string& part : b->parts)
                require(!part.empty() && static_cast<std::uint8_t>(part[0]) != 0x10 &&
                            protocol::check(part).empty(),
                        "a Batch holds no Batch and only messages check() takes");
        }
        // What decodes is written again into bytes that decode to the same message.
        const Decoded again = decode(encode(*d.message));
        // The messages are compared, not the bytes, so encode() is free to choose another encoding
        // of the same content.
        require(again.message && *again.message == *d.message, "a decoded message reads back the same");
        if (const auto* a = std::get_if<Attach>(&*d.message))
            require(a->token.empty() || a->token.size() == kTokenBytes, "an Attach holds a whole token or none");
        if (const auto* s = std::get_if<SessionMsg>(&*d.message))
            require(s->token.size() == (s->state == SessionState::Gone ? 0 : kTokenBytes),
                    "a Session holds its token, a gone one none");
        replica.apply(*d.message);
        require(replica.text().cols() == 80, "the replica keeps its screen");
        if (!std::holds_alternative<Batch>(*d.message))
            require(replica.text() == fromBytes.text() && replica.graphicsColours() == fromBytes.graphicsColours() &&
                        replica.cursor() == fromBytes.cursor() && replica.mode() == fromBytes.mode(),
                    "the replica of the bytes is the replica of the messages");
    };
    FrameReader reader(4096);
    // The input fed in two pieces, split where its first byte says.
    const std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    // Complete messages are taken out before the second piece arrives, so a message that straddles
    // the cut has to survive in the reader between the two feeds.
    reader.feed(text(data, cut));
    while (auto m = reader.next()) check(*m);
    reader.feed(text(data + cut, size - cut));
    while (auto m = reader.next()) check(*m);
    require(reader.error().empty() || !reader.next(), "nothing after a broken length");
    check(text(data, size));  // the whole input as one WebSocket message
}

void httpRequest(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> allowed = {"https://kelm.example.edu"};
    const std::vector<std::string> hosts = serve::acceptedHosts("127.0.0.1", {"kelm.lab"});
    // The input's length picks the settings, so no byte of the request is spent on them: 7 bytes
    // set the flag and pass the hosts, 4 bytes do neither. Changing the length of a kept input can
    // therefore make it replay under other settings.
    const serve::RequestContext context{allowed, size % 2 == 1, 40, size % 4 >= 2 ? &hosts : nullptr};
    const auto a = serve::answerRequestBytes(text(data, size), context);
    if (!a) return;
    const int status = a->status();
    require(status == 101 || status == 200 || status == 400 || status == 403 || status == 404 || status == 405 ||
                status == 413 || status == 431 || status == 503,
            "a documented answer");
    // These checks read as "when the first, then the second" and bind one way only: a full server
    // may still answer with a file or a 404, but must not upgrade.
    require(status != 503 || context.full, "server full only when it is");
    require(!a->upgrade || !context.full, "no WebSocket when full");
    require(status != 200 || (a->route.kind == serve::Route::File && a->route.asset), "200 only for a file");
    require(!a->upgrade || a->route.kind == serve::Route::WebSocket, "a WebSocket only at its path");
}

void codeRequest(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = text(data, size);
    const long length = kelm_code_request(input.data(), input.size());
    if (length < 0) {
        // Refused: not one line, or a code too long, or a NUL in it.
        const std::string_view code = input.empty() ? input : input.substr(0, input.size() - 1);
        // A refusal needs a reason too, so a parser that turned everything away would fail here.
        // "abc" lacks its line feed and may be refused; a lone line feed is an empty code and must
        // be taken, with length 0.
        require(input.empty() || input.back() != '\n' || code.size() > KELM_MAX_CODE_BYTES ||
                    code.find('\n') != std::string_view::npos || code.find('\0') != std::string_view::npos,
                "a request of one code and a line feed is taken");
        return;
    }
    // Converted only after negative results have returned, since -1 would become a huge size.
    const auto n = static_cast<std::size_t>(length);
    // The size is compared first, which keeps input[n] in range. "abc" and a line feed make 4
    // bytes and give length 3.
    require(n + 1 == size && input[n] == '\n', "the code is all of the request but its line feed");
    require(n <= KELM_MAX_CODE_BYTES, "the code is not too long");
    // The explicit length 2 keeps the NUL in the set; built from the literal alone, the view would
    // end before it.
    require(input.substr(0, n).find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos,
            "the code holds no line feed and no NUL");
}

}  // namespace kelm::fuzz
