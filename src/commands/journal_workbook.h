// The journal as a workbook (.xlsx, through libxlsxwriter): a sheet of the roads, one row each under a
// frozen header row with filters, numbers as numbers, dates as dates; then a sheet per group with
// one row per student, his best road.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/journal_report.h"

namespace kelm::journal {

// Writes the workbook to `path`; an error text when it could not be written.
std::optional<std::string> writeJournalWorkbook(const std::vector<RoadSummary>& roads, const std::string& path);
// The same workbook as bytes (written through a private temporary file); an error text in `error`.
std::optional<std::string> journalWorkbookBytes(const std::vector<RoadSummary>& roads, std::string& error);

// The best road of one student among `roads` (all his): passed before failed, fewer tries before
// more, passed by the tests before an override, a found Fopt before none, then the later road.
const RoadSummary* bestRoad(const std::vector<const RoadSummary*>& roads);

// A sheet name for a group: at most 31 characters, none of []:*?/\, not empty, not `taken` (letters
// of either case alike).
std::string sheetName(const std::string& group, const std::vector<std::string>& taken);

}  // namespace kelm::journal
