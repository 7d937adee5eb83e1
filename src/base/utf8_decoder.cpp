// UTF-8 decoding by the maximal subpart rule.
#include "base/utf8_decoder.h"

namespace kelm {

// The first byte fixes the length and the range of the second byte (which rules out overlong
// forms, surrogates and values above U+10FFFF); later continuation bytes are 80–BF.
void Utf8Decoder::start(unsigned char byte, std::vector<Utf8Result>& out) {
    low_ = 0x80;
    high_ = 0xBF;
    if (byte < 0x80) {
        out.push_back({Utf8Result::Character, byte});
        return;
    }
    // C0 and C1 are left out because they could only begin overlong forms of characters below 80.
    if (byte >= 0xC2 && byte <= 0xDF) {
        cp_ = byte & 0x1Fu;
        need_ = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        cp_ = byte & 0x0Fu;
        need_ = 2;
        // E0 9F BF would be 7FF, which fits in two bytes.
        if (byte == 0xE0) low_ = 0xA0;
        // ED A0 80 would be D800, the first surrogate.
        if (byte == 0xED) high_ = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        cp_ = byte & 0x07u;
        need_ = 3;
        // F0 8F BF BF would be FFFF, which fits in three bytes.
        if (byte == 0xF0) low_ = 0x90;
        // F4 90 80 80 would be 110000.
        if (byte == 0xF4) high_ = 0x8F;
    } else {
        out.push_back({Utf8Result::Invalid, 0});  // 80–C1, F5–FF: never a first byte
    }
}

void Utf8Decoder::feed(unsigned char byte, std::vector<Utf8Result>& out) {
    if (need_ == 0) {
        start(byte, out);
        return;
    }
    // The offending byte is decoded afresh, not dropped: E2 82 41 gives Invalid and then the
    // character 41.
    if (byte < low_ || byte > high_) {
        need_ = 0;
        out.push_back({Utf8Result::Invalid, 0});
        start(byte, out);
        return;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 82 to 20AC. The narrowed range
    // holds for the second byte only, so it is widened again here.
    cp_ = (cp_ << 6) | (byte & 0x3Fu);
    low_ = 0x80;
    high_ = 0xBF;
    if (--need_ == 0) out.push_back({Utf8Result::Character, cp_});
}

// Clearing need_ lets the next byte fed begin a new character.
void Utf8Decoder::flush(std::vector<Utf8Result>& out) {
    if (need_ == 0) return;
    need_ = 0;
    out.push_back({Utf8Result::Invalid, 0});
}

std::vector<Utf8Result> decodeUtf8(std::string_view bytes) {
    std::vector<Utf8Result> out;
    Utf8Decoder d;
    for (const char c : bytes) d.feed(static_cast<unsigned char>(c), out);
    d.flush(out);
    return out;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string withoutControls(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    // Filtering decoded characters rather than bytes drops the control U+009B (C2 9B) but keeps a
    // 9B byte that is part of another character.
    for (const Utf8Result& r : decodeUtf8(utf8)) {
        if (r.kind == Utf8Result::Invalid) {
            appendUtf8(out, U'\uFFFD');
        } else if (r.cp >= 0x20 && !(r.cp >= 0x7F && r.cp <= 0x9F)) {
            appendUtf8(out, r.cp);
        }
    }
    return out;
}

}  // namespace kelm
