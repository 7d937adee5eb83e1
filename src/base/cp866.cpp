/*
 * Converts text between UTF-8 and the one-byte CP866 code page. Both directions read one pair of
 * tables, which iconv fills on first use and which stay unchanged afterwards. Converting a whole
 * string to CP866 puts '?' for a character the tables lack, while the single-character lookup
 * returns nothing, so its caller can tell a refusal from a real question mark.
 */
#include "base/cp866.h"

#include <iconv.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "base/utf8_decoder.h"

namespace kelm {
namespace {

struct Tables {
    std::array<char32_t, 256> toUnicode{};
    std::unordered_map<char32_t, unsigned char> fromUnicode;

    Tables() {
        iconv_t cd = iconv_open("UTF-32LE", "CP866");
        if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv: CP866 is not available");
        for (int b = 0; b < 256; ++b) {
            toUnicode[static_cast<size_t>(b)] = static_cast<char32_t>(b);
            // Bytes below 32 keep their own number, as does a byte iconv cannot convert, so no
            // entry is left unset.
            if (b < 32) continue;
            char in = static_cast<char>(b);
            char out[8] = {};
            char* inp = &in;
            char* outp = out;
            size_t inLeft = 1;
            size_t outLeft = sizeof out;
            if (iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1) && outLeft == 4) {
                char32_t cp = 0;
                std::memcpy(&cp, out, 4);
                toUnicode[static_cast<size_t>(b)] = cp;
            }
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
        iconv_close(cd);
        // Runs downwards so that the lowest byte wins if two bytes share a code point.
        for (int b = 255; b >= 0; --b)
            fromUnicode[toUnicode[static_cast<size_t>(b)]] = static_cast<unsigned char>(b);
    }
};

const Tables& tables() {
    // Built on the first call; if the constructor throws, the next call tries again.
    static const Tables t;
    return t;
}

}  // namespace

std::string cp866(std::string_view utf8) {
    const Tables& t = tables();
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        char32_t cp = 0;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else {
            cp = c & 0x07;
            len = 4;
        }
        // Each continuation byte adds six bits: D0 96 starts as 0x10, then 0x10 << 6 | 0x16 gives
        // 0x416. The second bound stops at the end of a sequence cut short.
        for (size_t k = 1; k < len && i + k < utf8.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += len;
        if (cp < 0x80) {
            out += static_cast<char>(cp);
            continue;
        }
        auto it = t.fromUnicode.find(cp);
        out += it == t.fromUnicode.end() ? '?' : static_cast<char>(it->second);
    }
    return out;
}

std::string utf8FromCp866(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char ch : text) appendUtf8(out, unicodeOfCp866(static_cast<unsigned char>(ch)));
    return out;
}

char32_t unicodeOfCp866(unsigned char byte) {
    return tables().toUnicode[byte];
}

std::optional<unsigned char> cp866OfUnicode(char32_t cp) {
    // Control characters and DEL are refused here, though cp866() passes them through.
    if (cp < 32 || cp == 127) return std::nullopt;
    if (cp < 0x80) return static_cast<unsigned char>(cp);
    const Tables& t = tables();
    const auto it = t.fromUnicode.find(cp);
    if (it == t.fromUnicode.end() || it->second < 0x80) return std::nullopt;
    return it->second;
}

}  // namespace kelm
