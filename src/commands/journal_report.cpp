// The instructor's view of the journal: roads folded from their events, their columns and the
// summary per group.
#include "commands/journal_report.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include "base/utf8_decoder.h"

namespace kelm::journal {
namespace {

// Turns the journal's events into text for a terminal or a spreadsheet. readRoads cuts the store's
// stream into runs of one road, foldRoad reduces a run to a RoadSummary, and countTries then
// numbers the tries across roads. The column functions word single facts of a summary; listText
// and csvText build their rows from them, while summarize and summaryText reduce the summaries to
// figures per group. showText alone works on the raw events of one road. The verification column
// and the first-try figures depend on countTries having run first.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// The deduction guide lets foldRoad write Overloaded{...} with bare lambdas, whose types have no
// name to spell out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Decodes UTF-8 into code points; what is not well-formed stands as U+FFFD.
std::u32string decode(const std::string& s) {
    Utf8Decoder decoder;
    std::vector<Utf8Result> results;
    // Bytes go in as unsigned char, since a plain char may be signed and turn the bytes of
    // Cyrillic letters negative.
    for (unsigned char c : s) decoder.feed(c, results);
    // The flush ends the input, so a sequence cut off at the end of the text is settled too.
    decoder.flush(results);
    std::u32string out;
    out.reserve(results.size());
    for (const Utf8Result& r : results) out.push_back(r.kind == Utf8Result::Character ? r.cp : U'\uFFFD');
    return out;
}

// Cuts or fills to exactly `width` characters. Widths count code points, not bytes: a Cyrillic
// letter takes two bytes of UTF-8 but one column, so padding by size() would leave the columns
// ragged.
std::string pad(const std::string& s, std::size_t width, bool right = false) {
    const std::string cut = fitText(s, width);
    const std::size_t w = textWidth(cut);
    const std::string fill(width > w ? width - w : 0, ' ');
    return right ? fill + cut : cut + fill;
}

std::string fixed2(float v) {
    // The longest float has 39 digits before the point; with a sign, ".00" and the final zero that
    // makes 44 bytes, so 48 hold any value.
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.2f", double(v));
    return buf;
}

// A spreadsheet takes a cell that begins with one of these as a formula: typed texts get a leading
// apostrophe, so that a name can never run as one.
std::string safeCell(std::string s) {
    // The test for empty comes first because s[0] is read next. Only the first character counts:
    // "=1+1" becomes "'=1+1", while "a=1" stays as it is.
    if (!s.empty() && std::string_view("=+-@\t\r").find(s[0]) != std::string_view::npos) s.insert(0, "'");
    return s;
}

void csvField(std::string& out, const std::string& s, char separator) {
    // Quotes go only round a field that needs them. The separator is the one in use, so "101,5"
    // stays bare between semicolons but is quoted between commas.
    if (s.find_first_of(std::string{separator, '"', '\r', '\n'}) == std::string::npos) {
        out += s;
        return;
    }
    out += '"';
    for (char c : s) {
        // A quote inside a quoted field is doubled: a"b is written as "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

std::size_t textWidth(const std::string& utf8) {
    return decode(utf8).size();
}

std::string fitText(const std::string& utf8, std::size_t width) {
    const std::u32string cps = decode(utf8);
    // A text that fits comes back byte for byte, with any malformed bytes still in it; only a cut
    // text is built again from its code points.
    if (cps.size() <= width) return utf8;
    std::string out;
    // One place is kept for the ellipsis: "Ivanov" at width 4 gives "Iva…". Writing i + 1 < width
    // rather than i < width - 1 keeps width 0 from wrapping round; it gives an empty text.
    for (std::size_t i = 0; i + 1 < width; ++i) appendUtf8(out, cps[i]);
    if (width > 0) out += "…";
    return out;
}

std::string foldCase(const std::string& utf8) {
    std::u32string cps = decode(utf8);
    // Only spaces and tabs at the ends count as blanks; blanks inside the text stay, so "A 1" and
    // "A1" remain different keys.
    const auto blank = [](char32_t c) { return c == ' ' || c == '\t'; };
    while (!cps.empty() && blank(cps.back())) cps.pop_back();
    std::size_t first = 0;
    while (first < cps.size() && blank(cps[first])) ++first;
    std::string out;
    for (std::size_t i = first; i < cps.size(); ++i) {
        char32_t c = cps[i];
        // In both alphabets the small letter lies 32 above its capital: U+0041 to U+0061, U+0410
        // to U+0430. Ё lies outside the range А to Я, so it has a branch of its own. Letters of
        // other alphabets pass unchanged.
        if (c >= U'A' && c <= U'Z') c += 32;
        else if (c >= U'А' && c <= U'Я') c += 32;
        else if (c == U'Ё' || c == U'ё') c = U'е';
        appendUtf8(out, c);
    }
    return out;
}

// The events must be those of one road in sequence order, because the start, the end and the
// number of the passing attempt are taken from their positions. Without events the summary keeps
// its defaults. The fields tries, writer, writerGroup and pending are not set here.
RoadSummary foldRoad(const std::vector<Event>& events) {
    RoadSummary r;
    if (events.empty()) return r;
    r.road = events.front().road;
    r.startUs = events.front().timeUs;
    r.lastUs = events.back().timeUs;
    r.events = events.size();
    for (const Event& e : events) {
        // std::visit needs a handler for each kind of body, so a new kind of event stops the build
        // here until it is given one.
        std::visit(Overloaded{
                       [&](const RoadStarted& b) {
                           r.origin = b.origin;
                           r.demonstration = b.demonstration;
                       },
                       [&](const TaskChosen& b) {
                           r.hasTask = true;
                           // The start of the road set this flag as well; the task, coming later,
                           // has the last word.
                           r.demonstration = b.demonstration;
                           r.student = b.student;
                           r.group = b.group;
                           r.variant = b.variant;
                       },
                       [&](const VerificationDone& b) {
                           ++r.attempts;
                           // The attempt is counted before this test, so numbers start at 1 and 0
                           // can mean "none". Two refusals and a pass give passedAt 3, and a
                           // second pass later on leaves it at 3.
                           if (b.passed && r.passedAt == 0) r.passedAt = r.attempts;
                           if (!b.outside.empty()) r.outside.push_back(b.outside);
                       },
                       [&](const OverrideDone& b) {
                           // Once used, the override stays used; a later event with `used` false
                           // doesn't take it back. The name is that of the last used override that
                           // gave one, and the wrong codes add up over all the events.
                           r.overrideUsed = r.overrideUsed || b.used;
                           if (b.used && !b.by.empty()) r.overrideBy = b.by;
                           r.wrongCodes += b.wrongCodes;
                       },
                       [&](const GivenDesignDone& b) {
                           // An event without Fzad leaves the value already found.
                           if (const auto f = b.value("Fzad")) r.Fzad = *f;
                       },
                       [&](const AreaChecked& b) { r.area = b; },
                       [&](const SearchDone& b) { r.search = b; },
                       [&](const RoadEnded& b) { r.end = b; },
                       [&](const ConnectionChanged& b) { ++(b.lost ? r.drops : r.reconnections); },
                   },
                   e.body);
    }
    return r;
}

// Fills `tries` across the whole list, so it must see all the roads before any filter takes some
// away; otherwise a second road could pass for a first try.
void countTries(std::vector<RoadSummary>& roads) {
    // The pointers let the roads be walked by time while the caller's vector keeps its order. They
    // hold only as long as that vector isn't resized.
    std::vector<RoadSummary*> order;
    for (auto& r : roads)
        if (!r.demonstration && r.hasTask) order.push_back(&r);
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->startUs < b->startUs; });
    std::map<std::tuple<std::string, std::string, float>, int> before;  // attempts in earlier roads
    for (RoadSummary* r : order) {
        // A key not met before starts at 0. Names and groups are folded, so "IVANOV" and "ivanov "
        // are one student; the variant must be equal as a float.
        int& earlier = before[{foldCase(r->student), foldCase(r->group), r->variant}];
        // With two failed attempts in an earlier road and a pass on the first attempt of this one,
        // tries is 2 + 1 = 3. A road without a pass gets 0, but its attempts still count for the
        // later ones.
        r->tries = r->passedAt > 0 ? earlier + r->passedAt : 0;
        earlier += r->attempts;
    }
}

std::vector<RoadSummary> readRoads(Store& store) {
    std::vector<RoadSummary> roads;
    std::vector<Event> current;
    std::string writer, writerGroup;
    // Closes the road being gathered. The writer is added here because foldRoad sees only events,
    // which don't carry it.
    const auto fold = [&] {
        roads.push_back(foldRoad(current));
        roads.back().writer = writer;
        roads.back().writerGroup = writerGroup;
        current.clear();
    };
    // The events of one road must come one after another: a change of road or writer closes the
    // current one, and events that came back to it later would make a second summary.
    store.readStored([&](const StoredEvent& e) {
        // A road is its id and its writer: one writer's events never complete another's.
        if (!current.empty() && (current.front().road != e.road || writer != e.writer)) fold();
        // The writer is noted with the first event kept. If that first event can't be read,
        // `current` stays empty and the next event sets the writer anew.
        if (current.empty()) {
            writer.assign(e.writer);
            writerGroup.assign(e.writerGroup);
        }
        // Of the given design a road's line needs Fzad alone: the rest of its many values is not read.
        std::optional<EventBody> body;
        // This branch always yields a body, so a given design without Fzad is kept as an event and
        // not counted as unreadable.
        if (e.type == "given") {
            GivenDesignDone given;
            if (const auto fzad = numberField(e.data, "Fzad")) given.values.emplace_back("Fzad", static_cast<float>(*fzad));
            body = std::move(given);
        } else {
            body = bodyFromJson(e.type, e.data);
        }
        // An unreadable event is left out and the reading goes on, so one bad event doesn't cost
        // the road its other events. A road with no readable event gives no summary.
        if (!body) {
            store.skipUnreadable();
            return true;
        }
        current.push_back(Event{e.road, e.seq, e.timeUs, std::move(*body)});
        return true;
    });
    // No later event follows to close the last road, so it is closed here.
    if (!current.empty()) fold();
    countTries(roads);
    // Newest first; roads that started at the same microsecond keep the order of the store.
    std::stable_sort(roads.begin(), roads.end(), [](const auto& a, const auto& b) { return a.startUs > b.startUs; });
    return roads;
}

// Each condition that is set must hold; one left unset lets every road through.
bool RoadFilter::matches(const RoadSummary& r) const {
    if (group && foldCase(r.group) != foldCase(*group)) return false;
    // A part of the name is enough, and an empty text is part of any name, so it filters nothing.
    if (student && foldCase(r.student).find(foldCase(*student)) == std::string::npos) return false;
    if (variant && r.variant != *variant) return false;
    if (sinceUs && r.startUs < *sinceUs) return false;
    // The end is exclusive, which fits parseDate with endOfDay: it gives the next midnight, so the
    // whole last day is let in.
    if (untilUs && r.startUs >= *untilUs) return false;
    // A road without a writer group comes from a journal that names no writers, and passes.
    if (graded && !r.writerGroup.empty() && r.writerGroup != "server") return false;
    return true;
}

std::string writerText(const RoadSummary& r) {
    if (r.writer.empty() && r.writerGroup.empty()) return {};
    // A known group without a role reads "? (lab)".
    return (r.writer.empty() ? "?" : r.writer) + " (" + r.writerGroup + ")";
}

// The order of the tests matters: a road passed by the tests is worded by its tries even if an
// override was used as well. Before countTries has run, tries is 0 and a passed road would read
// "failed".
std::string verificationText(const RoadSummary& r) {
    if (r.tries == 1) return "first try";
    if (r.tries > 1) return "after " + std::to_string(r.tries) + " tries";
    if (r.overrideUsed) return "override";
    if (r.attempts > 0) return "failed";
    return "-";
}

std::string areaText(const RoadSummary& r) {
    return r.area ? areaVerdictName(r.area->verdict) : "-";
}

std::string foptText(const RoadSummary& r) {
    if (!r.search) return "-";
    // A search that ended without a design found shows "limit", which sets it apart from "-", no
    // search at all.
    return r.search->found ? fixed2(r.search->Fopt) : "limit";
}

std::string endText(const RoadSummary& r) {
    // An end that was recorded wins over `pending`; "cut off" is said only when nothing more is
    // known to be waiting.
    return r.end ? endKindName(r.end->how) : r.pending ? "pending" : "cut off";
}

std::string originText(const Origin& o) {
    // An origin with a client is named by its address and the signed-in name, if any; otherwise by
    // user and host.
    if (!o.client.empty()) return o.frontEnd + " " + o.client + (o.signedIn.empty() ? "" : " (" + o.signedIn + ")");
    return o.frontEnd + " " + o.user + "@" + o.host;
}

std::string variantText(const RoadSummary& r) {
    // The demonstration is tested first, since such a road may have a task and a variant too.
    if (r.demonstration) return "demo";
    return r.hasTask ? floatText(r.variant) : "-";
}

std::string outsideText(const RoadSummary& r) {
    std::string out;
    for (const auto& form : r.outside) {
        if (!out.empty()) out += "; ";
        for (std::size_t i = 0; i < form.size(); ++i) out += (i ? " " : "") + form[i];
    }
    return out;
}

std::string floatText(float v) {
    char buf[32];
    // to_chars picks the fewest digits that read back as the same float, 101.5 and not 101.500000,
    // and takes no notice of the locale. It writes no final zero, so the string is built up to
    // res.ptr.
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

namespace {

std::string localTime(std::int64_t us, const char* format) {
    const std::time_t t = static_cast<std::time_t>(us / 1'000'000);
    std::tm tm{};
    // The reentrant form fills a tm of our own instead of the buffer that localtime shares.
    localtime_r(&t, &tm);
    char buf[48];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

}  // namespace

std::string localTimeText(std::int64_t us) {
    return localTime(us, "%Y-%m-%d %H:%M");
}

std::optional<std::int64_t> parseDate(const std::string& text, bool endOfDay) {
    // A text ending in Z is UTC and goes to timeFromIso; the forms below are read as local time,
    // and endOfDay has no effect on a Z text.
    if (!text.empty() && text.back() == 'Z') return timeFromIso(text);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    bool dateOnly = false;
    // %n stores how many characters were read, without counting as a field. Comparing it with the
    // length refuses a tail: "2026-12-24x" gives three fields, but 10 of 11 characters. The
    // separator in the longer forms is matched by %*1[ T], which isn't counted either, hence 5 and
    // 6 fields.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3 && used == static_cast<int>(text.size())) {
        dateOnly = true;
    } else if ((std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[ T]%2d:%2d%n", &y, &mo, &d, &h, &mi, &used) == 5 &&
                used == static_cast<int>(text.size())) ||
               (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[ T]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) == 6 &&
                used == static_cast<int>(text.size()))) {
    } else {
        return std::nullopt;
    }
    // Checked before mktime, which would carry month 13 into the next year instead of refusing it.
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    // The end of a day is the midnight after it. For 31 December the day becomes 32, and mktime
    // carries it to 1 January. A text with a time keeps its own day.
    tm.tm_mday = d + (dateOnly && endOfDay ? 1 : 0);
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Minus one lets mktime find out whether summer time holds on that date; 0 would shift summer
    // times by an hour where clocks change.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(t) * 1'000'000;
}

std::string listText(const std::vector<RoadSummary>& roads, std::size_t width) {
    constexpr int kColumns = 10;
    using Row = std::array<std::string, kColumns>;
    std::vector<Row> rows;
    // The header is a row like the others, so its words count in the widths. Its order is the one
    // that the column numbers below refer to.
    rows.push_back({"road", "date", "group", "student", "var", "verification", "area", "Fopt", "ended", "from"});
    for (const auto& r : roads)
        rows.push_back({r.road.substr(0, 8), localTimeText(r.startUs), r.group, r.student, variantText(r),
                        verificationText(r), areaText(r), foptText(r), endText(r),
                        originText(r.origin) + (r.writer.empty() && r.writerGroup.empty() ? "" : ", by " + writerText(r))});
    // Natural widths, then what the terminal leaves: the time of day goes first, then the origin, the
    // names and the groups are cut, each to no less than its minimum.
    std::array<std::size_t, kColumns> w{};
    for (const Row& row : rows)
        for (int i = 0; i < kColumns; ++i) w[i] = std::max(w[i], textWidth(row[i]));
    const auto total = [&] {
        // Starts at 9, the single blanks between ten columns.
        std::size_t t = kColumns - 1;
        for (std::size_t x : w) t += x;
        return t;
    };
    bool dateOnly = false;
    // Dropping the time takes the date from 16 characters to 10 and saves 6 before any name is
    // cut.
    if (width > 0 && total() > width && w[1] > 10) {
        w[1] = 10;
        dateOnly = true;
    }
    const std::array<std::size_t, kColumns> minimum = {8, 10, 5, 7, 3, 12, 4, 4, 5, 4};
    // Columns 9, 3 and 2 are origin, student and group. If 94 characters must fit into 80 and the
    // origin has 30, it gives up the 14 and keeps 16, and the loop stops before the names.
    for (int col : {9, 3, 2}) {
        if (width == 0 || total() <= width) break;
        const std::size_t over = total() - width;
        // A column already below its minimum gives nothing; the test also keeps the unsigned
        // subtraction from wrapping.
        const std::size_t can = w[col] > minimum[col] ? w[col] - minimum[col] : 0;
        w[col] -= std::min(over, can);
    }
    const bool right[kColumns] = {false, false, false, false, true, false, false, true, false, false};
    std::string out;
    for (Row& row : rows) {
        // Cut here by hand, since pad would put an ellipsis in place of the last digit of the day.
        // The header "date" is shorter and stays whole.
        if (dateOnly) row[1] = row[1].substr(0, 10);
        std::string line;
        for (int i = 0; i < kColumns; ++i) line += (i ? " " : "") + pad(row[i], w[i], right[i]);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        // The minimum widths may still be too much for a narrow terminal, so the line itself is
        // cut last. Its trailing blanks are gone by then and can't cause an ellipsis.
        if (width > 0) line = fitText(line, width);
        out += line + "\n";
    }
    return out;
}

std::string showText(const std::vector<Event>& events) {
    if (events.empty()) return {};
    std::string out = "road " + events.front().road + "\n";
    for (const Event& e : events) {
        char seq[32];
        std::snprintf(seq, sizeof seq, "%3lld ", static_cast<long long>(e.seq));
        const auto* form = std::get_if<VerificationDone>(&e.body);
        // A verification without values has no table to show, so it is printed on one line like
        // the other events.
        if (!form || form->values.empty()) {
            out += seq + localTime(e.timeUs, "%Y-%m-%d %H:%M:%S") + "  " + typeName(e.body) + "  " +
                   bodyJson(e.body) + "\n";
            continue;
        }
        // A submitted form: its verdict, then one line per tested value, the ones outside marked.
        VerificationDone verdict = *form;
        // Cleared in the copy only: the JSON then shows the verdict, and the table below reads the
        // values from `form`.
        verdict.values.clear();
        out += seq + localTime(e.timeUs, "%Y-%m-%d %H:%M:%S") + "  " + typeName(e.body) + "  " + bodyJson(verdict) +
               "\n";
        // Five is the width of the heading "typed"; longer entries widen the column.
        std::size_t typedWidth = 5;
        for (const FormValue& v : form->values) typedWidth = std::max(typedWidth, textWidth(v.typed));
        out += "      " + pad("value", 17) + " " + pad("typed", typedWidth) + " " + pad("read", 14) + " reference\n";
        for (const FormValue& v : form->values) {
            const bool off = std::find(form->outside.begin(), form->outside.end(), v.name) != form->outside.end();
            // Both prefixes are six characters wide, so the mark doesn't shift the columns.
            out += std::string(off ? "    ! " : "      ") + pad(v.name, 17) + " " + pad(v.typed, typedWidth) + " " +
                   pad(floatText(v.read), 14) + " " + floatText(v.reference) + "\n";
        }
    }
    return out;
}

std::string csvText(const std::vector<RoadSummary>& roads, CsvForm form) {
    // Names and the fields of each row are matched by position alone: a column added here needs
    // its value at the same place in the row below.
    static const char* const kHeader[] = {
        "date", "group", "student", "variant", "verification", "area", "Fopt", "ended", "from",
        "road", "started (UTC)", "demonstration", "tries", "attempts", "override", "let through by", "wrong codes",
        "area entered", "Fzad", "tubes", "dF", "evaluations", "search limit", "end detail", "duration (s)",
        "front-end", "host", "user", "client", "version", "writer", "writer group", "signed in", "outside tolerance", "reconnections"};
    std::string out = form.byteOrderMark ? "\xEF\xBB\xBF" : "";
    const auto row = [&](const std::vector<std::string>& fields) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i) out += form.separator;
            csvField(out, fields[i], form.separator);
        }
        out += "\r\n";
    };
    // Hides the function of the same name for the calls below; the qualified call inside reaches
    // the outer one, where an unqualified name would mean this lambda.
    const auto floatText = [&](float v) {
        std::string t = journal::floatText(v);
        if (form.decimalComma) std::replace(t.begin(), t.end(), '.', ',');
        return t;
    };
    row(std::vector<std::string>(std::begin(kHeader), std::end(kHeader)));
    for (const auto& r : roads) {
        const bool found = r.search && r.search->found;
        // What isn't known is left empty rather than 0: tries without a pass, or the duration of a
        // road with no recorded end. Fzad comes from the given design or, failing that, from the
        // area check. The duration is in whole seconds, the fraction dropped.
        row({localTimeText(r.startUs), safeCell(r.group), safeCell(r.student), variantText(r), verificationText(r),
             areaText(r), found ? floatText(r.search->Fopt) : r.search ? "limit" : "", endText(r),
             safeCell(originText(r.origin)), r.road, isoTime(r.startUs), r.demonstration ? "yes" : "no",
             r.tries ? std::to_string(r.tries) : "", std::to_string(r.attempts), r.overrideUsed ? "yes" : "no", safeCell(r.overrideBy),
             std::to_string(r.wrongCodes), r.area ? floatText(r.area->entered) : "",
             r.Fzad ? floatText(*r.Fzad) : r.area ? floatText(r.area->Fzad) : "",
             found ? floatText(r.search->tubes) : "", found ? floatText(r.search->dF) : "",
             r.search ? std::to_string(r.search->evaluations) : "", r.search ? r.search->limit : "",
             r.end ? safeCell(r.end->detail) : "",
             r.end ? std::to_string((r.lastUs - r.startUs) / 1'000'000) : "", safeCell(r.origin.frontEnd),
             safeCell(r.origin.host), safeCell(r.origin.user), safeCell(r.origin.client), safeCell(r.origin.version),
             safeCell(r.writer), r.writerGroup, safeCell(r.origin.signedIn), outsideText(r),
             std::to_string(r.reconnections)});
    }
    return out;
}

std::vector<GroupSummary> summarize(const std::vector<RoadSummary>& roads) {
    struct Acc {
        std::string group;
        std::set<std::string> students;
        std::size_t roads = 0, firstTry = 0, overrides = 0;
        std::vector<double> durations;
    };
    std::map<std::string, Acc> groups;
    for (const auto& r : roads) {
        // The same roads that countTries counts, so the first tries and the number of roads refer
        // to one set.
        if (r.demonstration || !r.hasTask) continue;
        Acc& a = groups[foldCase(r.group)];
        // Spellings that fold alike share an entry; the first one met that isn't empty is shown.
        if (a.group.empty()) a.group = r.group;
        a.students.insert(foldCase(r.student));
        ++a.roads;
        a.firstTry += r.tries == 1;
        a.overrides += r.overrideUsed;
        // Only a recorded end gives a duration; the last event of a road cut off says nothing of
        // when the work was over.
        if (r.end) a.durations.push_back(double(r.lastUs - r.startUs) / 1e6);
    }
    std::vector<GroupSummary> out;
    for (auto& [key, a] : groups) {
        GroupSummary g{a.group, a.students.size(), a.roads, a.firstTry, a.overrides, std::nullopt};
        if (!a.durations.empty()) {
            std::sort(a.durations.begin(), a.durations.end());
            const std::size_t n = a.durations.size();
            // The middle of the sorted durations, or the mean of the middle two: 300, 420, 600 and
            // 900 s give 510 s.
            g.medianSeconds = n % 2 ? a.durations[n / 2] : (a.durations[n / 2 - 1] + a.durations[n / 2]) / 2;
        }
        out.push_back(std::move(g));
    }
    return out;
}

std::string durationText(double seconds) {
    // Rounded before the unit is chosen, so 59.6 gives "1 min 0 s" and never "60 s". From an hour
    // on the seconds are dropped: 3725 gives "1 h 2 min".
    const long s = std::lround(seconds);
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
}

std::string summaryText(const std::vector<GroupSummary>& groups, std::size_t demonstrations) {
    std::size_t gw = 5;
    for (const auto& g : groups) gw = std::max(gw, textWidth(g.group));
    std::string out = pad("group", gw) + "  students  roads  first try  overrides  median time\n";
    for (const auto& g : groups) {
        char nums[96];
        // The field widths 8, 5, 9 and 9 are the lengths of the headings above them, and must
        // change with them.
        std::snprintf(nums, sizeof nums, "  %8zu  %5zu  %9zu  %9zu  ", g.students, g.roads, g.firstTry, g.overrides);
        out += pad(g.group.empty() ? "(none)" : g.group, gw) + nums +
               (g.medianSeconds ? durationText(*g.medianSeconds) : "-") + "\n";
    }
    // The demonstrations are counted by the caller, since summarize leaves them out.
    if (demonstrations) out += "and " + std::to_string(demonstrations) + " demonstration road(s)\n";
    return out;
}

}  // namespace kelm::journal
