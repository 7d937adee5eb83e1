// A private folder for one test and the events of sample roads, for the journal's tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "journal/event.h"
#include "journal/recorder.h"

namespace kelm::journal {

// A fresh folder under /tmp, removed with everything in it at the end.
struct TempFolder {
    TempFolder() {
        char tmpl[] = "/tmp/kelm-journal-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
        path = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// A student's whole road (started, task, verification, given, area, search, end), `n` events of it.
inline std::vector<Event> sampleRoad(const std::string& student = "Иванов И.И.", const std::string& group = "ТЭ-41",
                                     float variant = 213, std::int64_t startUs = 1798107488000000, std::size_t n = 7) {
    const std::string road = randomUuid();
    const EventBody bodies[] = {
        RoadStarted{false, {"lab-07", "ivanov", "terminal", "0.1.0", "", ""}},
        TaskChosen{false, variant, student, group},
        VerificationDone{true, {}, {}},
        GivenDesignDone{{{"Fzad", 2.0f}, {"kGiven", 285.5f}}},
        AreaChecked{2.1f, 2.0f, AreaVerdict::Accepted},
        SearchDone{true, 1.61f, 7, 0.195f, 86, ""},
        RoadEnded{EndKind::Finished, ""},
    };
    std::vector<Event> events;
    for (std::size_t i = 0; i < n && i < std::size(bodies); ++i)
        events.push_back(Event{road, static_cast<std::int64_t>(i + 1), startUs + static_cast<std::int64_t>(i) * 60'000'000,
                               bodies[i]});
    return events;
}

}  // namespace kelm::journal
