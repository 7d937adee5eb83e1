#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kelm {
namespace {

// The library's own writer of JSON strings (its escaping and its replacement of invalid UTF-8), made
// once per document: Json::dump would make one for every string.
using Serializer = nlohmann::detail::serializer<Json>;

template <class T>
void appendNumber(std::string& out, T v) {
    char buf[48];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// A field's name as JSON with what comes around it: a comma when `comma`, the name, and the colon.
// Plain text goes straight in one piece, anything to escape through the library.
void appendName(std::string& out, bool comma, const std::string& name, Serializer& strings) {
    bool plain = name.size() <= 60;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        plain = plain && b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
    }
    if (!plain) {
        if (comma) out += ',';
        strings.dump(Json(name), false, false, 0);
        out += ':';
        return;
    }
    char buf[64];
    char* p = buf;
    if (comma) *p++ = ',';
    *p++ = '"';
    p = std::copy(name.begin(), name.end(), p);
    *p++ = '"';
    *p++ = ':';
    out.append(buf, p);
}

void append(std::string& out, const Json& value, Serializer& strings) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
                appendName(out, !first, key, strings);
                first = false;
                append(out, item, strings);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& item : value.get_ref<const Json::array_t&>()) {
                if (!first) out += ',';
                first = false;
                append(out, item, strings);
            }
            out += ']';
            return;
        }
        case Json::value_t::string:
            strings.dump(value, false, false, 0);
            return;
        case Json::value_t::number_float: {
            const auto v = static_cast<float>(value.get_ref<const Json::number_float_t&>());
            if (std::isfinite(v)) {
                appendNumber(out, v);
            } else {
                out += "null";
            }
            return;
        }
        case Json::value_t::number_integer:
            appendNumber(out, value.get_ref<const Json::number_integer_t&>());
            return;
        case Json::value_t::number_unsigned:
            appendNumber(out, value.get_ref<const Json::number_unsigned_t&>());
            return;
        case Json::value_t::boolean:
            out += value.get_ref<const Json::boolean_t&>() ? "true" : "false";
            return;
        case Json::value_t::null:
        case Json::value_t::discarded:
        case Json::value_t::binary:
            out += "null";
            return;
    }
}

}  // namespace

namespace {
Json::object_t::Container& objectOf(Json& object) {
    if (!object.is_object()) object = Json::object();
    return object.get_ref<Json::object_t&>();
}
}  // namespace

JsonFields::JsonFields(Json& object) : fields_(objectOf(object)) {}

Json& JsonFields::operator[](const char* name) {
    if (next_ < fields_.size() && fields_[next_].first != name)
        while (fields_.size() > next_) fields_.pop_back();
    // Straight at the end: the names are the caller's, each once, and need no search.
    if (next_ == fields_.size()) fields_.emplace_back(name, nullptr);
    return fields_[next_++].second;
}

void appendJson(std::string& out, const Json& value) {
    Serializer strings(nlohmann::detail::output_adapter<char>(out), ' ', nlohmann::json::error_handler_t::replace);
    append(out, value, strings);
}

}  // namespace kelm
