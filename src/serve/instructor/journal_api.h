// The journal as the instructor's room serves it: JSON of the roads with the filters of `kelm
// journal list`, the summary per group with the fields students get wrong most, and journal.csv in
// a form a spreadsheet opens as it is. Pure functions of what was read, for the room and its tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "journal/store.h"
#include "commands/journal_report.h"

namespace kelm::serve::instructor {

// The roads of a journal and, per group, how often each form cell was outside its tolerance.
struct JournalView {
    std::vector<journal::RoadSummary> roads;
    std::map<std::string, std::map<std::string, int>> wrongFields;  // group as typed (first seen) → cell → count
};
JournalView readJournalView(journal::Store& store);

// The filter of a query's fields (group, student, variant, since, until); nothing (and why in
// `error`) when one is wrong.
std::optional<journal::RoadFilter> filterOfQuery(const std::map<std::string, std::string>& query, std::string& error);

// {"roads":[{road, start, student, group, variant, verification, area, Fopt, ended, from, tries,
// attempts, override, letThroughBy}, …]}
std::string roadsJson(const std::vector<journal::RoadSummary>& roads);
// {"groups":[{group, students, roads, firstTry, overrides, medianSeconds, wrongFields:[{field,
// count}, … most first]}, …], "wrongFields":[… over every group]}
std::string summaryJson(const JournalView& view);
// The roads as CSV for a spreadsheet: a UTF-8 byte order mark, ';' between fields, decimal commas,
// CRLF; the columns of `kelm journal export --csv`.
std::string spreadsheetCsv(const std::vector<journal::RoadSummary>& roads);

}  // namespace kelm::serve::instructor
