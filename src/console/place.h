// Where the dialog stands: what a front-end may tell someone else about the dialog's progress.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelm {

// Where the dialog stands, for a front-end that tells someone else (the web server's instructor
// room): the task's form, the hidden instructor entry after a refused form, the area question, the
// search, a results table with its question, the chart; Other for everything in between.
enum class Place : std::uint8_t { Other = 0, Form = 1, HiddenEntry = 2, AreaQuestion = 3, Search = 4, Results = 5, Chart = 6 };
constexpr int kPlaceCount = 7;

struct DialogPlace {
    Place place = Place::Other;
    int variant = 0;              // the typed variant of the task in play (0: none yet)
    std::string student, group;   // as typed on the form, UTF-8 (empty before the form)
    std::vector<std::string> outside;  // at the hidden entry: the form's cells outside their tolerance
    bool operator==(const DialogPlace&) const = default;
};

}  // namespace kelm
