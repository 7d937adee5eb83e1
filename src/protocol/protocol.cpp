/*
 * Turns the screen, key, journal and session messages into bytes and back, and keeps two copies of
 * the screen in step through them. Each message is one type byte and a payload; encode and decode
 * are the two directions, and frame puts a four-byte length before a message so that FrameReader
 * can cut a byte stream apart again. check judges bytes without building the message where it can,
 * and applyEncoded and batchParts rely on it having passed. ScreenEncoder compares the new screen
 * with the last one sent and returns only the changes, which ScreenReplica applies at the other
 * end. Graphics travel as XOR differences, so both ends start from the same blank picture and the
 * replica must take every band once and in order.
 */
#include "protocol/protocol.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>

#include "base/utf8_decoder.h"
#include "console/graphics_image.h"

namespace kelm::protocol {
namespace {

// One byte for each pixel of the whole graphics screen, the largest band there can be. The
// replica's and the encoder's pictures have this size.
constexpr std::size_t kBandBytesMax = static_cast<std::size_t>(kGraphicsWidth) * kGraphicsHeight;

void put(std::string& out, std::uint8_t b) { out.push_back(static_cast<char>(b)); }

// compressBound gives the worst-case size, so compress2 has room for any input; it then overwrites
// size with the real length, to which the string is cut. A failure gives an empty string, which
// the receiving side refuses, as it lacks even the stream's header.
std::string deflate(const std::vector<std::uint8_t>& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, raw.data(), static_cast<uLong>(raw.size()), 6) !=
        Z_OK)
        return {};
    out.resize(size);
    return out;
}

// Exactly `expected` bytes out of one whole zlib stream, or nothing.
std::optional<std::vector<std::uint8_t>> inflateExactly(std::span<const std::uint8_t> in, std::size_t expected) {
    // The spare byte shows a stream that gives one byte too many, as produced then differs from
    // expected. The buffer also bounds the memory used, whatever length the stream would unpack
    // to.
    std::vector<std::uint8_t> out(expected + 1);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    // zlib declares its input pointer without const, but inflate only reads through it.
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const std::size_t produced = out.size() - z.avail_out;
    // Three things must hold: the stream reached its end with its checksum right, no input is left
    // behind it, and the size is exact. Z_STREAM_END alone would let trailing bytes or a short
    // picture through.
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0 && produced == expected;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    out.resize(expected);
    return out;
}

bool validUtf8(std::string_view s) {
    for (const Utf8Result& r : decodeUtf8(s))
        if (r.kind != Utf8Result::Character) return false;
    return true;
}

// Letters, digits, '-' and '.' only, so a name holds no folder separator, and the ban on a leading
// '.' also rules out "." and "..". An underscore or a space is refused as well.
bool validFileName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

// Stands before decode's cast of the byte to KeyCode: 0, 0x0A to 0x10 and everything above 0x1B
// are refused. A key code added outside the two ranges has to be added here too.
bool knownKey(std::uint8_t k) { return (k >= 1 && k <= 9) || (k >= 0x11 && k <= 0x1B); }

Decoded fail(std::string why) { return {std::nullopt, std::move(why)}; }

// Little-endian: 05 01 00 00 gives 261. The caller must have made sure of four bytes. The top byte
// is made unsigned before its shift, since 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t u32(std::span<const std::uint8_t> p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A zlib stream's two header bytes (RFC 1950): deflate, a window of at most 32 KiB, no preset
// dictionary, the check bits right.
bool zlibHeader(std::span<const std::uint8_t> z) {
    // For example 78 9C passes: the low half of 0x78 is 8, the high half 7, bit 0x20 of 0x9C is
    // clear, and 0x789C = 30876 = 31 * 996.
    return z.size() >= 2 && (z[0] & 0x0F) == 8 && (z[0] >> 4) <= 7 && (z[1] & 0x20) == 0 &&
           ((z[0] << 8) | z[1]) % 31 == 0;
}

// Declared ahead because check and checkBatch call each other.
std::string checkBatch(std::span<const std::uint8_t> b);

}  // namespace

// Returns an empty string for an acceptable message, else the reason. Cells and Graphics are
// walked in place without copying; the other types but Batch are decoded and the result dropped.
// Of a compressed band only the zlib header is looked at: its pixels are judged when decode or
// applyEncoded inflates it. The tests for these two types are repeated in decode, so a changed
// rule must be changed in both.
std::string check(std::span<const std::uint8_t> b) {
    if (b.empty()) return "empty message";
    const std::span<const std::uint8_t> p = b.subspan(1);
    switch (b[0]) {
        case 0x02: {
            if (p.empty()) return "Cells: no run";
            for (std::size_t i = 0; i < p.size();) {
                if (p.size() - i < 3) return "Cells: run header cut short";
                const int row = p[i], col = p[i + 1], count = p[i + 2];
                i += 3;
                // A run stays within its row: on 80 columns, column 78 with 2 cells passes and
                // with 3 is refused. applyEncoded writes to the grid on the strength of this test.
                if (row >= kRows || col >= kCols || count == 0 || col + count > kCols)
                    return "Cells: run outside the screen";
                // Two bytes a cell, the character and its attribute.
                if (p.size() - i < static_cast<std::size_t>(2 * count)) return "Cells: run cut short";
                i += static_cast<std::size_t>(2 * count);
            }
            return {};
        }
        case 0x05: {
            if (p.size() < 5) return "Graphics: header cut short";
            const int background = p[0], palette = p[1], y0 = p[2], rows = p[3], encoding = p[4];
            // The sums are of ints made from single bytes, so y0 + rows cannot overflow. Both
            // travel in one byte, so kGraphicsHeight has to fit in one as well.
            if (background > 15 || palette > 1 || y0 >= kGraphicsHeight || y0 + rows > kGraphicsHeight || encoding > 1)
                return "Graphics: out of range";
            const std::size_t expected = static_cast<std::size_t>(rows) * kGraphicsWidth;
            // A band without rows carries only the background and the palette: exactly five bytes,
            // with encoding 0. A plain band has one byte for each pixel after those five.
            if (rows == 0 || encoding == 0) {
                if (p.size() != 5 + expected || (rows == 0 && encoding != 0))
                    return "Graphics: not the pixels of the rows announced";
                // These bytes are XORed into colours of 0 to 3. The XOR of two such values is
                // again 0 to 3, so this limit keeps the replica's picture in range.
                if (std::any_of(p.begin() + 5, p.end(), [](std::uint8_t c) { return c > 3; }))
                    return "Graphics: a colour above 3";
                return {};
            }
            if (!zlibHeader(p.subspan(5))) return "Graphics: not a zlib stream";
            return {};
        }
        case 0x10:
            // Gets the whole message with its type byte, as the length limit counts that byte too.
            return checkBatch(b);
        default:
            return decode(b).error;
    }
}

namespace {

std::string checkBatch(std::span<const std::uint8_t> b) {
    if (b.size() > kMaxFramedMessage) return "Batch: too long";
    const std::span<const std::uint8_t> p = b.subspan(1);
    if (p.empty()) return "Batch: no message";
    for (std::size_t i = 0; i < p.size();) {
        if (p.size() - i < 4) return "Batch: a length cut short";
        const std::uint32_t n = u32(p.subspan(i));
        // Compared by subtraction, which the test above keeps from going below zero, so a huge n
        // cannot overflow a sum. n is at least 1 afterwards, so part[0] exists.
        if (n == 0 || n > p.size() - i - 4) return "Batch: a message empty or cut short";
        const std::span<const std::uint8_t> part = p.subspan(i + 4, n);
        // check would call checkBatch again for a Batch inside; refusing it here keeps the
        // recursion to one level.
        if (part[0] == 0x10) return "Batch: a Batch inside";
        if (std::string why = check(part); !why.empty()) return "Batch: " + why;
        i += 4 + n;
    }
    return {};
}

}  // namespace

// Whatever is not a valid Batch, be it another message, an empty string or a malformed Batch,
// comes back whole as the only element. The loop tests no bounds because check has already walked
// the same lengths.
std::vector<std::string> batchParts(std::string_view bytes) {
    if (bytes.empty() || static_cast<std::uint8_t>(bytes[0]) != 0x10 || !check(bytes).empty())
        return {std::string(bytes)};
    std::vector<std::string> out;
    for (std::size_t i = 1; i < bytes.size();) {
        const std::uint32_t n = u32({reinterpret_cast<const std::uint8_t*>(bytes.data()) + i, 4});
        out.emplace_back(bytes.substr(i + 4, n));
        i += 4 + n;
    }
    return out;
}

// Appends in place what frame would return for the same message, without a temporary string. The
// two must write the same layout, as the readers of a Batch know only one.
void BatchWriter::add(std::string_view encoded) {
    const auto n = static_cast<std::uint32_t>(encoded.size());
    for (int i = 0; i < 4; ++i) put(bytes_, static_cast<std::uint8_t>(n >> (8 * i)));
    bytes_ += encoded;
    ++count_;
}

// A list of what is allowed, so a new type is refused until it is named here. The high bit of the
// type byte cannot stand in for it, as the codes 0x81 to 0x87 are more than these four.
bool fromViewer(Type type) { return type == Type::Text || type == Type::Key || type == Type::Ping || type == Type::Attach; }

// Checks almost nothing: numbers are cut to a byte and lengths are taken as they are, so the
// caller keeps them within what decode accepts. A new alternative of Message needs a branch here
// and a case in decode with the same type byte; without a branch it would compile and give an
// empty string.
std::string encode(const Message& message) {
    std::string out;
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Hello>) {
                put(out, 0x01), put(out, m.version), put(out, kCols), put(out, kRows);
            } else if constexpr (std::is_same_v<T, Cells>) {
                put(out, 0x02);
                for (const CellRun& r : m.runs) {
                    put(out, static_cast<std::uint8_t>(r.row)), put(out, static_cast<std::uint8_t>(r.col));
                    put(out, static_cast<std::uint8_t>(r.cells.size()));
                    for (const Cell& c : r.cells) put(out, c.ch), put(out, c.attr);
                }
            } else if constexpr (std::is_same_v<T, CursorMsg>) {
                put(out, 0x03), put(out, static_cast<std::uint8_t>(m.row)), put(out, static_cast<std::uint8_t>(m.col));
                put(out, m.shown ? 1 : 0);
            } else if constexpr (std::is_same_v<T, ModeMsg>) {
                put(out, 0x04), put(out, m.mode == ScreenMode::Graphics ? 1 : 0);
            } else if constexpr (std::is_same_v<T, GraphicsBand>) {
                put(out, 0x05), put(out, static_cast<std::uint8_t>(m.background));
                put(out, static_cast<std::uint8_t>(m.palette)), put(out, static_cast<std::uint8_t>(m.y0));
                put(out, static_cast<std::uint8_t>(m.rows));
                // A band of few rows goes out plain. One without rows has to take the plain branch
                // too, since decode refuses encoding 1 with no rows.
                if (m.rows > kPlainBandRows) {
                    put(out, 1);
                    out += deflate(m.colours);
                } else {
                    put(out, 0);
                    out.append(m.colours.begin(), m.colours.end());
                }
            } else if constexpr (std::is_same_v<T, Beep>) {
                put(out, 0x06);
            } else if constexpr (std::is_same_v<T, PrintFile>) {
                // Only the name has a length, in one byte; the content runs to the end of the
                // message.
                put(out, 0x07), put(out, static_cast<std::uint8_t>(m.name.size()));
                out += m.name, out += m.content;
            } else if constexpr (std::is_same_v<T, End>) {
                put(out, 0x08), put(out, static_cast<std::uint8_t>(m.status)), out += m.message;
            } else if constexpr (std::is_same_v<T, CodeCheck>) {
                put(out, 0x09), out += m.typed;
            } else if constexpr (std::is_same_v<T, JournalEvent>) {
                put(out, 0x0A), out += m.json;
            } else if constexpr (std::is_same_v<T, Notice>) {
                put(out, 0x0B), out += m.text;
            } else if constexpr (std::is_same_v<T, TypedText>) {
                put(out, 0x81), out += m.utf8;
            } else if constexpr (std::is_same_v<T, KeyMsg>) {
                put(out, 0x82), put(out, static_cast<std::uint8_t>(m.key));
            } else if constexpr (std::is_same_v<T, CodeVerdictMsg>) {
                put(out, 0x83), put(out, static_cast<std::uint8_t>(m.verdict));
            } else if constexpr (std::is_same_v<T, PlaceMsg>) {
                const DialogPlace& d = m.place;
                put(out, 0x0C), put(out, static_cast<std::uint8_t>(d.place));
                // Two bytes, low one first: 300 goes as 2C 01. A variant that does not fit, such
                // as 70000 or a negative one, is sent as 0 rather than cut to some other number.
                const int v = d.variant > 0 && d.variant <= 0xFFFF ? d.variant : 0;
                put(out, static_cast<std::uint8_t>(v & 0xFF)), put(out, static_cast<std::uint8_t>(v >> 8));
                const auto small = [&](const std::string& t, std::size_t max) {
                    // The cut at max bytes may split a character of several bytes, so bytes are
                    // dropped from the end until the rest is valid UTF-8; otherwise decode would
                    // refuse the whole message for one long name.
                    std::string cut = t.substr(0, max);
                    while (!cut.empty() && !validUtf8(cut)) cut.pop_back();
                    put(out, static_cast<std::uint8_t>(cut.size()));
                    out += cut;
                };
                small(d.student, kMaxNameBytes);
                small(d.group, kMaxNameBytes);
                // Names that decode would refuse, and those beyond kMaxPlaceFields, are left out
                // instead of spoiling the message. They are gathered first because the count goes
                // before them and must be of those that remain.
                std::vector<std::string> fields;
                for (const std::string& f : d.outside)
                    if (!f.empty() && f.size() <= 16 && fields.size() < kMaxPlaceFields &&
                        std::all_of(f.begin(), f.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
                        fields.push_back(f);
                put(out, static_cast<std::uint8_t>(fields.size()));
                for (const std::string& f : fields) small(f, 16);
            } else if constexpr (std::is_same_v<T, LetThrough>) {
                put(out, 0x84);
            } else if constexpr (std::is_same_v<T, SessionMsg>) {
                // decode wants no token in the Gone state and exactly kTokenBytes in the others;
                // the sender's token has to fit its state.
                put(out, 0x0D), put(out, static_cast<std::uint8_t>(m.state)), out += m.token;
            } else if constexpr (std::is_same_v<T, Pong>) {
                put(out, 0x0E);
            } else if constexpr (std::is_same_v<T, RoadMsg>) {
                put(out, 0x0F), put(out, m.underWay ? 1 : 0);
            } else if constexpr (std::is_same_v<T, Attach>) {
                put(out, 0x85), put(out, m.version), out += m.token;
            } else if constexpr (std::is_same_v<T, Ping>) {
                put(out, 0x86);
            } else if constexpr (std::is_same_v<T, ViewerMsg>) {
                put(out, 0x87), put(out, m.attached ? 1 : 0);
            } else if constexpr (std::is_same_v<T, Batch>) {
                put(out, 0x10);
                // The parts are messages already encoded; only their lengths are added here.
                for (const std::string& part : m.parts) out += frame(part);
            }
        },
        message);
    return out;
}

// The length does not count its own four bytes: a message of 3 bytes becomes 03 00 00 00 and the 3
// bytes. FrameReader::next undoes this.
std::string frame(std::string_view encoded) {
    std::string out;
    const auto n = static_cast<std::uint32_t>(encoded.size());
    for (int i = 0; i < 4; ++i) put(out, static_cast<std::uint8_t>(n >> (8 * i)));
    out += encoded;
    return out;
}

// Gives either the message or the reason it was refused. Sizes are exact: bytes too few or left
// over are refused, except where the last field runs to the end. Values are tested before they are
// cast to an enum. Unlike check, it inflates a compressed band and tests its colours.
Decoded decode(std::span<const std::uint8_t> b) {
    if (b.empty()) return fail("empty message");
    const std::span<const std::uint8_t> p = b.subspan(1);
    const auto text = [&](std::span<const std::uint8_t> s) {
        return std::string(reinterpret_cast<const char*>(s.data()), s.size());
    };
    switch (b[0]) {
        case 0x01:
            // The version is passed on unjudged; only the size of the screen is compared.
            if (p.size() != 3) return fail("Hello: wrong size");
            if (p[1] != kCols || p[2] != kRows) return fail("Hello: not an 80x25 screen");
            return {Hello{p[0]}, {}};
        case 0x02: {
            Cells m;
            std::size_t i = 0;
            if (p.empty()) return fail("Cells: no run");
            while (i < p.size()) {
                if (p.size() - i < 3) return fail("Cells: run header cut short");
                const int row = p[i], col = p[i + 1], count = p[i + 2];
                i += 3;
                if (row >= kRows || col >= kCols || count == 0 || col + count > kCols)
                    return fail("Cells: run outside the screen");
                if (p.size() - i < static_cast<std::size_t>(2 * count)) return fail("Cells: run cut short");
                CellRun run{row, col, {}};
                run.cells.reserve(static_cast<std::size_t>(count));
                for (int k = 0; k < count; ++k, i += 2) run.cells.push_back(Cell{p[i], p[i + 1]});
                m.runs.push_back(std::move(run));
            }
            return {std::move(m), {}};
        }
        case 0x03:
            if (p.size() != 3) return fail("Cursor: wrong size");
            if (p[0] >= kRows || p[1] >= kCols || p[2] > 1) return fail("Cursor: out of range");
            return {CursorMsg{p[0], p[1], p[2] == 1}, {}};
        case 0x04:
            if (p.size() != 1 || p[0] > 1) return fail("Mode: wrong size or value");
            return {ModeMsg{p[0] == 1 ? ScreenMode::Graphics : ScreenMode::Text}, {}};
        case 0x05: {
            if (p.size() < 5) return fail("Graphics: header cut short");
            GraphicsBand m{p[0], p[1], p[2], p[3], {}};
            const int encoding = p[4];
            if (m.background > 15 || m.palette > 1 || m.y0 >= kGraphicsHeight || m.y0 + m.rows > kGraphicsHeight ||
                encoding > 1)
                return fail("Graphics: out of range");
            const std::size_t expected = static_cast<std::size_t>(m.rows) * kGraphicsWidth;
            if (m.rows == 0 || encoding == 0) {
                if (p.size() != 5 + expected || (m.rows == 0 && encoding != 0))
                    return fail("Graphics: not the pixels of the rows announced");
            }
            if (m.rows == 0) return {std::move(m), {}};
            // expected is at most kBandBytesMax, since the rows were held to the screen above, so
            // inflating takes at most one screen and a byte. Both branches give the same type, and
            // the colour test below serves both.
            auto raw = encoding == 0 ? std::optional<std::vector<std::uint8_t>>(std::in_place, p.begin() + 5, p.end())
                                     : inflateExactly(p.subspan(5), expected);
            if (!raw) return fail("Graphics: the zlib stream does not give the rows announced");
            if (std::any_of(raw->begin(), raw->end(), [](std::uint8_t c) { return c > 3; }))
                return fail("Graphics: a colour above 3");
            m.colours = std::move(*raw);
            return {std::move(m), {}};
        }
        case 0x06:
            if (!p.empty()) return fail("Beep: payload");
            return {Beep{}, {}};
        case 0x07: {
            // With p[0] = 5 the name is bytes 1 to 5 and the content starts at byte 6; it may be
            // empty.
            if (p.empty() || p[0] == 0 || p.size() < 1u + p[0]) return fail("PrintFile: name cut short");
            PrintFile m{text(p.subspan(1, p[0])), text(p.subspan(1u + p[0]))};
            if (!validFileName(m.name)) return fail("PrintFile: not a plain file name");
            return {std::move(m), {}};
        }
        case 0x08: {
            if (p.empty()) return fail("End: no status");
            End m{p[0], text(p.subspan(1))};
            if (!validUtf8(m.message)) return fail("End: message not UTF-8");
            return {std::move(m), {}};
        }
        case 0x09:
            if (p.size() > kMaxCodeBytes) return fail("CodeCheck: too long");
            return {CodeCheck{text(p)}, {}};
        case 0x0A:
            if (p.empty() || p.size() > kMaxJournalBytes) return fail("Journal: empty or too long");
            if (!validUtf8(text(p))) return fail("Journal: not UTF-8");
            return {JournalEvent{text(p)}, {}};
        case 0x0B:
            if (p.size() > kMaxTextBytes || !validUtf8(text(p))) return fail("Notice: too long or not UTF-8");
            return {Notice{text(p)}, {}};
        case 0x0C: {
            // The smallest size that lets the place, the variant and the first length be read; the
            // later lengths are tested as they are met. The bound on p[0] makes the cast to Place
            // valid.
            if (p.size() < 4 || p[0] >= kPlaceCount) return fail("Place: cut short or unknown place");
            PlaceMsg m;
            m.place.place = static_cast<Place>(p[0]);
            m.place.variant = p[1] | (p[2] << 8);
            std::size_t i = 3;
            const auto small = [&](std::string& into, std::size_t max) {
                // The order matters: there must be a length byte before it is read, and the bytes
                // it announces must be there before they are taken. i then stands at the next
                // field.
                if (i >= p.size() || p[i] > max || p.size() - i - 1 < p[i]) return false;
                into = text(p.subspan(i + 1, p[i]));
                i += 1u + p[i];
                return validUtf8(into);
            };
            if (!small(m.place.student, kMaxNameBytes) || !small(m.place.group, kMaxNameBytes))
                return fail("Place: a name cut short, too long or not UTF-8");
            if (i >= p.size() || p[i] > kMaxPlaceFields) return fail("Place: too many fields");
            const int fields = p[i++];
            for (int k = 0; k < fields; ++k) {
                std::string f;
                if (!small(f, 16) || f.empty() ||
                    !std::all_of(f.begin(), f.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
                    return fail("Place: not a cell's name");
                m.place.outside.push_back(std::move(f));
            }
            if (i != p.size()) return fail("Place: bytes after the fields");
            return {std::move(m), {}};
        }
        case 0x84:
            if (!p.empty()) return fail("LetThrough: payload");
            return {LetThrough{}, {}};
        case 0x81:
            if (p.empty() || p.size() > kMaxTextBytes) return fail("Text: empty or too long");
            if (!validUtf8(text(p))) return fail("Text: not UTF-8");
            return {TypedText{text(p)}, {}};
        case 0x82:
            if (p.size() != 1 || !knownKey(p[0])) return fail("Key: unknown key");
            return {KeyMsg{static_cast<KeyCode>(p[0])}, {}};
        case 0x83:
            if (p.size() != 1 || p[0] > 2) return fail("CodeVerdict: wrong size or value");
            return {CodeVerdictMsg{static_cast<Verdict>(p[0])}, {}};
        case 0x0D: {
            if (p.empty() || p[0] > 2) return fail("Session: no state or an unknown one");
            const auto state = static_cast<SessionState>(p[0]);
            if (p.size() != 1 + (state == SessionState::Gone ? 0 : kTokenBytes)) return fail("Session: wrong size");
            return {SessionMsg{state, text(p.subspan(1))}, {}};
        }
        case 0x0E:
            if (!p.empty()) return fail("Pong: payload");
            return {Pong{}, {}};
        case 0x0F:
            if (p.size() != 1 || p[0] > 1) return fail("Road: wrong size or value");
            return {RoadMsg{p[0] == 1}, {}};
        case 0x85:
            if (p.empty() || (p.size() != 1 && p.size() != 1 + kTokenBytes)) return fail("Attach: wrong size");
            return {Attach{p[0], text(p.subspan(1))}, {}};
        case 0x86:
            if (!p.empty()) return fail("Ping: payload");
            return {Ping{}, {}};
        case 0x87:
            if (p.size() != 1 || p[0] > 1) return fail("Viewer: wrong size or value");
            return {ViewerMsg{p[0] == 1}, {}};
        case 0x10: {
            // The whole Batch is checked before a part is taken, so the loop reads lengths without
            // testing them. The parts stay encoded, and a compressed band among them is inflated
            // only when its part is decoded or applied.
            std::string why = checkBatch(b);
            if (!why.empty()) return fail(std::move(why));
            Batch m;
            for (std::size_t i = 0; i < p.size();) {
                const std::uint32_t n = u32(p.subspan(i));
                m.parts.push_back(text(p.subspan(i + 4, n)));
                i += 4 + n;
            }
            return {std::move(m), {}};
        }
        default:
            return fail("unknown message type");
    }
}

// Gives the next whole message without its length. Nothing means either that more bytes are needed
// or that the stream is broken, which error_ tells apart. An error is final, because after a wrong
// length the start of the next message is unknown.
std::optional<std::string> FrameReader::next() {
    if (!error_.empty()) return std::nullopt;
    if (buffered() < 4) return std::nullopt;
    std::uint32_t n = 0;
    // Without the cast to unsigned char, a byte of 0x80 or more could be extended with its sign
    // and set all the higher bits.
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[pos_ + i])) << (8 * i);
    // Judged from the four bytes alone, so nothing is gathered for a message that would be refused
    // anyway.
    if (n == 0 || n > max_) {
        error_ = n == 0 ? "empty message" : "message too long";
        return std::nullopt;
    }
    // pos_ has not moved, so the next call reads the same length again.
    if (buffered() < 4 + static_cast<std::size_t>(n)) return std::nullopt;
    std::string out = buffer_.substr(pos_ + 4, n);
    pos_ += 4 + n;
    // Erasing moves the unread bytes, so it waits until more than 64 KiB are read and they are
    // over half of the buffer: fewer bytes are moved than are dropped. At pos_ 70000 a buffer of
    // 100000 is trimmed, one of 200000 is not yet.
    if (pos_ > 65536 && pos_ * 2 > buffer_.size()) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    return out;
}

// All zeros, as in ScreenEncoder: the first band is a difference from this picture.
ScreenReplica::ScreenReplica() : colours_(kBandBytesMax, 0) {}

// Takes messages that decode accepted and tests no positions itself. False means only that the
// message does not concern the screen; applyEncoded returns true for such a message.
bool ScreenReplica::apply(const Message& message) {
    if (std::holds_alternative<Hello>(message)) {
        *this = ScreenReplica();
        return true;
    }
    if (const auto* c = std::get_if<Cells>(&message)) {
        // Positions in messages count from 0, those of the grid from 1.
        for (const CellRun& r : c->runs)
            for (std::size_t k = 0; k < r.cells.size(); ++k)
                text_.at(r.row + 1, r.col + 1 + static_cast<int>(k)) = r.cells[k];
        return true;
    }
    if (const auto* c = std::get_if<CursorMsg>(&message)) return cursor_ = *c, true;
    if (const auto* m = std::get_if<ModeMsg>(&message)) return mode_ = m->mode, true;
    if (const auto* g = std::get_if<GraphicsBand>(&message)) {
        background_ = g->background;
        palette_ = g->palette;
        auto at = colours_.begin() + static_cast<std::ptrdiff_t>(g->y0) * kGraphicsWidth;
        // The band holds changes, not colours: colour 2 with change 3 becomes 1. Applied twice, a
        // band undoes itself.
        for (const std::uint8_t change : g->colours) *at++ ^= change;
        return true;
    }
    return false;
}

// Does the work of decode and apply straight on the bytes, without building a message. They must
// have passed check, as lengths and positions are not tested again. A Batch falls to the default
// and changes nothing, so it has to be split with batchParts first. False means a compressed band
// that does not hold what it announces.
bool ScreenReplica::applyEncoded(std::string_view bytes) {
    if (bytes.empty()) return true;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + 1;
    const std::size_t size = bytes.size() - 1;
    switch (static_cast<std::uint8_t>(bytes[0])) {
        case 0x01:
            *this = ScreenReplica();
            return true;
        case 0x02:
            for (std::size_t i = 0; i + 3 <= size;) {
                const int row = p[i], col = p[i + 1], count = p[i + 2];
                i += 3;
                for (int k = 0; k < count; ++k, i += 2) text_.at(row + 1, col + 1 + k) = Cell{p[i], p[i + 1]};
            }
            return true;
        case 0x03:
            cursor_ = CursorMsg{p[0], p[1], p[2] == 1};
            return true;
        case 0x04:
            mode_ = p[0] == 1 ? ScreenMode::Graphics : ScreenMode::Text;
            return true;
        case 0x05: {
            const int y0 = p[2], rows = p[3];
            const std::size_t expected = static_cast<std::size_t>(rows) * kGraphicsWidth;
            const std::uint8_t* change = p + 5;
            if (rows > 0 && p[4] == 1) {
                // Into a buffer of one byte more, so that a stream that gives more is seen.
                band_.resize(kBandBytesMax + 1);
                z_stream z{};
                if (inflateInit(&z) != Z_OK) return false;
                z.next_in = const_cast<Bytef*>(p + 5);
                z.avail_in = static_cast<uInt>(size - 5);
                z.next_out = band_.data();
                // Only one byte more than this band needs, though band_ has room for a whole
                // screen; the buffer keeps its size and is used again for later bands.
                z.avail_out = static_cast<uInt>(expected + 1);
                const int rc = inflate(&z, Z_FINISH);
                const bool whole = rc == Z_STREAM_END && z.avail_in == 0 && z.total_out == expected;
                inflateEnd(&z);
                // Left before the background, the palette or a pixel is touched, so a refused band
                // leaves the picture as it was.
                if (!whole) return false;
                // check sees only the header of a compressed stream, so its colours are tested
                // here; those of a plain band were tested there.
                if (std::any_of(band_.begin(), band_.begin() + static_cast<std::ptrdiff_t>(expected),
                                [](std::uint8_t c) { return c > 3; }))
                    return false;
                change = band_.data();
            }
            background_ = p[0];
            palette_ = p[1];
            std::uint8_t* at = colours_.data() + static_cast<std::ptrdiff_t>(y0) * kGraphicsWidth;
            for (std::size_t i = 0; i < expected; ++i) at[i] ^= change[i];
            return true;
        }
        default:
            return true;
    }
}

// The messages that bring any replica to this state. Hello has to come first: it blanks the
// receiver, so that the colours, sent as a change from all zeros, are the picture itself.
std::vector<Message> ScreenReplica::wholeScreen() const {
    std::vector<Message> out;
    out.push_back(Hello{});
    Cells cells;
    for (int r = 0; r < kRows; ++r) {
        CellRun run{r, 0, {}};
        for (int c = 0; c < kCols; ++c) run.cells.push_back(text_.at(r + 1, c + 1));
        cells.runs.push_back(std::move(run));
    }
    out.push_back(std::move(cells));
    out.push_back(GraphicsBand{background_, palette_, 0, kGraphicsHeight, colours_});
    out.push_back(ModeMsg{mode_});
    out.push_back(cursor_);
    return out;
}

ScreenEncoder::ScreenEncoder() : colours_(kBandBytesMax, 0) {}

// Returns what turns the last screen sent into this one, or nothing when they are equal. The new
// state is remembered at once, so every message returned must be delivered, in order. Only the
// current mode's half is compared: the other half stays as last sent, here and in the replica,
// until its mode comes back.
std::vector<Message> ScreenEncoder::update(ScreenMode mode, const TextGrid& text, const GraphicsScreen& graphics,
                                           const TextGrid& chartText, CursorMsg cursor) {
    std::vector<Message> out;
    if (first_ || mode != mode_) out.push_back(ModeMsg{mode});
    if (mode == ScreenMode::Text) {
        // Runs of changed cells; a gap of one or two unchanged cells is sent along rather than costing
        // a new run's three bytes.
        Cells cells;
        for (int r = 1; r <= kRows; ++r) {
            int c = 1;
            while (c <= kCols) {
                if (!first_ && text.at(r, c) == text_.at(r, c)) {
                    ++c;
                    continue;
                }
                int end = c;  // one past the last changed cell of the run
                int probe = c;
                // With columns 5 and 8 changed, probe passes 6 and 7 and one run covers 5 to 8.
                // With 5 and 9 changed it stops at 8, where probe - end is 2, and the run is
                // column 5 alone. Unchanged cells after the last change are not sent, because end
                // stays behind probe.
                while (probe <= kCols) {
                    if (first_ || !(text.at(r, probe) == text_.at(r, probe))) {
                        end = probe + 1;
                        ++probe;
                    } else if (probe - end < 2) {
                        ++probe;
                    } else {
                        break;
                    }
                }
                CellRun run{r - 1, c - 1, {}};
                for (int k = c; k < end; ++k) run.cells.push_back(text.at(r, k));
                cells.runs.push_back(std::move(run));
                // Back to end, not probe: the unchanged cells between them are simply skipped by
                // the outer loop.
                c = end;
            }
        }
        if (!cells.runs.empty()) out.push_back(std::move(cells));
        text_ = text;
    } else {
        // The graphics and the chart's text are made into one picture first, so a change in either
        // shows up as changed rows.
        std::vector<std::uint8_t> colours = composeGraphics(graphics, chartText);
        // One band spans the first to the last changed row: changes in rows 10 and 50 give y0 = 10
        // and 41 rows. The unchanged rows between go along as zeros. last = -1 means that no row
        // changed.
        int first = kGraphicsHeight, last = -1;
        for (int y = 0; y < kGraphicsHeight; ++y) {
            const auto row = static_cast<std::ptrdiff_t>(y) * kGraphicsWidth;
            if (first_ || !std::equal(colours.begin() + row, colours.begin() + row + kGraphicsWidth,
                                      colours_.begin() + row)) {
                first = std::min(first, y);
                last = y;
            }
        }
        // A new background or palette alone is sent as a band without rows.
        if (last >= 0 || graphics.background != background_ || graphics.palette != palette_) {
            GraphicsBand band{graphics.background & 15, graphics.palette & 1, 0, 0, {}};
            if (last >= 0) {
                band.y0 = first;
                band.rows = last - first + 1;
                const auto from = static_cast<std::size_t>(first) * kGraphicsWidth;
                const auto to = static_cast<std::size_t>(last + 1) * kGraphicsWidth;
                band.colours.resize(to - from);
                // Needs the picture last sent, so colours_ is replaced only after this.
                for (std::size_t i = from; i < to; ++i) band.colours[i - from] = colours[i] ^ colours_[i];
            }
            out.push_back(std::move(band));
            // Kept as given, not masked as in the band: a background of 17 goes out as 1, and
            // remembering 1 would send a band again at each update.
            background_ = graphics.background;
            palette_ = graphics.palette;
        }
        colours_ = std::move(colours);
    }
    if (first_ || !(cursor == cursor_)) out.push_back(cursor);
    cursor_ = cursor;
    mode_ = mode;
    // Cleared last, since the cursor test above still needs it. The half of the screen not sent in
    // the first update needs no such flag later: it is compared with the blank state that a new
    // replica also starts from.
    first_ = false;
    return out;
}

}  // namespace kelm::protocol
