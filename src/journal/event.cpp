// The events' names and their JSON form.
#include "journal/event.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace kelm::journal {
namespace {

using Json = nlohmann::ordered_json;

// Merges the lambdas given to it into one function object, so that std::visit picks the lambda by
// the type of the alternative held. Every alternative of the variant needs a lambda that accepts
// it, or the visit does not compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets the lambdas' unnamed types be deduced from the braces in `Overloaded{...}`.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A 32-bit value as the double of its shortest decimal form, which JSON then writes as that form.
double shortest(float v) {
    // A plain widening would show the binary remainder: 0.1f would be written as
    // 0.10000000149011612. Going through the text "0.1" gives the double that JSON prints as 0.1,
    // and readFloat narrows it back to 0.1f.
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    double d = 0;
    std::from_chars(buf, res.ptr, d);
    return d;
}

// The writing half of the pair with bodyOf: a field renamed here must be renamed there too. Fields
// keep the order in which they are assigned, as the JSON type is the ordered one. The type's name
// is not in the result; toJson adds it, and callers of bodyJson have to keep it themselves. Some
// strings are left out when empty, and reading then leaves the field at its default.
Json bodyObject(const EventBody& body) {
    Json j = Json::object();
    std::visit(Overloaded{
                   [&](const RoadStarted& e) {
                       j["demonstration"] = e.demonstration;
                       j["host"] = e.origin.host;
                       j["user"] = e.origin.user;
                       j["frontEnd"] = e.origin.frontEnd;
                       j["version"] = e.origin.version;
                       if (!e.origin.client.empty()) j["client"] = e.origin.client;
                       if (!e.origin.signedIn.empty()) j["signedIn"] = e.origin.signedIn;
                   },
                   [&](const TaskChosen& e) {
                       j["demonstration"] = e.demonstration;
                       j["variant"] = shortest(e.variant);
                       j["student"] = e.student;
                       j["group"] = e.group;
                   },
                   [&](const VerificationDone& e) {
                       j["passed"] = e.passed;
                       j["outside"] = e.outside;
                       if (!e.values.empty()) {
                           Json values = Json::array();
                           for (const FormValue& v : e.values)
                               values.push_back(Json{{"name", v.name},
                                                     {"typed", v.typed},
                                                     {"read", shortest(v.read)},
                                                     {"reference", shortest(v.reference)}});
                           j["values"] = std::move(values);
                       }
                   },
                   [&](const OverrideDone& e) {
                       j["used"] = e.used;
                       j["wrongCodes"] = e.wrongCodes;
                       if (!e.by.empty()) j["by"] = e.by;
                   },
                   [&](const GivenDesignDone& e) {
                       // The values' own names become the keys, so this body has no fixed set of
                       // fields. If a name occurs twice, the later value replaces the earlier one.
                       for (const auto& [name, v] : e.values) j[name] = shortest(v);
                   },
                   [&](const AreaChecked& e) {
                       j["entered"] = shortest(e.entered);
                       j["Fzad"] = shortest(e.Fzad);
                       j["verdict"] = areaVerdictName(e.verdict);
                   },
                   [&](const SearchDone& e) {
                       j["found"] = e.found;
                       j["Fopt"] = shortest(e.Fopt);
                       j["tubes"] = shortest(e.tubes);
                       j["dF"] = shortest(e.dF);
                       j["evaluations"] = e.evaluations;
                       if (!e.limit.empty()) j["limit"] = e.limit;
                   },
                   [&](const RoadEnded& e) {
                       j["how"] = endKindName(e.how);
                       if (!e.detail.empty()) j["detail"] = e.detail;
                   },
                   [&](const ConnectionChanged& e) { j["lost"] = e.lost; },
               },
               body);
    return j;
}

std::string dump(const Json& j) {
    // Writes everything on one line with no added spaces, and leaves non-ASCII characters as
    // UTF-8. Bytes that are not valid UTF-8 become the replacement character; the default handler
    // would throw instead.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Reads a field that may be missing (its default stays) but must have the right type when present.
template <class T>
void read(const Json& j, const char* name, T& out) {
    // On a wrong type `get` throws the library's own exception, which derives from std::exception
    // and so ends as the error text of bodyFromJson or eventFromJson.
    if (const auto it = j.find(name); it != j.end()) out = it->template get<T>();
}

// A missing field reads as 0. The type is checked by hand so that the message names the field.
float readFloat(const Json& j, const char* name) {
    const auto it = j.find(name);
    if (it == j.end()) return 0;
    if (!it->is_number()) throw std::invalid_argument(std::string(name) + " is not a number");
    return static_cast<float>(it->get<double>());
}

// Rebuilds the body that bodyObject wrote; `type` must be one of the names in typeName. Every
// failure leaves as an exception, which the two public readers catch. Unknown fields are ignored,
// except in "given", where each field counts as a value.
EventBody bodyOf(std::string_view type, const Json& j) {
    if (!j.is_object()) throw std::invalid_argument("the event's fields are not an object");
    if (type == "started") {
        RoadStarted e;
        read(j, "demonstration", e.demonstration);
        read(j, "host", e.origin.host);
        read(j, "user", e.origin.user);
        read(j, "frontEnd", e.origin.frontEnd);
        read(j, "version", e.origin.version);
        read(j, "client", e.origin.client);
        read(j, "signedIn", e.origin.signedIn);
        return e;
    }
    if (type == "task") {
        TaskChosen e;
        read(j, "demonstration", e.demonstration);
        e.variant = readFloat(j, "variant");
        read(j, "student", e.student);
        read(j, "group", e.group);
        return e;
    }
    if (type == "verification") {
        VerificationDone e;
        read(j, "passed", e.passed);
        read(j, "outside", e.outside);
        if (const auto it = j.find("values"); it != j.end()) {
            if (!it->is_array()) throw std::invalid_argument("values is not an array");
            for (const Json& v : *it) {
                if (!v.is_object()) throw std::invalid_argument("a form value is not an object");
                FormValue f;
                read(v, "name", f.name);
                read(v, "typed", f.typed);
                f.read = readFloat(v, "read");
                f.reference = readFloat(v, "reference");
                e.values.push_back(std::move(f));
            }
        }
        return e;
    }
    if (type == "override") {
        OverrideDone e;
        read(j, "used", e.used);
        read(j, "wrongCodes", e.wrongCodes);
        read(j, "by", e.by);
        return e;
    }
    if (type == "given") {
        GivenDesignDone e;
        // Takes every member of the object, so the caller must have removed anything that is not a
        // design value; a single member that is not a number refuses the whole event.
        for (const auto& [name, v] : j.items()) {
            if (!v.is_number()) throw std::invalid_argument(name + " is not a number");
            e.values.emplace_back(name, static_cast<float>(v.get<double>()));
        }
        return e;
    }
    if (type == "area") {
        AreaChecked e;
        e.entered = readFloat(j, "entered");
        e.Fzad = readFloat(j, "Fzad");
        // Stands when the field is missing. A verdict that is present but unknown is an error and
        // does not fall back to this.
        std::string verdict = "accepted";
        read(j, "verdict", verdict);
        const auto v = areaVerdictFromName(verdict);
        if (!v) throw std::invalid_argument("unknown area verdict '" + verdict + "'");
        e.verdict = *v;
        return e;
    }
    if (type == "search") {
        SearchDone e;
        read(j, "found", e.found);
        e.Fopt = readFloat(j, "Fopt");
        e.tubes = readFloat(j, "tubes");
        e.dF = readFloat(j, "dF");
        read(j, "evaluations", e.evaluations);
        read(j, "limit", e.limit);
        return e;
    }
    if (type == "end") {
        RoadEnded e;
        // As with the verdict, a missing field means this word, while an unknown word is refused.
        std::string how = "finished";
        read(j, "how", how);
        const auto k = endKindFromName(how);
        if (!k) throw std::invalid_argument("unknown end '" + how + "'");
        e.how = *k;
        read(j, "detail", e.detail);
        return e;
    }
    if (type == "connection") {
        ConnectionChanged e;
        read(j, "lost", e.lost);
        return e;
    }
    throw std::invalid_argument("unknown event type '" + std::string(type) + "'");
}

// Looks for one top-level key and takes the number after it; stops the parser there.
struct NumberFieldReader {
    explicit NumberFieldReader(std::string_view k) : wanted(k) {}
    std::string_view wanted;
    // The number of objects and arrays open around the current place; the keys of the outermost
    // object are met at depth 1.
    int depth = 0;
    // True from the wanted key until the next key, that is, while its value is expected.
    bool atKey = false;
    std::optional<double> value;

    // Returning false from a handler tells the SAX parser to stop. Numbers under other keys return
    // true and are passed over.
    bool take(double v) {
        if (atKey) value = v;
        return !atKey;  // stopping here ends the parse: the value is found
    }
    // The wanted key holds something that is not a number: the parse stops with `value` still
    // empty.
    bool other() {
        if (atKey) return false;
        return true;
    }
    bool null() { return other(); }
    bool boolean(bool) { return other(); }
    // All three kinds of number end up as a double, so whole numbers beyond 2^53 may lose their
    // last digits.
    bool number_integer(Json::number_integer_t v) { return take(static_cast<double>(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return take(static_cast<double>(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return take(v); }
    bool string(std::string&) { return other(); }
    bool binary(Json::binary_t&) { return other(); }
    bool start_object(std::size_t) {
        if (atKey) return false;
        ++depth;
        return true;
    }
    bool end_object() {
        --depth;
        return true;
    }
    // Arrays count in the depth as well, so in `[{"seq":1}]` the key stands at depth 2 and does
    // not match.
    bool start_array(std::size_t) {
        if (atKey) return false;
        ++depth;
        return true;
    }
    bool end_array() {
        --depth;
        return true;
    }
    bool key(std::string& k) {
        // Set anew at each key. In `{"a":{"seq":1},"seq":2}` the inner "seq" is met at depth 2 and
        // skipped, and the outer one gives 2.
        atKey = depth == 1 && k == wanted;
        return true;
    }
    // Ends the parse without an exception; `value` stays empty.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

std::optional<double> numberField(std::string_view json, std::string_view key) {
    NumberFieldReader reader(key);
    // The result is ignored because a found value also stops the parse with false; only
    // `reader.value` tells the outcome. Nothing after the number is looked at, so a text broken
    // off later still gives its value, and of two equal top-level keys the first one counts.
    Json::sax_parse(json.begin(), json.end(), &reader, nlohmann::detail::input_format_t::json, false);
    return reader.value;
}

// A linear search; with equal names the first one is returned.
std::optional<float> GivenDesignDone::value(std::string_view name) const {
    for (const auto& [n, v] : values)
        if (n == name) return v;
    return std::nullopt;
}

const char* typeName(const EventBody& body) {
    // Indexed by the variant's alternative number, so the order must follow the alternatives of
    // EventBody. The assertion below catches a wrong count but not a wrong order. bodyOf compares
    // against the same words.
    static const char* const kNames[] = {"started", "task",   "verification", "override",  "given",
                                         "area",    "search", "end",          "connection"};
    static_assert(std::variant_size_v<EventBody> == std::size(kNames));
    return kNames[body.index()];
}

const char* areaVerdictName(AreaVerdict v) {
    switch (v) {
        case AreaVerdict::Accepted:
            return "accepted";
        case AreaVerdict::Zero:
            return "zero";
        case AreaVerdict::Rejected:
            return "rejected";
    }
    // Reached only by a value outside the enumerators.
    return "accepted";
}

const char* endKindName(EndKind k) {
    switch (k) {
        case EndKind::Finished:
            return "finished";
        case EndKind::Left:
            return "left";
        case EndKind::Interrupted:
            return "interrupted";
        case EndKind::Fault:
            return "fault";
    }
    return "finished";
}

std::optional<AreaVerdict> areaVerdictFromName(std::string_view name) {
    // Searches through areaVerdictName, so the words are spelled in one place. A new enumerator
    // must be added to this list, or its name will be written but not read back. The match is
    // exact, including case.
    for (AreaVerdict v : {AreaVerdict::Accepted, AreaVerdict::Zero, AreaVerdict::Rejected})
        if (name == areaVerdictName(v)) return v;
    return std::nullopt;
}

std::optional<EndKind> endKindFromName(std::string_view name) {
    // Must list every enumerator, for the same reason as the verdicts above.
    for (EndKind k : {EndKind::Finished, EndKind::Left, EndKind::Interrupted, EndKind::Fault})
        if (name == endKindName(k)) return k;
    return std::nullopt;
}

std::string bodyJson(const EventBody& body) {
    return dump(bodyObject(body));
}

std::string toJson(const Event& event) {
    Json j = Json::object();
    j["road"] = event.road;
    j["seq"] = event.seq;
    j["time"] = isoTime(event.timeUs);
    j["type"] = typeName(event.body);
    const Json body = bodyObject(event.body);
    // The body's fields go beside the four common ones in one flat object, after them in order;
    // eventFromJson separates them again.
    for (auto it = body.begin(); it != body.end(); ++it) j[it.key()] = *it;
    return dump(j);
}

std::optional<EventBody> bodyFromJson(std::string_view type, std::string_view json, std::string* error) {
    // With exceptions turned off, a syntax error gives a discarded value. JSON that is valid but
    // not an object gets past this check and is refused by bodyOf.
    const Json j = Json::parse(json, nullptr, false);
    if (j.is_discarded()) {
        if (error) *error = "not JSON";
        return std::nullopt;
    }
    try {
        return bodyOf(type, j);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

std::optional<Event> eventFromJson(std::string_view json, std::string* error) {
    Json j = Json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        if (error) *error = "not a JSON object";
        return std::nullopt;
    }
    try {
        Event e;
        // `at` throws when the key is missing, so these four fields are required, unlike most of
        // the body's.
        e.road = j.at("road").get<std::string>();
        e.seq = j.at("seq").get<std::int64_t>();
        const auto time = timeFromIso(j.at("time").get<std::string>());
        if (!time) throw std::invalid_argument("the time is not an ISO 8601 time");
        e.timeUs = *time;
        const std::string type = j.at("type").get<std::string>();
        // Must come before bodyOf: a "given" body would otherwise take "road" for a design value
        // and refuse the event because it is not a number. `type` was copied out above and
        // outlives the erasure.
        for (const char* key : {"road", "seq", "time", "type"}) j.erase(key);
        e.body = bodyOf(type, j);
        if (e.road.empty() || e.seq < 1) throw std::invalid_argument("no road or sequence number");
        return e;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

std::string isoTime(std::int64_t timeUs) {
    std::int64_t secs = timeUs / 1'000'000;
    std::int64_t micros = timeUs % 1'000'000;
    // Division truncates towards zero, so a time before 1970 leaves a negative remainder. For -1
    // the pair 0 and -1 becomes -1 second and 999999 microseconds, that is
    // 1969-12-31T23:59:59.999999Z.
    if (micros < 0) micros += 1'000'000, secs -= 1;
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(micros));
    return buf;
}

// Accepts a date alone (midnight), or a date and time parted by T or a space, with an optional
// fraction and an optional Z. The time is taken as UTC with or without the Z; an offset such as
// +03:00 is refused.
std::optional<std::int64_t> timeFromIso(std::string_view text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // sscanf needs a terminating zero, which a string_view does not promise.
    const std::string str(text);
    int used = 0;
    std::int64_t micros = 0;
    // `%n` stores how many characters were read and is not counted in the result. Since `%2d` also
    // accepts one digit, the length check demands the full width: "2024-1-05" reads three numbers
    // but uses only 9 characters.
    if (std::sscanf(str.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10) return std::nullopt;
    std::size_t pos = 10;
    if (pos < str.size()) {
        if (str[pos] != 'T' && str[pos] != ' ') return std::nullopt;
        if (std::sscanf(str.c_str() + pos + 1, "%2d:%2d:%2d%n", &h, &mi, &s, &used) != 3 || used != 8)
            return std::nullopt;
        // The separator and the eight characters of hh:mm:ss.
        pos += 9;
        if (pos < str.size() && str[pos] == '.') {
            ++pos;
            int digits = 0;
            while (pos < str.size() && str[pos] >= '0' && str[pos] <= '9') {
                // Digits after the sixth are skipped without rounding.
                if (digits < 6) micros = micros * 10 + (str[pos] - '0'), ++digits;
                ++pos;
            }
            if (digits == 0) return std::nullopt;
            // Scales a short fraction to microseconds: ".5" gives 5 and after five more steps
            // 500000.
            for (; digits < 6; ++digits) micros *= 10;
        }
        if (pos < str.size() && str[pos] == 'Z') ++pos;
        if (pos != str.size()) return std::nullopt;
    }
    // A coarse check: the length of the month is left to the comparison after timegm. A second of
    // 60 is let through, and timegm carries it on, so 12:00:60 becomes 12:01:00.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || y < 1970) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Reads the fields as UTC, where mktime would use the local zone, and normalizes `tm` in
    // place. 31 February 2023 turns into 3 March, so the day no longer equals `d`.
    const std::time_t t = timegm(&tm);
    if (tm.tm_mday != d) return std::nullopt;  // 31 February and the like
    return static_cast<std::int64_t>(t) * 1'000'000 + micros;
}

// Trims the body in place. Below full detail a verification keeps its `passed`, while other kinds
// of event stay as they are. With the list emptied, bodyObject leaves out "values" but still
// writes "outside".
void keepOnly(Detail detail, EventBody& body) {
    if (detail == Detail::Full) return;
    if (auto* v = std::get_if<VerificationDone>(&body)) {
        v->outside.clear();
        v->values.clear();
    }
}

}  // namespace kelm::journal
