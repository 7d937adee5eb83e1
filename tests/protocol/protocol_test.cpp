// The remote screen protocol: messages and their bytes, the diffs of the screen, the graphics band,
// keys, and what a broken or oversized message gets.
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <set>

#include "console/console.h"
#include "console/graphics_image.h"
#include "protocol/protocol.h"

namespace kelm::protocol {
namespace {

// Checks that encode() and decode() undo each other, pins the bytes of the small messages, and
// feeds malformed bytes to decode(), check(), batchParts(), FrameReader and
// ScreenReplica::applyEncoded(). The later tests drive a Console through Link: ScreenEncoder
// compares the screen with what it sent before, the messages pass through their bytes, and
// ScreenReplica must end equal to the console. Encoder and replica both keep state between calls,
// so updates have to be applied in order with none left out. roundTrip() falls back to a Beep when
// decoding fails, so the caller's comparison still runs after the failure is recorded.
Message roundTrip(const Message& m) {
    const Decoded d = decode(encode(m));
    EXPECT_TRUE(d.message) << d.error;
    return d.message.value_or(Message{Beep{}});
}

// Equality of the whole message is the test, so a field that encode() forgets or decode() fills
// differently shows up here. A new message type needs a line in the list, since nothing else makes
// the loop reach it.
TEST(RemoteProtocol, EveryMessageReadsBackAsItWasWritten) {
    GraphicsBand band{9, 1, 10, 3, std::vector<std::uint8_t>(3 * 320)};
    // The colours run 0, 1, 2, 3, 0 and so on, so a shifted, dropped or swapped pixel changes the
    // band; a band of one colour would hide it.
    for (std::size_t i = 0; i < band.colours.size(); ++i) band.colours[i] = static_cast<std::uint8_t>(i % 4);
    // Edge values sit among the ordinary ones: a band of no rows, file bytes with a zero inside,
    // tokens made of zero or 0xFF bytes, a Gone session whose token is empty, and a Batch that
    // holds just one message.
    const std::vector<Message> messages = {
        Hello{},
        Cells{{{0, 0, {Cell{'A', 0x1F}}}, {24, 70, std::vector<Cell>(10, Cell{0xDB, 0x8C})}}},
        CursorMsg{24, 79, true},
        ModeMsg{ScreenMode::Graphics},
        band,
        GraphicsBand{1, 0, 0, 0, {}},
        Beep{},
        PrintFile{"kelm-849-20261224-101500.png", std::string("\x89PNG\r\n\0x", 8)},
        End{3, "Error 5  at pgm-ctr: 120 "},
        CodeCheck{"Qj\xA0Q"},
        JournalEvent{R"({"event":"roadStarted"})"},
        Notice{"клавиши пропущены"},
        TypedText{"Иванов Пётр"},
        KeyMsg{KeyCode::F11},
        CodeVerdictMsg{Verdict::Wrong},
        PlaceMsg{{Place::Form, 0, "", "", {}}},
        PlaceMsg{{Place::HiddenEntry, 848, "Иванов Пётр", "ТМ-21", {"g1", "t1Mean", "beta2"}}},
        LetThrough{},
        SessionMsg{SessionState::New, std::string(kTokenBytes, '\x9c')},
        SessionMsg{SessionState::Resumed, std::string(kTokenBytes, '\0')},
        SessionMsg{SessionState::Gone, ""},
        Pong{},
        RoadMsg{true},
        RoadMsg{false},
        Attach{kProtocolVersion, ""},
        Attach{kProtocolVersion, std::string(kTokenBytes, '\xff')},
        Ping{},
        ViewerMsg{false},
        ViewerMsg{true},
        Batch{{encode(Hello{}), encode(Cells{{{1, 2, {Cell{'y', 7}}}}}), encode(band), encode(Beep{})}},
        Batch{{encode(CursorMsg{0, 0, false})}},
    };
    // The first byte of the encoding is the type; masking with 0xFF keeps types from 0x80 up from
    // printing as negative numbers where char is signed.
    for (const Message& m : messages) EXPECT_EQ(roundTrip(m), m) << "type " << int(encode(m)[0] & 0xFF);
}

// A round trip alone would pass if encode() and decode() changed together. These literals fix the
// bytes themselves, so a change of layout that would break the other end of the connection fails
// here.
TEST(RemoteProtocol, BytesOfTheSmallMessagesAreAsDocumented) {
    // Type 1, protocol version 4, then the screen size: 0x50 is 80 columns and 0x19 is 25 rows.
    EXPECT_EQ(encode(Hello{}), std::string("\x01\x04\x50\x19", 4));
    EXPECT_EQ(encode(LetThrough{}), std::string("\x84", 1));
    // The variant is two bytes, low byte first: 213 is D5 00. Each text has its length before it
    // in bytes, not letters: "Ян" counts 4 in UTF-8 and "Т1" counts 3. The 02 after them is the
    // number of fields. The explicit length 24 keeps the zero byte from ending the literal.
    EXPECT_EQ(encode(PlaceMsg{{Place::HiddenEntry, 213, "Ян", "Т1", {"g1", "t2Mean"}}}),
              std::string("\x0c\x02\xd5\x00\x04Ян\x03Т1\x02\x02g1\x06t2Mean", 24));
    EXPECT_EQ(encode(Attach{}), std::string("\x85\x04", 2));
    // Each message in a Batch has a four-byte length before it, low byte first: 1 for the Beep and
    // 2 for the Mode, which makes 1 + 4 + 1 + 4 + 2 = 12 bytes.
    EXPECT_EQ(encode(Batch{{"\x06", std::string("\x04\x01", 2)}}),
              std::string("\x10\x01\x00\x00\x00\x06\x02\x00\x00\x00\x04\x01", 12));
    EXPECT_EQ(encode(Attach{3, std::string(kTokenBytes, 't')}), "\x85\x03" + std::string(kTokenBytes, 't'));
    // A session that is gone has no token, so its message ends after the state byte; the other
    // states carry exactly kTokenBytes more.
    EXPECT_EQ(encode(SessionMsg{SessionState::Resumed, std::string(kTokenBytes, 't')}),
              "\x0d\x01" + std::string(kTokenBytes, 't'));
    EXPECT_EQ(encode(SessionMsg{SessionState::Gone, ""}), std::string("\x0d\x02", 2));
    EXPECT_EQ(encode(Ping{}), "\x86");
    EXPECT_EQ(encode(Pong{}), "\x0e");
    EXPECT_EQ(encode(RoadMsg{true}), std::string("\x0f\x01", 2));
    EXPECT_EQ(encode(ViewerMsg{true}), std::string("\x87\x01", 2));
    // The token must hold at least 128 bits, so kTokenBytes cannot drop below 16 without failing
    // here.
    EXPECT_GE(kTokenBytes * 8, 128u);
    // A run is its row, column and number of cells, then a character and an attribute for each
    // cell. Rows and columns count from 0 in the messages, though the console counts from 1.
    EXPECT_EQ(encode(Cells{{{2, 5, {Cell{'x', 0x47}, Cell{' ', 0x07}}}}}), std::string("\x02\x02\x05\x02x\x47 \x07", 8));
    EXPECT_EQ(encode(CursorMsg{3, 4, true}), std::string("\x03\x03\x04\x01", 4));
    EXPECT_EQ(encode(KeyMsg{KeyCode::Enter}), std::string("\x82\x01", 2));
    // frame() puts the length of the message before it, without counting the four length bytes
    // themselves.
    EXPECT_EQ(frame("\x06"), std::string("\x01\x00\x00\x00\x06", 5));
    // The graphics band is a zlib stream that any inflater reads: here zlib's own uncompress.
    const std::string g = encode(GraphicsBand{1, 1, 190, 10, std::vector<std::uint8_t>(3200, 2)});
    // The six bytes before the pixels: type 5, background 1, palette 1, first row 190 (BE), 10
    // rows (0A) and encoding 1, which is zlib.
    EXPECT_EQ(g.substr(0, 6), std::string("\x05\x01\x01\xbe\x0a\x01", 6));
    std::vector<std::uint8_t> out(3200);
    // uncompress() reads n as the room in the buffer and writes back the number of bytes it
    // produced, so n has to be set before the call.
    uLongf n = out.size();
    ASSERT_EQ(uncompress(out.data(), &n, reinterpret_cast<const Bytef*>(g.data() + 6), g.size() - 6), Z_OK);
    EXPECT_EQ(n, 3200u);
    EXPECT_EQ(out, std::vector<std::uint8_t>(3200, 2));
    // A band of a few rows goes plain.
    EXPECT_EQ(encode(GraphicsBand{1, 1, 199, 1, std::vector<std::uint8_t>(320, 2)}),
              std::string("\x05\x01\x01\xc7\x01\x00", 6) + std::string(320, '\x02'));
}

// Each case breaks one rule of the format. decode() must return no message and a reason, and
// check() must refuse the bytes too, except where only inflating can show the fault.
TEST(RemoteProtocol, BrokenMessagesAreRefusedWithAReason) {
    const auto zlibOf = [](std::size_t n, std::uint8_t v) {
        // The band announces 10 rows whatever n is, so n can disagree with it. substr(6) drops the
        // header and leaves only the pixel data, ready to go behind a header written by hand.
        return encode(GraphicsBand{0, 0, 0, 10, std::vector<std::uint8_t>(n, v)}).substr(6);
    };
    // Against a header of one row (320 pixels), okZlib has the right amount, twoRows gives 640,
    // and colour4 has the right amount with a value above the highest colour, 3.
    const std::string okZlib = zlibOf(320, 1), twoRows = zlibOf(640, 1), colour4 = zlibOf(320, 4);
    // The second string names the fault and is also the key looked up in zlibContent, so both must
    // be changed together. Limits are missed by one where possible: row byte 0x19 is 25, counted
    // from 0, and a band of 2 rows from 0xC7 = 199 would end past row 200. Literals such as "\x05"
    // "ab" are split because a hex escape would otherwise swallow the letters a and b as digits.
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"", "empty"},
        {std::string("\x0c\x07\x00\x00\x00\x00\x00", 7), "Place: an unknown place"},
        {std::string("\x0c\x01\x00\x00\x05" "ab", 7), "Place: a name cut short"},
        {std::string("\x0c\x01\x00\x00\x00\x00\x01\x02" "a-", 10), "Place: a field that is no cell's name"},
        {std::string("\x0c\x01\x00\x00\x00\x00\x00x", 8), "Place: bytes after the fields"},
        {std::string("\x84x", 2), "LetThrough with a payload"},
        {"\x7f", "unknown type"},
        {std::string("\x01\x01\x50", 3), "Hello cut short"},
        {std::string("\x01\x01\x28\x19", 4), "Hello of a 40-column screen"},
        {std::string("\x02", 1), "Cells without a run"},
        {std::string("\x02\x19\x00\x01xx", 6), "Cells on row 26"},
        {std::string("\x02\x00\x4f\x02xxxx", 8), "Cells past column 80"},
        {std::string("\x02\x00\x00\x00", 4), "Cells run of none"},
        {std::string("\x02\x00\x00\x02xxx", 7), "Cells run cut short"},
        {std::string("\x03\x00\x00\x02", 4), "Cursor shown 2"},
        {std::string("\x04\x02", 2), "Mode 2"},
        {std::string("\x05\x10\x00\x00\x00\x00", 6), "Graphics background 16"},
        {std::string("\x05\x00\x00\x00\x00\x02", 6), "Graphics encoding 2"},
        {std::string("\x05\x00\x00\xc7\x02\x01", 6) + okZlib, "Graphics past row 200"},
        {std::string("\x05\x00\x00\x00\x01\x01", 6), "Graphics without pixels"},
        {std::string("\x05\x00\x00\x00\x01\x00", 6) + std::string(319, '\0'), "Graphics plain, a pixel short"},
        {std::string("\x05\x00\x00\x00\x01\x00", 6) + std::string(320, '\4'), "Graphics plain colour 4"},
        {std::string("\x05\x00\x00\x00\x01\x01", 6) + twoRows, "Graphics with more rows than announced"},
        {std::string("\x05\x00\x00\x00\x01\x01", 6) + okZlib.substr(0, okZlib.size() - 3), "Graphics stream cut"},
        {std::string("\x05\x00\x00\x00\x01\x01", 6) + okZlib + "x", "Graphics stream with bytes after it"},
        {std::string("\x05\x00\x00\x00\x01\x01", 6) + colour4, "Graphics colour 4"},
        {std::string("\x05\x00\x00\x00\x00\x00", 6) + "z", "Graphics pixels without rows"},
        {std::string("\x05\x00\x00\x00\x00\x01", 6), "Graphics no rows, compressed"},
        {std::string("\x06x", 2), "Beep with a payload"},
        {std::string("\x07\x05../x", 6), "PrintFile name cut short"},
        {std::string("\x07\x04../x", 6), "PrintFile name with a path"},
        {std::string("\x07\x00", 2), "PrintFile without a name"},
        {std::string("\x08", 1), "End without a status"},
        {std::string("\x81", 1), "Text empty"},
        {std::string("\x81\xff", 2), "Text not UTF-8"},
        {"\x81" + std::string(kMaxTextBytes + 1, 'a'), "Text too long"},
        {std::string("\x82\x0a", 2), "Key unknown"},
        {std::string("\x82\x01\x01", 3), "Key with more bytes"},
        {"\x09" + std::string(kMaxCodeBytes + 1, 'a'), "CodeCheck too long"},
        {"\x0a" + std::string(kMaxJournalBytes + 1, 'a'), "Journal too long"},
        {std::string("\x83\x03", 2), "CodeVerdict 3"},
        {std::string("\x0d", 1), "Session without a state"},
        {std::string("\x0d\x03", 2) + std::string(kTokenBytes, 't'), "Session state 3"},
        {std::string("\x0d\x00", 2) + std::string(kTokenBytes - 1, 't'), "Session token a byte short"},
        {std::string("\x0d\x02t", 3), "Session gone with a token"},
        {std::string("\x0ex", 2), "Pong with a payload"},
        {std::string("\x0f\x02", 2), "Road 2"},
        {std::string("\x85", 1), "Attach without a version"},
        {std::string("\x85\x03", 2) + std::string(16, 't'), "Attach with half a token"},
        {std::string("\x85\x03", 2) + std::string(kTokenBytes + 1, 't'), "Attach with a token too long"},
        {std::string("\x86\x00", 2), "Ping with a payload"},
        {std::string("\x87\x02", 2), "Viewer 2"},
        {"\x10", "Batch of nothing"},
        {std::string("\x10\x01\x00\x00", 4), "Batch with a length cut short"},
        {std::string("\x10\x00\x00\x00\x00", 5), "Batch with an empty message"},
        {std::string("\x10\x03\x00\x00\x00\x04\x01", 7), "Batch with a message cut short"},
        {std::string("\x10\x01\x00\x00\x00\x06\x01", 7), "Batch with a byte after the last message"},
        {std::string("\x10\x06\x00\x00\x00\x10\x01\x00\x00\x00\x06", 11), "Batch inside a Batch"},
        {std::string("\x10\x04\x00\x00\x00\x03\x00\x00\x02", 9), "Batch with a broken message"},
        {std::string("\x10\x03\x00\x00\x00\x7f\x00\x00", 8), "Batch with an unknown message"},
        {"\x10" + frame("\x07\x01x" + std::string(kMaxFramedMessage - 8, 'q')) + frame("\x06"), "Batch too long"},
    };
    // What check() takes of these without inflating: the zlib streams that do not give the rows
    // announced (the replica's applyEncoded, which inflates, refuses them).
    const std::set<std::string> zlibContent = {"Graphics with more rows than announced", "Graphics stream cut",
                                               "Graphics stream with bytes after it", "Graphics colour 4"};
    // The whole table goes through the same refusals, and the name of the fault is printed when
    // one of them does not happen.
    for (const auto& [bytes, what] : cases) {
        const Decoded d = decode(bytes);
        EXPECT_FALSE(d.message) << what;
        EXPECT_FALSE(d.error.empty()) << what;
        // check() passes these because it does not look inside the zlib stream. The replica then
        // has to refuse them itself and keep its old picture: a stream that fails halfway must not
        // leave some of its rows on the screen.
        if (zlibContent.count(what)) {
            EXPECT_EQ(check(bytes), "") << what;
            ScreenReplica replica;
            const auto before = replica.graphicsColours();
            EXPECT_FALSE(replica.applyEncoded(bytes)) << what;
            EXPECT_EQ(replica.graphicsColours(), before) << what;
        } else {
            EXPECT_NE(check(bytes), "") << what;
        }
        // A Batch that breaks the rules is not taken apart: decode() refuses it whole.
        EXPECT_EQ(batchParts(bytes), std::vector<std::string>{bytes}) << what;
    }
    // A Batch's message whose zlib stream is not checked by check() is refused when taken out of it.
    EXPECT_FALSE(decode(batchParts("\x10" + frame(std::string("\x05\x00\x00\x00\x01\x01", 6) + twoRows))[0]).message);
}

// Messages in a Batch come out as they went in; a Batch fills up to its limit and no further.
TEST(RemoteProtocol, ABatchCarriesTheMessagesOfAnUpdateInOrder) {
    // Two cursor messages stand around the cells and the beep, so a Batch that reordered or merged
    // messages would not compare equal.
    const std::vector<std::string> parts = {encode(CursorMsg{1, 2, false}), encode(Cells{{{1, 2, {Cell{'y', 7}}}}}),
                                            encode(Beep{}), encode(CursorMsg{1, 3, true})};
    BatchWriter w;
    for (const std::string& p : parts) w.add(p);
    EXPECT_EQ(w.count(), parts.size());
    EXPECT_EQ(check(w.bytes()), "");
    EXPECT_EQ(batchParts(w.bytes()), parts);
    // The writer that adds messages one by one and encode() of a finished Batch must agree byte
    // for byte, since the receiver cannot tell which one made it.
    EXPECT_EQ(w.bytes(), encode(Batch{parts}));
    EXPECT_EQ(batchParts(encode(Beep{})), std::vector<std::string>{encode(Beep{})});  // not a Batch: itself

    BatchWriter big;
    // Half the limit plus a header of 7 bytes (type, name length, "a.txt"): one such file fits in
    // a Batch, while two with their length bytes go past the limit.
    const std::string file = encode(PrintFile{"a.txt", std::string(kMaxFramedMessage / 2, 'q')});
    EXPECT_TRUE(big.fits(file.size()));
    big.add(file);
    EXPECT_FALSE(big.fits(file.size()));
    // The 4 is the length that add() writes before each message. A message that fills the Batch
    // exactly to kMaxFramedMessage still fits, so the limit itself is allowed.
    EXPECT_TRUE(big.fits(kMaxFramedMessage - big.bytes().size() - 4));
    // substr() keeps a single byte, which is a complete Beep. The long run of 0x06 would be a Beep
    // with a payload, and check() refuses that.
    big.add(std::string(kMaxFramedMessage - big.bytes().size() - 4, '\x06').substr(0, 1));
    EXPECT_EQ(check(big.bytes()), "");
    // start() empties the writer down to the type byte so that it can be used again. In that state
    // the bytes are a Batch of nothing, which check() refuses, so at least one message must be
    // added before sending.
    big.start();
    EXPECT_EQ(big.count(), 0u);
    EXPECT_EQ(big.bytes(), "\x10");
}

// The server's replica takes the bytes as they came, without decoding them, to the same screen.
TEST(RemoteProtocol, TheReplicaTakesEncodedMessagesAsDecodedOnes) {
    // A fixed seed: the standard lays down the numbers that mt19937 gives, so a failure comes back
    // with the same picture on every run.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> colours(200 * 320);
    for (auto& c : colours) c = static_cast<std::uint8_t>(rng() % 4);
    // The order matters. A full picture comes first, two rows are then painted over it, and a band
    // of no rows changes only background and palette, so the final state depends on each step
    // having kept what came before it.
    const std::vector<Message> messages = {
        Cells{{{0, 0, {Cell{'A', 0x1F}}}, {24, 70, std::vector<Cell>(10, Cell{0xDB, 0x8C})}}},
        CursorMsg{24, 79, true},
        ModeMsg{ScreenMode::Graphics},
        GraphicsBand{9, 1, 0, 200, colours},
        GraphicsBand{3, 0, 10, 2, std::vector<std::uint8_t>(640, 2)},
        GraphicsBand{4, 1, 0, 0, {}},
        Beep{},
        End{0, ""},
    };
    // One replica takes the message itself and the other its bytes; after the whole list, all they
    // hold must be the same.
    ScreenReplica decoded, encoded;
    for (const Message& m : messages) {
        const std::string bytes = encode(m);
        // The bytes pass check() before the replica takes them. An ASSERT stops at the first bad
        // message, as later ones build on the state it should have left.
        ASSERT_EQ(check(bytes), "");
        decoded.apply(m);
        EXPECT_TRUE(encoded.applyEncoded(bytes));
    }
    EXPECT_TRUE(encoded.text() == decoded.text());
    EXPECT_EQ(encoded.graphicsColours(), decoded.graphicsColours());
    EXPECT_EQ(encoded.cursor(), decoded.cursor());
    EXPECT_EQ(encoded.mode(), decoded.mode());
    EXPECT_EQ(encoded.background(), decoded.background());
    EXPECT_EQ(encoded.palette(), decoded.palette());
    // Hello must clear the screen on the path through bytes as well, not only through apply().
    EXPECT_TRUE(encoded.applyEncoded(encode(Hello{})));
    EXPECT_TRUE(encoded.text() == ScreenReplica().text());
}

// The high bit does not make a message one from the viewer: 0x83, 0x84 and 0x87 (code verdict, let
// through, viewer) have it too and must be turned down.
TEST(RemoteProtocol, OnlyTextKeysPingsAndTheAttachComeFromAViewer) {
    // All 256 values of a type byte are tried, so a type added later is refused from a viewer
    // until this line is changed to allow it.
    for (int t = 0; t < 256; ++t)
        EXPECT_EQ(fromViewer(static_cast<Type>(t)), t == 0x81 || t == 0x82 || t == 0x85 || t == 0x86) << t;
}

// A Hello starts the viewer's copy over: the screen that follows rebuilds it from blank cells and
// graphics colours 0, as a viewer that comes back to its session needs.
TEST(RemoteProtocol, AHelloStartsTheReplicaOver) {
    ScreenReplica replica, fresh;
    // Text, pixels and mode are each moved off their starting value, so that the Hello has
    // something to undo in all three.
    replica.apply(Cells{{{3, 4, {Cell{'x', 0x47}}}}});
    replica.apply(GraphicsBand{2, 1, 0, 1, std::vector<std::uint8_t>(320, 3)});
    replica.apply(ModeMsg{ScreenMode::Graphics});
    // Proves that the cells were really changed; without it the comparison after the Hello could
    // pass on a replica that ignores everything.
    EXPECT_FALSE(replica.text() == fresh.text());
    EXPECT_TRUE(replica.apply(Hello{}));
    EXPECT_TRUE(replica.text() == fresh.text());
    EXPECT_EQ(replica.mode(), ScreenMode::Text);
    EXPECT_EQ(replica.graphicsColours(), fresh.graphicsColours());
}

// A network read may end anywhere, inside a length or in the middle of a message, and may also
// hold several messages at once. The reader has to give the same messages however the stream was
// cut.
TEST(RemoteProtocol, FrameReaderSplitsAStreamFedInAnyPieces) {
    // The file of 70000 bytes is larger than the pieces of 4096 and needs the third byte of the
    // length, which the short messages leave at zero.
    const std::vector<std::string> messages = {encode(Hello{}), encode(Beep{}), encode(TypedText{"абв"}),
                                               encode(PrintFile{"a.txt", std::string(70000, 'q')})};
    std::string stream;
    for (const auto& m : messages) stream += frame(m);
    // Pieces of 1 and 3 bytes cut the four-byte length itself, 4096 cuts the large file many
    // times, and the last size brings the whole stream in one call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
        FrameReader r;
        std::vector<std::string> got;
        for (std::size_t i = 0; i < stream.size(); i += piece) {
            // substr() shortens the last piece by itself. After each feed next() is called until
            // it gives nothing, because one piece can complete several messages.
            r.feed(std::string_view(stream).substr(i, piece));
            while (auto m = r.next()) got.push_back(*m);
        }
        EXPECT_EQ(got, messages) << piece;
        EXPECT_TRUE(r.error().empty());
        // Nothing may stay behind after the last complete message, or it would be taken for the
        // start of the next length.
        EXPECT_EQ(r.buffered(), 0u);
    }
}

TEST(RemoteProtocol, FrameReaderStopsAtAnEmptyOrOversizedLength) {
    FrameReader empty;
    // A length of zero is an error and not an empty message, since a message has at least its type
    // byte. The Beep after it must not come out.
    empty.feed(std::string("\0\0\0\0\x06", 5));
    EXPECT_FALSE(empty.next());
    EXPECT_FALSE(empty.error().empty());

    // The limit counts the message without its four length bytes: 1001 is refused here, and 1000
    // passes below.
    FrameReader big(1000);
    big.feed(frame(std::string(1001, 'x')));
    EXPECT_FALSE(big.next());
    EXPECT_FALSE(big.error().empty());
    // The error lasts. Once a length cannot be believed, the reader no longer knows where the next
    // message starts, so even a good frame after it gives nothing.
    big.feed(frame("\x06"));
    EXPECT_FALSE(big.next()) << "nothing more after a broken length";

    FrameReader justFits(1000);
    justFits.feed(frame(std::string(1000, 'x')));
    EXPECT_TRUE(justFits.next());
}

// The screen model through the encoder's messages, their bytes and a replica.
struct Link {
    // Holds what was sent last, and so pairs with the one replica below: a message made here but
    // not applied there would leave the two apart for good.
    ScreenEncoder encoder;
    ScreenReplica replica;
    std::size_t bytes = 0;
    // Sends one update from the console to the replica and returns the bytes it took, without
    // frame lengths; 0 means that the encoder found no change.
    std::size_t send(const Console& con, bool waiting) {
        std::size_t n = 0;
        // The console counts the cursor's row and column from 1 and the message from 0, hence the
        // two subtractions.
        for (const Message& m :
             encoder.update(con.mode(), con.textScreen(), con.graphics(), con.chartText(),
                            CursorMsg{con.cursorRow() - 1, con.cursorCol() - 1, waiting})) {
            const std::string b = encode(m);
            n += b.size();
            // The replica gets what decode() read from the bytes, not the encoder's own message,
            // so a loss in encoding shows up as a different screen.
            const Decoded d = decode(b);
            EXPECT_TRUE(d.message) << d.error;
            if (d.message) replica.apply(*d.message);
        }
        bytes += n;
        return n;
    }
};

TEST(RemoteProtocol, DiffsKeepTheReplicaEqualToTheScreenAndSendOnlyWhatChanged) {
    NullDisplay display;
    ScriptKeyboard keys;
    Console con(display, keys, std::chrono::microseconds(0));
    Link link;
    con.setColor(14, 1);
    con.clearScreen();
    const std::size_t first = link.send(con, false);
    // 80 columns by 25 rows at two bytes a cell make 4000 bytes before any header.
    EXPECT_GE(first, 4000u) << "the first update sends the whole screen";
    EXPECT_EQ(link.replica.text(), con.textScreen());

    EXPECT_EQ(link.send(con, false), 0u) << "nothing changed, nothing sent";

    con.locate(12, 30);
    con.setColor(31, 4);  // blinking
    con.printText("ABC");
    con.locate(12, 36);
    con.printText("D");  // two unchanged cells between: one run
    con.locate(20, 1);
    con.printText("E");
    // Columns 30 to 36 of row 12 go as one run of seven cells, with the unchanged ones between C
    // and D included; the E on row 20 is a run of its own.
    const std::size_t small = link.send(con, true);
    EXPECT_EQ(link.replica.text(), con.textScreen());
    // Printing E at row 20, column 1 leaves the cursor at column 2, which is row 19, column 1 when
    // counted from 0.
    EXPECT_EQ(link.replica.cursor(), (CursorMsg{19, 1, true}));
    // The type byte, a run header of 3 with seven cells of 2 bytes, a second header of 3 with one
    // cell of 2, and 4 for the cursor message: 27 bytes at most.
    EXPECT_LE(small, 1 + 3 + 2 * 7 + 3 + 2 + 4) << "two runs and the cursor";
    // Colour 31 is 15 + 16, where the 16 asks for blinking; it has to survive in the attribute on
    // the way to the replica.
    EXPECT_TRUE(Attr::blink(link.replica.text().at(12, 30).attr));

    // Random changes anywhere: the replica follows.
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        for (int k = 0; k < 20; ++k) {
            // The ranges stop at row 24 and column 79, so no character is printed on the bottom
            // row or in the last column. C++ leaves open which argument is drawn first, so the
            // positions can differ between compilers, but the comparison holds for any of them.
            con.locate(1 + static_cast<int>(rng() % 24), 1 + static_cast<int>(rng() % 79));
            con.setColor(static_cast<int>(rng() % 32), static_cast<int>(rng() % 8));
            con.printText(std::string(1, static_cast<char>(32 + rng() % 200)));
        }
        link.send(con, round % 2 == 0);
        // Stops at the first round that differs: later updates send only new changes, so a missed
        // cell would go on failing in the rounds after it.
        ASSERT_EQ(link.replica.text(), con.textScreen()) << round;
    }
}

TEST(RemoteProtocol, GraphicsGoAsTheBandOfRowsThatChangedCompressed) {
    NullDisplay display;
    ScriptKeyboard keys;
    Console con(display, keys, std::chrono::microseconds(0));
    Link link;
    // Sends the text screen first, so that the next count of bytes covers only the change to
    // graphics.
    link.send(con, false);
    con.enterGraphics();
    con.graphicsColors(1, 1);
    con.graphicsClear();
    const std::size_t whole = link.send(con, false);
    EXPECT_EQ(link.replica.mode(), ScreenMode::Graphics);
    EXPECT_LT(whole, 1000u) << "an empty picture compresses to little";
    EXPECT_EQ(link.replica.graphicsColours(), composeGraphics(con.graphics(), con.chartText()));

    // A second encoder, used to look at single messages while link keeps its replica up to date.
    // Each encoder remembers its own last state, so both must be updated after every drawing step.
    ScreenEncoder enc;  // what one band looks like
    // Only brings enc up to the present picture; its result is dropped. The empty cursor is passed
    // each time, so it never counts as a change and the updates below hold one message.
    enc.update(con.mode(), con.textScreen(), con.graphics(), con.chartText(), {});
    con.line(0, 50, 319, 60, 2);
    const auto msgs = enc.update(con.mode(), con.textScreen(), con.graphics(), con.chartText(), {});
    ASSERT_EQ(msgs.size(), 1u);
    const auto& band = std::get<GraphicsBand>(msgs[0]);
    // The line runs from y = 50 to y = 60 with both ends drawn, which makes 11 rows.
    EXPECT_EQ(band.y0, 50);
    EXPECT_EQ(band.rows, 11);
    link.send(con, false);
    EXPECT_EQ(link.replica.graphicsColours(), composeGraphics(con.graphics(), con.chartText()));

    con.point(100, 120, 3);  // one point: its row, and only its change costs bytes
    const auto point = enc.update(con.mode(), con.textScreen(), con.graphics(), con.chartText(), {});
    ASSERT_EQ(point.size(), 1u);
    EXPECT_EQ(std::get<GraphicsBand>(point[0]).rows, 1);
    // Six header bytes and one byte for each of the 320 pixels: the row goes whole, even though a
    // single point changed.
    EXPECT_EQ(encode(point[0]).size(), 6u + 320u) << "one row, plain";
    link.send(con, false);
    EXPECT_EQ(link.replica.graphicsColours(), composeGraphics(con.graphics(), con.chartText()));

    con.graphicsColors(2, 0);  // colours alone: a band of no rows
    const auto colours = enc.update(con.mode(), con.textScreen(), con.graphics(), con.chartText(), {});
    ASSERT_EQ(colours.size(), 1u);
    // Background and palette are in the header of every band, so new colours need no pixels sent
    // again.
    EXPECT_EQ(std::get<GraphicsBand>(colours[0]).rows, 0);
    link.send(con, false);
    EXPECT_EQ(link.replica.background(), 2);
    EXPECT_EQ(link.replica.palette(), 0);

    con.setTextMode();  // back to text: the mode, and the text as it stands
    link.send(con, false);
    EXPECT_EQ(link.replica.mode(), ScreenMode::Text);
    EXPECT_EQ(link.replica.text(), con.textScreen());
}

}  // namespace
}  // namespace kelm::protocol
