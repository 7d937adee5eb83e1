#include "fuzz_targets.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/cp866.h"
#include "base/utf8_decoder.h"
#include "console/console.h"
#include "verify/override_code.h"

namespace kelm::fuzz {
namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

void entryReaders(const std::uint8_t* data, std::size_t size) {
    const std::string_view line = text(data, size);
    const float value = readNumber(line);
    require(std::isfinite(value), "a number read is finite");
    const std::string answer = readText(line);
    require(answer.size() <= line.size(), "a text answer is part of its line");
    require(line.find(answer) != std::string_view::npos, "a text answer is taken from its line");
}

void utf8Decoder(const std::uint8_t* data, std::size_t size) {
    const std::vector<Utf8Result> whole = decodeUtf8(text(data, size));
    Utf8Decoder decoder;
    std::vector<Utf8Result> bytewise;
    for (std::size_t i = 0; i < size; ++i) decoder.feed(data[i], bytewise);
    decoder.flush(bytewise);
    require(!decoder.pending(), "nothing is open after a flush");
    require(bytewise == whole, "byte by byte as a whole");
    std::string again;
    bool invalid = false;
    for (const Utf8Result& r : whole) {
        if (r.kind == Utf8Result::Invalid) {
            invalid = true;
            continue;
        }
        require(r.cp <= 0x10FFFF && (r.cp < 0xD800 || r.cp > 0xDFFF), "a character is a Unicode scalar");
        appendUtf8(again, r.cp);
        if (const auto byte = cp866OfUnicode(r.cp))
            require(unicodeOfCp866(*byte) == r.cp, "code page 866 both ways");
    }
    // Valid UTF-8 decodes to exactly its characters.
    if (!invalid) require(again == text(data, size), "valid text comes back unchanged");
    require(again.size() <= size, "no more characters than bytes");
}

void configReader(const std::uint8_t* data, std::size_t size) {
    const OverrideCode code = OverrideCode::fromConfigText(text(data, size), "fuzz");
    if (size > OverrideCode::kMaxConfigBytes) require(!code.problem().empty(), "a long file is refused");
    if (code.problem().empty()) {
        require(!code.hash().empty(), "a usable config holds a hash");
        for (const char c : code.hash()) require(c > ' ' && c < 127, "the hash is printable");
    } else {
        require(code.hash().empty(), "a refused config keeps no hash");
    }
}

}  // namespace kelm::fuzz
