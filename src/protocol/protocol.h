// The remote screen protocol: how a session process that runs the dialog shows its screen to a viewer
// somewhere else (the web page through `kelm serve`, or any other client) and gets its keys back.
//
// Messages
// --------
// A message is one type byte and its payload. On a byte stream (the socket between the server and a
// session process, or any stream a client opens) every message is framed by its length first:
//
//     u32 little-endian N (1 ≤ N ≤ kMaxFramedMessage), then the N bytes of the message
//
// Over a WebSocket one binary WebSocket message carries exactly one message, without the length
// (a Batch carries several: what the session sent in one go).
// Numbers are unsigned bytes unless said otherwise; rows and columns count from 0.
//
// A connection
// ------------
// The server opens a viewer's WebSocket with its own Hello; the viewer answers with Attach, its first
// message: without a token for a new session, or with the resume token of the session it had. The
// server answers with Session: a new session and its token, the same session back (resumed), or gone
// (the token names no session any more: the viewer may offer a new one, the server opens none). A
// viewer that sends anything else first, or nothing within kAttachSeconds, is an old one: it is told
// so in a Notice and the connection closes (an old thin client already refuses the Hello's version).
// The token is at least 128 random bits (kTokenBytes); it travels in these messages only, never in a
// URL, and the server never logs it. A second viewer that attaches with a token takes the session
// over: the first is told so and closed (close code kTakenOverCloseCode).
//
// A session outlives its viewer for the server's resume time. While no viewer is attached the server
// drops the screen's messages; when one attaches again it tells the session (Viewer), which answers
// with Hello and its whole screen, so that the viewer's copy starts over and is whole again.
//
// From the screen (session process) to the viewer:
//
//   0x01 Hello     u8 version (kProtocolVersion), u8 columns (80), u8 rows (25). The first message of
//                  the server on a connection (a greeting: the viewer checks the version), and the
//                  first of the session's screen (also again, after a Viewer back): after the
//                  Session, a Hello starts the viewer's copy of the screen over (blank cells, text
//                  mode, the graphics colours 0), and what follows rebuilds it.
//   0x02 Cells     one or more runs of cells that changed on the 80×25 text screen:
//                    u8 row (0–24), u8 column (0–79), u8 count (1–80, column + count ≤ 80),
//                    then count × { u8 character (code page 866), u8 attribute }
//                  The attribute is the text screen's: bits 0–3 foreground, 4–6 background,
//                  bit 7 blink. A viewer keeps its copy of the 2000 cells (ScreenReplica) and
//                  changes only these.
//   0x03 Cursor    u8 row (0–24), u8 column (0–79), u8 shown (1 while the program waits for a key
//                  at an entry: the cursor is drawn there, blinking; 0 otherwise)
//   0x04 Mode      u8 0: the text screen is shown; 1: the graphics screen of the chart
//   0x05 Graphics  u8 background (0–15, a colour of the text palette), u8 palette (0–1),
//                  u8 first row y0 (0–199), u8 row count n (0–200, y0 + n ≤ 200), u8 encoding
//                  (0 plain, 1 zlib), then n × 320 bytes, one a pixel of rows y0 … y0+n−1, as they
//                  are (plain) or as one zlib stream (RFC 1950, "deflate" of the browsers'
//                  DecompressionStream): the change of the graphics colours (0–3) of the 320×200
//                  picture with the chart's text drawn in (composeGraphics), as the XOR of the new
//                  colour with the one the viewer holds (0: unchanged), so that a band where a few
//                  points were drawn costs almost nothing. The viewer's colours start at 0. A band
//                  of more than kPlainBandRows rows is sent compressed; a smaller one plain (the
//                  WebSocket's own compression takes it with the rest). Rows outside the band stay
//                  as they were; n = 0 (encoding 0, nothing after it) changes only the background
//                  and the palette.
//   0x06 Beep      a tone of 800 Hz for a quarter of a second
//   0x07 PrintFile u8 name length L (1–64), L bytes of the file name (letters, digits, '-', '.'),
//                  then the file's bytes: the saved screen (.txt and .png of the text screen, .png of
//                  the chart), the same files that the terminal's print screen writes
//   0x08 End       u8 exit status of the dialog (0 normal end, 3 numeric fault, 129 input gone,
//                  130 Ctrl+C), then a UTF-8 line to show (the numeric fault's message) or nothing
//   0x09 CodeCheck the instructor code typed at the hidden entry (code page 866 bytes, at most 255).
//                  Only from a session process to the server, which checks it and answers with
//                  CodeVerdict; a server never passes it on to a viewer.
//   0x0A Journal   one event of the road for the journal, as UTF-8 JSON (at most kMaxJournalBytes).
//                  Only from a session process to the server, never passed on.
//   0x0B Notice    a UTF-8 line from the server about the connection (for the viewer, never the
//                  screen's content): keys dropped for typing too fast, the session's time is up, …
//   0x0C Place     where the dialog stands, sent when that changes: u8 place (0 other, 1 the form,
//                  2 the hidden instructor entry, 3 the area question, 4 the search, 5 a results
//                  table with its question, 6 the chart), u16 little-endian variant (0 none), u8 S,
//                  S bytes of the student's name (UTF-8, S ≤ kMaxNameBytes), u8 G, G bytes of the
//                  group, u8 F (at most kMaxPlaceFields), then F × { u8 L (1–16), L bytes of the
//                  name of a form cell outside its tolerance (letters and digits) }. Only from a
//                  session process to the server (the instructor room's list), never passed on.
//   0x0D Session   u8 state (0 a new session, 1 the same session back, 2 gone), then for 0 and 1 the
//                  session's resume token (kTokenBytes). Only from the server, the answer to Attach.
//   0x0E Pong      nothing: the server's answer to a viewer's Ping.
//   0x0F Road      u8 1 while a road through the dialog is under way (the journal's road is open), 0
//                  when none is. From the server, whenever it changes and after Session.
//   0x10 Batch     one or more messages, each framed as on a stream (u32 little-endian N ≥ 1, then
//                  the N bytes of the message), nothing after the last; the whole Batch, type byte
//                  included, at most kMaxFramedMessage bytes. No message in it is a Batch. A viewer
//                  takes them in order as if each had come alone. From the server: one screen update
//                  of the session (what it wrote between two of its waits, which it writes on its
//                  socket in one go) goes to the viewer as one Batch, so that an update is one
//                  WebSocket message.
//
// From the viewer to the screen:
//
//   0x81 Text      UTF-8 text typed (1–kMaxTextBytes bytes): each character becomes its code page
//                  866 key, one that code page 866 lacks a refused key (the entry beeps)
//   0x82 Key       u8 key (KeyCode): Enter, Backspace, arrows, Esc, F1–F11, Ctrl+C, Print (Ctrl+P or
//                  F12: the session answers with PrintFile messages)
//   0x83 CodeVerdict u8 0 accepted, 1 wrong, 2 not checked (the code cannot be checked). Only from
//                  the server to a session process, never accepted from a viewer.
//   0x84 LetThrough no payload: the instructor lets the student through the hidden entry. A session
//                  at the hidden entry goes on as if the instructor code had been typed there (the
//                  entry ends, the check is Accepted without asking); anywhere else it is ignored.
//                  Only from the server to a session process, never accepted from a viewer.
//   0x85 Attach    u8 version (kProtocolVersion), then nothing (a new session) or a resume token
//                  (kTokenBytes). A viewer's first message, and only then.
//   0x86 Ping      nothing: the viewer asks whether the server still answers (a page cannot send
//                  WebSocket pings of its own); the server answers Pong. The server pings every
//                  viewer with WebSocket pings, and a thin client pings the server the same way.
//   0x87 Viewer    u8 0 the viewer is gone (the session waits for another), 1 a viewer is attached
//                  again (the session sends Hello and its whole screen). Only from the server to a
//                  session process, which records both in the road's journal.
//
// A viewer that gets a message it does not know, or one that breaks these rules, drops the
// connection; so does the server for anything but Text, Key, Ping (and Attach first) from a viewer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "console/place.h"
#include "console/screen.h"

namespace kelm::protocol {

constexpr std::uint8_t kProtocolVersion = 4;
constexpr std::size_t kTokenBytes = 32;  // a resume token: 256 random bits
constexpr int kAttachSeconds = 10;       // a viewer's Attach comes within so long of the Hello
constexpr int kTakenOverCloseCode = 4001;  // the WebSocket close code of a viewer another one took over
constexpr int kCols = 80;
constexpr int kRows = 25;
constexpr int kGraphicsWidth = GraphicsScreen::kWidth;
constexpr int kGraphicsHeight = GraphicsScreen::kHeight;

// The largest message on a stream: a print file of the chart's picture with room to spare.
constexpr std::size_t kMaxFramedMessage = 1u << 20;
constexpr std::size_t kMaxTextBytes = 1024;
constexpr std::size_t kMaxCodeBytes = 255;
constexpr std::size_t kMaxJournalBytes = 16 * 1024;
constexpr std::size_t kMaxNameBytes = 64;
constexpr int kPlainBandRows = 4;
constexpr std::size_t kMaxPlaceFields = 32;

enum class Type : std::uint8_t {
    Hello = 0x01,
    Cells = 0x02,
    Cursor = 0x03,
    Mode = 0x04,
    Graphics = 0x05,
    Beep = 0x06,
    PrintFile = 0x07,
    End = 0x08,
    CodeCheck = 0x09,
    Journal = 0x0A,
    Notice = 0x0B,
    PlaceMsg = 0x0C,
    Text = 0x81,
    Key = 0x82,
    CodeVerdict = 0x83,
    LetThrough = 0x84,
    Session = 0x0D,
    Pong = 0x0E,
    Road = 0x0F,
    Batch = 0x10,
    Attach = 0x85,
    Ping = 0x86,
    Viewer = 0x87,
};

enum class KeyCode : std::uint8_t {
    Enter = 1,
    Backspace = 2,
    Left = 3,
    Right = 4,
    Up = 5,
    Down = 6,
    Esc = 7,
    Interrupt = 8,  // Ctrl+C
    Print = 9,      // Ctrl+P, F12, Print Screen
    F1 = 0x11,      // F1–F11: 0x11–0x1B
    F11 = 0x1B,
};

enum class Verdict : std::uint8_t { Accepted = 0, Wrong = 1, Unchecked = 2 };

struct Hello {
    std::uint8_t version = kProtocolVersion;
    bool operator==(const Hello&) const = default;
};
struct CellRun {
    int row = 0, col = 0;  // 0-based
    std::vector<Cell> cells;
    bool operator==(const CellRun&) const = default;
};
struct Cells {
    std::vector<CellRun> runs;
    bool operator==(const Cells&) const = default;
};
struct CursorMsg {
    int row = 0, col = 0;  // 0-based
    bool shown = false;
    bool operator==(const CursorMsg&) const = default;
};
struct ModeMsg {
    ScreenMode mode = ScreenMode::Text;
    bool operator==(const ModeMsg&) const = default;
};
struct GraphicsBand {
    int background = 0, palette = 0;
    int y0 = 0, rows = 0;
    std::vector<std::uint8_t> colours;  // rows × 320, uncompressed: the XOR of new and old colours
    bool operator==(const GraphicsBand&) const = default;
};
struct Beep {
    bool operator==(const Beep&) const = default;
};
struct PrintFile {
    std::string name;
    std::string content;
    bool operator==(const PrintFile&) const = default;
};
struct End {
    int status = 0;
    std::string message;  // UTF-8
    bool operator==(const End&) const = default;
};
struct CodeCheck {
    std::string typed;  // code page 866
    bool operator==(const CodeCheck&) const = default;
};
struct JournalEvent {
    std::string json;
    bool operator==(const JournalEvent&) const = default;
};
struct Notice {
    std::string text;  // UTF-8
    bool operator==(const Notice&) const = default;
};
struct PlaceMsg {
    DialogPlace place;
    bool operator==(const PlaceMsg&) const = default;
};
struct LetThrough {
    bool operator==(const LetThrough&) const = default;
};
struct TypedText {
    std::string utf8;
    bool operator==(const TypedText&) const = default;
};
struct KeyMsg {
    KeyCode key = KeyCode::Enter;
    bool operator==(const KeyMsg&) const = default;
};
struct CodeVerdictMsg {
    Verdict verdict = Verdict::Unchecked;
    bool operator==(const CodeVerdictMsg&) const = default;
};

enum class SessionState : std::uint8_t { New = 0, Resumed = 1, Gone = 2 };
struct SessionMsg {
    SessionState state = SessionState::New;
    std::string token;  // kTokenBytes for New and Resumed, empty for Gone
    bool operator==(const SessionMsg&) const = default;
};
struct Pong {
    bool operator==(const Pong&) const = default;
};
struct RoadMsg {
    bool underWay = false;
    bool operator==(const RoadMsg&) const = default;
};
// Several messages in one (each encoded, none a Batch).
struct Batch {
    std::vector<std::string> parts;
    bool operator==(const Batch&) const = default;
};
struct Attach {
    std::uint8_t version = kProtocolVersion;
    std::string token;  // empty: a new session
    bool operator==(const Attach&) const = default;
};
struct Ping {
    bool operator==(const Ping&) const = default;
};
struct ViewerMsg {
    bool attached = false;
    bool operator==(const ViewerMsg&) const = default;
};

using Message = std::variant<Hello, Cells, CursorMsg, ModeMsg, GraphicsBand, Beep, PrintFile, End, CodeCheck,
                             JournalEvent, Notice, TypedText, KeyMsg, CodeVerdictMsg, PlaceMsg, LetThrough, SessionMsg,
                             Pong, RoadMsg, Attach, Ping, ViewerMsg, Batch>;

// The bytes of a message (type and payload, without the stream's length). Graphics are compressed here.
std::string encode(const Message& message);
// The length-framed form for a stream.
std::string frame(std::string_view encoded);

// A decoded message, or why the bytes are not one (unknown type, a field out of range, a payload of
// the wrong size, a zlib stream that does not give exactly the rows announced, text that is not
// UTF-8 where UTF-8 is required). A Batch's messages are taken as check() takes them (their own
// decode() comes when they are taken out of it). Never throws.
struct Decoded {
    std::optional<Message> message;
    std::string error;
};
Decoded decode(std::span<const std::uint8_t> bytes);
inline Decoded decode(std::string_view bytes) {
    return decode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Whether `bytes` are a message that decode() takes, without building it: the same rules, except that
// a Graphics band's zlib stream is only checked to be one (its header) and not inflated; a viewer
// inflates it and refuses one that does not give the rows announced. The reason when not, empty when
// they are.
std::string check(std::span<const std::uint8_t> bytes);
inline std::string check(std::string_view bytes) {
    return check({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The messages of a Batch that check() takes, in order; any other bytes (a Batch that breaks the rules
// included, for decode() to refuse) as the one message they are.
std::vector<std::string> batchParts(std::string_view bytes);

// Builds a Batch message from encoded messages: start() it, add() each, then take it when count() > 0.
// fits() says whether a message of `size` bytes still goes in (kMaxFramedMessage in all).
class BatchWriter {
  public:
    BatchWriter() { start(); }
    void start() {
        bytes_.assign(1, static_cast<char>(Type::Batch));
        count_ = 0;
    }
    bool fits(std::size_t size) const { return bytes_.size() + 4 + size <= kMaxFramedMessage; }
    void add(std::string_view encoded);
    std::size_t count() const { return count_; }
    std::string& bytes() { return bytes_; }

  private:
    std::string bytes_;
    std::size_t count_ = 0;
};

// Whether a viewer may send this type (Text, Key, Ping; Attach only as its first message); the server
// drops a viewer that sends another.
bool fromViewer(Type type);

// Splits a byte stream into messages by their length prefix. A length of 0 or above `maxMessage`
// is a broken stream: error() says so and no message comes any more.
class FrameReader {
  public:
    explicit FrameReader(std::size_t maxMessage = kMaxFramedMessage) : max_(maxMessage) {}
    void feed(std::string_view bytes) { buffer_.append(bytes); }
    // The next whole message (without its length), or nothing until more bytes come.
    std::optional<std::string> next();
    const std::string& error() const { return error_; }
    std::size_t buffered() const { return buffer_.size() - pos_; }

  private:
    std::size_t max_;
    std::string buffer_;
    std::size_t pos_ = 0;
    std::string error_;
};

// A viewer's copy of the screen, brought up to date by the messages from the screen: what the page
// draws, what a thin client shows, what the tests compare with the program's own screen model.
class ScreenReplica {
  public:
    ScreenReplica();
    // Applies a message; false (and nothing changed) for one that does not concern the screen. A
    // Hello starts the copy over.
    bool apply(const Message& message);
    // Applies the bytes of a message that check() took, without decoding it: a Graphics band's
    // zlib stream is inflated here, into a buffer kept for the next; false (and nothing changed)
    // when it does not give the rows announced or gives a colour above 3. Messages that do not
    // concern the screen change nothing.
    bool applyEncoded(std::string_view bytes);
    const TextGrid& text() const { return text_; }
    ScreenMode mode() const { return mode_; }
    int background() const { return background_; }
    int palette() const { return palette_; }
    const std::vector<std::uint8_t>& graphicsColours() const { return colours_; }
    CursorMsg cursor() const { return cursor_; }
    // The whole screen as messages, for a viewer that comes in the middle: Hello, the mode, every
    // cell, the graphics colours (against a viewer's start of all 0) and the cursor.
    std::vector<Message> wholeScreen() const;

  private:
    TextGrid text_{80};
    ScreenMode mode_ = ScreenMode::Text;
    int background_ = 0, palette_ = 0;
    std::vector<std::uint8_t> colours_;
    CursorMsg cursor_;
    std::vector<std::uint8_t> band_;  // the last band inflated
};

// The session's side: what changed since the last update, as messages (the first update sends all).
// Cells that changed are sent in runs, the graphics screen as the band of rows that changed.
class ScreenEncoder {
  public:
    ScreenEncoder();
    std::vector<Message> update(ScreenMode mode, const TextGrid& text, const GraphicsScreen& graphics,
                                const TextGrid& chartText, CursorMsg cursor);

  private:
    bool first_ = true;
    TextGrid text_{80};
    ScreenMode mode_ = ScreenMode::Text;
    std::vector<std::uint8_t> colours_;
    int background_ = -1, palette_ = -1;
    CursorMsg cursor_;
};

}  // namespace kelm::protocol
