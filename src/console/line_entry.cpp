// Reading numbers and text answers from an entry line.
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "console/console.h"

namespace kelm {
namespace {

bool isLeadingBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::size_t skipBlanks(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && isLeadingBlank(line[i])) ++i;
    return i;
}

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// "&H1F", "&B101", "&O17", "&Q17", "&17": a whole number in base 16, 2 or 8.
double readBased(std::string_view s) {
    int base = 8;
    std::size_t i = 1;
    if (i < s.size()) {
        const char c = s[i];
        if (c == 'H' || c == 'h')
            base = 16, ++i;
        else if (c == 'B' || c == 'b')
            base = 2, ++i;
        else if (c == 'O' || c == 'o' || c == 'Q' || c == 'q')
            ++i;
    }
    std::uint64_t value = 0;
    for (; i < s.size(); ++i) {
        const int d = digitValue(s[i]);
        if (d >= base) break;
        if (value > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return 0;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    return static_cast<double>(value);
}

}  // namespace

float readNumber(std::string_view line) {
    std::string_view s = line.substr(skipBlanks(line));
    if (!s.empty() && s[0] == '&') return static_cast<float>(readBased(s));

    // Copy the part that has the form of a number into a clean buffer: sign, digits, one point,
    // and an exponent written with 'e' (the entry also takes D and either case).
    char buf[64];
    std::size_t n = 0;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        if (s[i] == '-') buf[n++] = '-';
        ++i;
    }
    int digits = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (isDigit(c)) {
            if (++digits > 18) return 0.0f;
            buf[n++] = c;
        } else if (c == '.' && !point) {
            point = true;
            buf[n++] = c;
        } else {
            break;
        }
    }
    if (digits == 0) return 0.0f;
    if (i < s.size() && (s[i] == 'E' || s[i] == 'e' || s[i] == 'D' || s[i] == 'd')) {
        std::size_t j = i + 1;
        bool negative = false;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) negative = s[j++] == '-';
        int exponent = 0;
        for (; j < s.size() && isDigit(s[j]); ++j) {
            exponent = exponent * 10 + (s[j] - '0');
            if (exponent > 324) return 0.0f;
        }
        buf[n++] = 'e';
        if (negative) buf[n++] = '-';
        n += static_cast<std::size_t>(std::to_chars(buf + n, buf + sizeof buf, exponent).ptr - (buf + n));
    }
    double value = 0;
    const auto res = std::from_chars(buf, buf + n, value);
    // Beyond the range of the working precision either way: a tiny number reads as 0, and so does
    // a huge one (below).
    if (res.ec != std::errc{}) return 0.0f;
    // A magnitude beyond the 32-bit range reads as 0, like every other entry that is not a number:
    // one typo must not end the student's session.
    const float f = static_cast<float>(value);
    if (std::isinf(f) || std::isnan(f)) return 0.0f;
    return f;
}

std::string readText(std::string_view line) {
    std::string_view s = line.substr(skipBlanks(line));
    if (!s.empty() && s[0] == '"') {
        s.remove_prefix(1);
        return std::string(s.substr(0, s.find('"')));
    }
    return std::string(s.substr(0, s.find(',')));
}

}  // namespace kelm
