// The journal's workbook, written with libxlsxwriter. Every text goes in with
// worksheet_write_string, which stores it as a string: a text that begins with '=' stays a text.
#include "commands/journal_workbook.h"

#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <tuple>

#include "base/utf8_decoder.h"

namespace kelm::journal {
namespace {

// A text as a cell may hold it: valid UTF-8 without control characters, at most 32767 characters.
std::string cellText(const std::string& utf8) {
    std::string out;
    std::size_t count = 0;
    for (const Utf8Result& r : decodeUtf8(utf8)) {
        // The limit counts code points, so the cut never falls inside a UTF-8 sequence.
        if (++count > 32767) break;
        char32_t c = r.kind == Utf8Result::Character ? r.cp : U'\uFFFD';
        // The sheets are XML, which can't hold most control characters, surrogates, U+FFFE or
        // U+FFFF even when escaped. Tabs and line breaks are below 0x20 and are replaced as well,
        // so a cell stays on one line.
        if (c < 0x20 || c == 0x7f || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) c = U'\uFFFD';
        appendUtf8(out, c);
    }
    return out;
}

// A date cell carries no time zone, so local time is what goes in. struct tm counts years from
// 1900 and months from 0, hence the additions.
lxw_datetime localDate(std::int64_t us) {
    const std::time_t t = static_cast<std::time_t>(us / 1'000'000);
    std::tm tm{};
    localtime_r(&t, &tm);
    return lxw_datetime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        static_cast<double>(tm.tm_sec)};
}

// One sheet's writer: a cell after another, left to right.
class Row {
  public:
    Row(lxw_worksheet* sheet, lxw_row_t row, lxw_format* date) : sheet_(sheet), row_(row), date_(date) {}
    Row& text(const std::string& t) {
        // An empty text writes no cell, but the column moves on all the same; otherwise the values
        // after it would slide under the wrong headings. number() does likewise with a missing
        // value.
        if (!t.empty()) worksheet_write_string(sheet_, row_, col_, cellText(t).c_str(), nullptr);
        ++col_;
        return *this;
    }
    Row& number(std::optional<double> v) {
        if (v) worksheet_write_number(sheet_, row_, col_, *v, nullptr);
        ++col_;
        return *this;
    }
    Row& date(std::int64_t us) {
        lxw_datetime d = localDate(us);
        // A date is stored as a plain number of days; without the format in date_ the cell would
        // show that number.
        worksheet_write_datetime(sheet_, row_, col_, &d, date_);
        ++col_;
        return *this;
    }

  private:
    lxw_worksheet* sheet_;
    lxw_row_t row_;
    lxw_col_t col_ = 0;
    lxw_format* date_;
};

// A value as the journal stored it (a 32-bit float), as the double that prints the same.
std::optional<double> floatCell(std::optional<float> v) {
    if (!v) return std::nullopt;
    // Going through the shortest text keeps the digits short: 0.1f becomes 0.1, where a direct
    // conversion would show 0.10000000149 in the cell.
    return std::strtod(floatText(*v).c_str(), nullptr);
}

std::optional<double> foptOf(const RoadSummary& r) {
    if (r.search && r.search->found) return floatCell(r.search->Fopt);
    return std::nullopt;
}

void header(lxw_worksheet* sheet, lxw_format* bold, const std::vector<const char*>& names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(i), names[i], bold);
    // Keeps the first row, the headings, in view while the rest scrolls.
    worksheet_freeze_panes(sheet, 1, 0);
}

void roadsSheet(lxw_workbook* book, const std::vector<RoadSummary>& roads, lxw_format* bold, lxw_format* date) {
    lxw_worksheet* sheet = workbook_add_worksheet(book, "roads");
    // The calls on Row below must follow this order, one call for each name, since Row only counts
    // columns and knows nothing of headings.
    const std::vector<const char*> names = {
        "date", "group", "student", "variant", "verification", "area", "Fopt", "ended", "from", "tries",
        "attempts", "override", "wrong codes", "area entered", "Fzad", "tubes", "dF", "evaluations",
        "search limit", "end detail", "duration (s)", "front-end", "host", "user", "client", "road"};
    header(sheet, bold, names);
    // The date shows as 16 characters, so 17 leaves it a little room; a number or date too wide
    // for its column is shown as ####.
    worksheet_set_column(sheet, 0, 0, 17, nullptr);
    worksheet_set_column(sheet, 1, 2, 20, nullptr);
    worksheet_set_column(sheet, 4, 4, 14, nullptr);
    lxw_row_t n = 0;
    for (const RoadSummary& r : roads) {
        // Incremented before use: row 0 holds the headings, so the first road goes to row 1 and n
        // ends as the last row filled.
        Row row(sheet, ++n, date);
        const bool found = r.search && r.search->found;
        row.date(r.startUs).text(r.group).text(r.student);
        // A real task's variant goes in as a number, so that it sorts and filters as one; "demo"
        // and "-" can only be text.
        if (r.hasTask && !r.demonstration) {
            row.number(floatCell(r.variant));
        } else {
            row.text(variantText(r));
        }
        row.text(verificationText(r)).text(areaText(r));
        if (found) {
            row.number(foptOf(r));
        } else {
            row.text(r.search ? "limit" : "");
        }
        row.text(endText(r)).text(originText(r.origin));
        // Tries of 0 mean that no pass was counted, so the cell is left blank, while attempts of 0
        // are a fact and are written.
        row.number(r.tries ? std::optional<double>(r.tries) : std::nullopt).number(r.attempts);
        row.text(r.overrideUsed ? "yes" : "no").number(r.wrongCodes);
        row.number(r.area ? floatCell(r.area->entered) : std::nullopt);
        row.number(r.Fzad ? floatCell(*r.Fzad) : r.area ? floatCell(r.area->Fzad) : std::nullopt);
        row.number(found ? floatCell(r.search->tubes) : std::nullopt);
        row.number(found ? floatCell(r.search->dF) : std::nullopt);
        row.number(r.search ? std::optional<double>(double(r.search->evaluations)) : std::nullopt);
        row.text(r.search ? r.search->limit : "").text(r.end ? r.end->detail : "");
        // Integer division comes first, so 754.9 s is written as 754, as in the CSV.
        row.number(r.end ? std::optional<double>(double((r.lastUs - r.startUs) / 1'000'000)) : std::nullopt);
        row.text(r.origin.frontEnd).text(r.origin.host).text(r.origin.user).text(r.origin.client).text(r.road);
    }
    // Covers the headings and the rows down to n; with no roads, the headings alone.
    worksheet_autofilter(sheet, 0, 0, n, static_cast<lxw_col_t>(names.size() - 1));
}

// The rank of a road, smaller is better.
std::tuple<int, int, int, int, std::int64_t> rank(const RoadSummary& r) {
    const bool passed = r.passedAt > 0 || r.overrideUsed;
    const bool byTests = r.passedAt > 0;
    const bool found = r.search && r.search->found;
    // The tuple is compared from left to right: passed before not passed, then fewer tries, then a
    // pass by the tests, then a design found, then the later start, negated so that the newer is
    // smaller. A road let through by override alone has no tries and gets 1 << 20 instead, so a
    // pass after 3 tries ranks before it.
    return {passed ? 0 : 1, passed && r.tries > 0 ? r.tries : 1 << 20, byTests ? 0 : 1, found ? 0 : 1, -r.startUs};
}

void groupSheets(lxw_workbook* book, const std::vector<RoadSummary>& roads, lxw_format* bold, lxw_format* date) {
    struct Student {
        std::vector<const RoadSummary*> roads;
    };
    struct Group {
        std::string name;
        std::map<std::string, Student> students;
    };
    // The entries hold pointers into `roads`, which must stay unchanged until the sheets are
    // written. The map orders the sheets by folded group name, and the students within each sheet
    // likewise.
    std::map<std::string, Group> groups;
    for (const RoadSummary& r : roads) {
        if (r.demonstration || !r.hasTask) continue;
        Group& g = groups[foldCase(r.group)];
        if (g.name.empty()) g.name = r.group;
        g.students[foldCase(r.student)].roads.push_back(&r);
    }
    // The first sheet has this name already, so a group called "Roads" gets "Roads 2".
    std::vector<std::string> taken = {"roads"};
    for (const auto& [key, g] : groups) {
        const std::string name = sheetName(g.name, taken);
        taken.push_back(name);
        lxw_worksheet* sheet = workbook_add_worksheet(book, name.c_str());
        header(sheet, bold, {"student", "variant", "verification", "tries", "Fopt", "date", "roads"});
        worksheet_set_column(sheet, 0, 0, 24, nullptr);
        worksheet_set_column(sheet, 2, 2, 14, nullptr);
        worksheet_set_column(sheet, 5, 5, 17, nullptr);
        lxw_row_t n = 0;
        for (const auto& [skey, s] : g.students) {
            // Never null: a student's entry is made only together with its first road.
            const RoadSummary* best = bestRoad(s.roads);
            Row row(sheet, ++n, date);
            row.text(best->student).number(best->variant).text(verificationText(*best));
            row.number(best->tries ? std::optional<double>(best->tries) : std::nullopt).number(foptOf(*best));
            // The last column counts all the student's roads, of whatever variant, while the cells
            // before it describe the best one alone.
            row.date(best->startUs).number(double(s.roads.size()));
        }
        worksheet_autofilter(sheet, 0, 0, n, 6);
    }
}

}  // namespace

// Gives null for an empty list. The strict comparison keeps the earlier of two roads that rank the
// same.
const RoadSummary* bestRoad(const std::vector<const RoadSummary*>& roads) {
    const RoadSummary* best = nullptr;
    for (const RoadSummary* r : roads)
        if (best == nullptr || rank(*r) < rank(*best)) best = r;
    return best;
}

std::string sheetName(const std::string& group, const std::vector<std::string>& taken) {
    std::string base;
    std::size_t count = 0;
    // cellText has already put U+FFFD for malformed bytes, so each result here can be used by its
    // code point.
    for (const Utf8Result& r : decodeUtf8(cellText(group))) {
        // Excel allows 31 characters in a sheet's name; 28 leave room for a blank and a number of
        // two digits.
        if (count == 28) break;
        char32_t c = r.cp;
        // Excel refuses these characters in a sheet's name.
        if (std::u32string_view(U"[]:*?/\\").find(c) != std::u32string_view::npos) c = U'_';
        appendUtf8(base, c);
        ++count;
    }
    while (!base.empty() && (base.front() == '\'' || base.front() == ' ')) base.erase(0, 1);
    while (!base.empty() && (base.back() == '\'' || base.back() == ' ')) base.pop_back();
    // A group that is empty, or only blanks and apostrophes, has nothing left after the trimming
    // above, and a sheet can't go without a name.
    if (base.empty()) base = "-";
    const auto free = [&](const std::string& n) {
        // Excel takes names that differ only in case as the same, so both sides are folded before
        // they are compared.
        return std::none_of(taken.begin(), taken.end(), [&](const std::string& t) { return foldCase(t) == foldCase(n); });
    };
    std::string name = base;
    // Groups "A/1" and "A:1" are different keys but both turn into "A_1"; the second becomes "A_1
    // 2". The caller must add each result to `taken` for this to work.
    for (int i = 2; !free(name); ++i) name = base + " " + std::to_string(i);
    return name;
}

std::optional<std::string> writeJournalWorkbook(const std::vector<RoadSummary>& roads, const std::string& path) {
    lxw_workbook_options options{};
    // The cells are held in memory until the workbook is closed, rather than each row being
    // flushed as the next one begins.
    options.constant_memory = LXW_FALSE;
    options.tmpdir = nullptr;
    lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
    if (book == nullptr) return "cannot make a workbook";
    lxw_format* bold = workbook_add_format(book);
    format_set_bold(bold);
    lxw_format* date = workbook_add_format(book);
    format_set_num_format(date, "yyyy-mm-dd hh:mm");
    // Sheets appear in the order they are added, so the list of all roads comes first.
    roadsSheet(book, roads, bold, date);
    groupSheets(book, roads, bold, date);
    // The file is written only at this point, so a bad path or a full disk shows up here. The call
    // also frees the workbook with its sheets and formats; none of them may be used after it.
    const lxw_error err = workbook_close(book);
    if (err != LXW_NO_ERROR) return "cannot write " + path + ": " + lxw_strerror(err);
    return std::nullopt;
}

// The workbook is written to a path, so the bytes take a detour through a temporary folder. Either
// the bytes are returned, or nothing and `error` says why.
std::optional<std::string> journalWorkbookBytes(const std::vector<RoadSummary>& roads, std::string& error) {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char dir[] = "/tmp/kelm-workbook-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
        return std::nullopt;
    }
    const std::string path = std::string(dir) + "/journal.xlsx";
    std::optional<std::string> bytes;
    if (const auto err = writeJournalWorkbook(roads, path)) {
        error = *err;
    } else if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        std::string data;
        char buf[65536];
        ssize_t n;
        // A read broken off by a signal is tried again; 0 ends the file, and any other failure
        // leaves the loop with n below 0, which is tested next.
        while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) data.append(buf, static_cast<std::size_t>(n));
        if (n < 0) {
            // errno is read before close, which could change it.
            error = std::string("cannot read the workbook: ") + std::strerror(errno);
        } else {
            bytes = std::move(data);
        }
        ::close(fd);
    } else {
        error = std::string("cannot read the workbook: ") + std::strerror(errno);
    }
    ::unlink(path.c_str());
    ::rmdir(dir);
    // Each path after mkdtemp comes through here, failures too, so the folder is removed in any
    // case; the file goes first, since rmdir takes only an empty folder.
    return bytes;
}

}  // namespace kelm::journal
