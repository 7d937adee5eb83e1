// The instructor's view of the journal: each road folded from its events into one line's worth of
// facts, the filters of `kelm journal list`, the columns of the list and of the CSV export, and the
// summary per group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "journal/event.h"
#include "journal/store.h"

namespace kelm::journal {

struct RoadSummary {
    std::string road;
    std::int64_t startUs = 0;  // the first event's time
    std::int64_t lastUs = 0;   // the last event's time
    std::size_t events = 0;
    Origin origin;
    bool demonstration = false;
    bool hasTask = false;
    std::string student, group;
    float variant = 0;  // as the dialog showed and used it (213, 101.5)
    int attempts = 0;   // verifications in this road
    int passedAt = 0;   // the attempt (1, 2, …) of this road that passed the tests; 0 when none did
    int tries = 0;      // the student's attempts at this variant up to the pass, over all earlier roads too
    bool overrideUsed = false;
    std::string overrideBy;  // the instructor who let the student through from the server's room
    int wrongCodes = 0;
    std::optional<float> Fzad;
    std::optional<AreaChecked> area;
    std::optional<SearchDone> search;
    std::optional<RoadEnded> end;  // none: cut off (a crash, kill -9) after its last event
    std::vector<std::vector<std::string>> outside;  // of each refused form, its fields outside tolerance
    int drops = 0;                                  // the connection lost (and the session waiting)
    int reconnections = 0;                          // a viewer back with the session's token
    // Who wrote the road, as a PostgreSQL journal's database says (empty in a file): the writer's
    // role and its group ("server", "lab", "other", "unknown").
    std::string writer, writerGroup;
    bool pending = false;  // more of its events wait in the spool for the journal
};

// Reads every road of the store, each folded into its summary, newest first; the tries of each
// road are counted over the whole journal.
std::vector<RoadSummary> readRoads(Store& store);

// Folds one road's events (in sequence order).
RoadSummary foldRoad(const std::vector<Event>& events);
// Counts each passed road's tries over the roads of the same student (name and group as typed,
// letters of either case alike) and variant before it.
void countTries(std::vector<RoadSummary>& roads);

struct RoadFilter {
    std::optional<std::string> group;    // the group as typed, letters of either case alike
    std::optional<std::string> student;  // a part of the name, letters of either case alike
    std::optional<float> variant;  // as typed: 213, 101.5
    std::optional<std::int64_t> sinceUs, untilUs;  // the road's start, from inclusive, until exclusive
    // Only the roads that a server wrote: of a PostgreSQL journal, those of the servers' writers, not
    // those written before the database recorded its writers (a file's roads are its writer's, all).
    bool graded = false;
    bool matches(const RoadSummary& r) const;
};

// A text folded for comparison: UTF-8 with Latin and Cyrillic capitals made small, ё as е, blanks
// at both ends taken away.
std::string foldCase(const std::string& utf8);

// The words of the columns.
std::string verificationText(const RoadSummary& r);  // "first try", "after 3 tries", "override", "failed", "-"
std::string areaText(const RoadSummary& r);          // "accepted", "rejected", "zero", "-"
std::string foptText(const RoadSummary& r);          // the area, "limit", "-"
std::string endText(const RoadSummary& r);           // "finished", "left", "interrupted", "fault", "cut off"
std::string originText(const Origin& o);             // "terminal ivanov@lab-07", "web 10.1.2.3 (ivanov)"
std::string writerText(const RoadSummary& r);        // "srv (server)", "lab-pc (lab)", "" in a file
std::string variantText(const RoadSummary& r);       // "213", "101.5", "demo", "-"
std::string outsideText(const RoadSummary& r);       // "g1 t2Mean; rho1": each refused form's fields
// A 32-bit value in its shortest form that reads back the same.
std::string floatText(float v);
// Local date and time, "2026-12-24 13:18".
std::string localTimeText(std::int64_t us);
// A local date or date and time ("2026-12-24", "2026-12-24 13:00", ISO 8601 with a 'Z' for UTC) as
// microseconds; `endOfDay` takes a date alone as the end of that day.
std::optional<std::int64_t> parseDate(const std::string& text, bool endOfDay);

// The list in a terminal of `width` characters (0: no limit), one line per road, with a header.
std::string listText(const std::vector<RoadSummary>& roads, std::size_t width);
// Every event of one road, one a line.
std::string showText(const std::vector<Event>& events);
// RFC 4180: a header row, then one row per road; CRLF line ends, UTF-8. A spreadsheet's form (a
// Russian one takes ';' between fields and decimal commas, and UTF-8 after a byte order mark) by
// the fields of `form`.
struct CsvForm {
    char separator = ',';
    bool decimalComma = false;
    bool byteOrderMark = false;
};
std::string csvText(const std::vector<RoadSummary>& roads, CsvForm form = {});

struct GroupSummary {
    std::string group;
    std::size_t students = 0, roads = 0, firstTry = 0, overrides = 0;
    std::optional<double> medianSeconds;  // of the roads that ended
};
// Per group, in the order of the groups' names; the demonstration roads belong to no group.
std::vector<GroupSummary> summarize(const std::vector<RoadSummary>& roads);
std::string summaryText(const std::vector<GroupSummary>& groups, std::size_t demonstrations);
std::string durationText(double seconds);  // "12 min 5 s"

// Width of a UTF-8 text in characters; the text cut to `width` characters, with "…" when it was cut.
std::size_t textWidth(const std::string& utf8);
std::string fitText(const std::string& utf8, std::size_t width);

}  // namespace kelm::journal
