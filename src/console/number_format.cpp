// The free and picture forms of numbers.
//
// Both work on the same decimal text: the value rounded to 16 significant digits, to nearest. The
// picture form rounds that text once more to its decimals, halves away from zero, so that what a
// table shows agrees digit for digit with what the free form of the same value shows.
#include "console/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "console/console.h"

namespace kelm {
namespace format {
namespace {

// A positive value as at most 17 significant digits (16 from the rounding, one more after a carry)
// and the number of its integer digits: value = 0.d1d2… × 10^point. No trailing zeros.
struct Decimal {
    char digit[20];
    int len = 0;
    int point = 0;
};

Decimal decimalOf(double magnitude) {
    Decimal d;
    if (magnitude == 0.0) return d;
    char buf[40];
    // d.ddddddddddddddde±XX: exactly 16 significant digits, correctly rounded.
    const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific, 15);
    const char* p = buf;
    d.digit[d.len++] = *p++;
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') d.digit[d.len++] = *p++;
    }
    int exponent = 0;
    if (p < res.ptr && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool negative = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        while (p < res.ptr) exponent = exponent * 10 + (*p++ - '0');
        if (negative) exponent = -exponent;
    }
    while (d.len > 1 && d.digit[d.len - 1] == '0') --d.len;
    d.point = exponent + 1;
    return d;
}

std::size_t writeUnsigned(char* out, std::uint64_t u) {
    // 20 digits hold any 64-bit value.
    return static_cast<std::size_t>(std::to_chars(out, out + 20, u).ptr - out);
}

// The digits of a non-zero free form (no sign, no trailing blank).
std::size_t writeFreeDigits(char* out, const Decimal& d) {
    std::size_t n = 0;
    const int exponent = d.point - 1;
    if (exponent >= 16 || exponent < -1) {
        out[n++] = d.digit[0];
        if (d.len > 1) {
            out[n++] = '.';
            for (int i = 1; i < d.len; ++i) out[n++] = d.digit[i];
        }
        out[n++] = 'E';
        out[n++] = exponent < 0 ? '-' : '+';
        const int e = exponent < 0 ? -exponent : exponent;
        out[n++] = static_cast<char>('0' + e / 100 % 10);
        out[n++] = static_cast<char>('0' + e / 10 % 10);
        out[n++] = static_cast<char>('0' + e % 10);
        return n;
    }
    for (int i = 0; i < d.point; ++i) out[n++] = i < d.len ? d.digit[i] : '0';
    if (d.len > d.point) {
        out[n++] = '.';
        for (int i = d.point; i < d.len; ++i) out[n++] = d.digit[i];
    }
    return n;
}

// Free form without the sign position and without the trailing blank.
std::size_t writeMagnitude(char* out, double magnitude) {
    if (magnitude == 0.0) {
        out[0] = '0';
        return 1;
    }
    if (!std::isfinite(magnitude)) {
        const char* s = std::isnan(magnitude) ? "NAN" : "INF";
        for (int i = 0; i < 3; ++i) out[i] = s[i];
        return 3;
    }
    // Whole numbers below 10^16 show all their digits: the common case of counters and table values.
    if (magnitude < 1e16 && magnitude == std::trunc(magnitude))
        return writeUnsigned(out, static_cast<std::uint64_t>(magnitude));
    return writeFreeDigits(out, decimalOf(magnitude));
}

struct Sink {
    char* out;
    std::size_t capacity;
    std::size_t n = 0;
    void put(char c) {
        if (n < capacity) out[n] = c;
        ++n;
    }
    void put(std::string_view s) {
        for (char c : s) put(c);
    }
};

// Rounds the decimal text to `decimals` places, halves up (the sign is handled apart).
Decimal roundTo(Decimal d, int decimals) {
    const int keep = d.point + decimals;  // digits of d kept
    if (keep >= d.len) return d;
    if (keep < 0) return Decimal{};  // everything dropped, and the first dropped digit is 0
    const bool up = d.digit[keep] >= '5';
    d.len = keep;
    if (up) {
        int i = keep - 1;
        while (i >= 0 && d.digit[i] == '9') --i;
        if (i < 0) {
            // 9…9 (or nothing) plus one unit: a one with the point one place further right.
            d.digit[0] = '1';
            d.len = 1;
            ++d.point;
        } else {
            ++d.digit[i];
            d.len = i + 1;
        }
    }
    while (d.len > 0 && d.digit[d.len - 1] == '0') --d.len;
    return d;
}

}  // namespace

std::size_t freeFormTo(char* out, double value) {
    std::size_t n = 0;
    out[n++] = value < 0 ? '-' : ' ';
    n += writeMagnitude(out + n, std::fabs(value));
    out[n++] = ' ';
    return n;
}

std::size_t pictureFormatTo(char* out, std::size_t capacity, std::string_view picture, double value) {
    Sink sink{out, capacity};
    // The field: the first run of '#' with at most one '.' followed by '#'; a '.' directly before
    // the first '#' opens the field.
    std::size_t start = picture.find('#');
    if (start == std::string_view::npos) {
        sink.put(picture);
        return sink.n;
    }
    if (start > 0 && picture[start - 1] == '.') --start;
    int before = 0;
    int after = 0;
    bool point = false;
    std::size_t end = start;
    while (end < picture.size()) {
        const char c = picture[end];
        if (c == '#') {
            (point ? after : before) += 1;
        } else if (c == '.' && !point && end + 1 < picture.size() && picture[end + 1] == '#') {
            point = true;
        } else {
            break;
        }
        ++end;
    }
    sink.put(picture.substr(0, start));

    const bool negative = value < 0;
    const double magnitude = std::fabs(value);
    Decimal d;
    if (std::isfinite(magnitude)) d = roundTo(decimalOf(magnitude), after);
    const bool zero = d.len == 0;
    const int intDigits = zero ? 0 : (d.point > 0 ? d.point : 0);
    const int lead = intDigits > 0 ? intDigits : (before >= 1 ? 1 : 0);
    const int needed = lead + (negative ? 1 : 0);
    if (!std::isfinite(magnitude) || intDigits > before || needed > before) {
        char free[kFreeFormMax];
        const std::size_t len = freeFormTo(free, value);
        sink.put('%');
        if (negative)
            sink.put(std::string_view(free, len));
        else
            sink.put(std::string_view(free + 1, len - 1));
    } else {
        for (int i = needed; i < before; ++i) sink.put(' ');
        if (negative) sink.put('-');
        if (intDigits == 0) {
            if (before >= 1) sink.put('0');
        } else {
            for (int i = 0; i < intDigits; ++i) sink.put(i < d.len ? d.digit[i] : '0');
        }
        if (point) {
            sink.put('.');
            for (int j = 0; j < after; ++j) {
                const int index = d.point + j;
                sink.put(!zero && index >= 0 && index < d.len ? d.digit[index] : '0');
            }
        }
    }
    sink.put(picture.substr(end));
    return sink.n;
}

}  // namespace format

std::string freeForm(double value) {
    char buf[format::kFreeFormMax];
    return std::string(buf, format::freeFormTo(buf, value));
}

std::string pictureFormat(std::string_view picture, double value) {
    char buf[256];
    const std::size_t n = format::pictureFormatTo(buf, sizeof buf, picture, value);
    if (n <= sizeof buf) return std::string(buf, n);
    std::string s(n, ' ');
    format::pictureFormatTo(s.data(), s.size(), picture, value);
    return s;
}

std::string faultMessage(int code, long place) {
    return "Error" + freeForm(code) + " at pgm-ctr:" + freeForm(static_cast<double>(place));
}

}  // namespace kelm
