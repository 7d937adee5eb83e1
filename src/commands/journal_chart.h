// The journal's summary as a bar chart: for each group its roads, the roads passed on the first try
// and the overrides, side by side, with the numbers and the group's name.
#pragma once

#include <vector>

#include "console/graphics_image.h"
#include "commands/journal_report.h"

namespace kelm::journal {

RgbImage summaryChart(const std::vector<GroupSummary>& groups);

}  // namespace kelm::journal
