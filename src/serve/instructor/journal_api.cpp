// The journal's JSON and spreadsheet CSV for the instructor's room.
#include "serve/instructor/journal_api.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

namespace kelm::serve::instructor {

using journal::RoadSummary;
using Json = nlohmann::json;

namespace {

// Every text a student typed goes out as a JSON string (the page shows it as text, never markup);
// bytes that are not UTF-8 become U+FFFD rather than ending the answer.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Builds the object of one road for roadsJson. Most texts come from the journal's own formatting
// functions; the keys are what the page reads, so renaming one changes the API.
Json verdictOf(const RoadSummary& r) {
    Json j;
    j["road"] = r.road;
    j["start"] = journal::isoTime(r.startUs);
    j["student"] = r.student;
    j["group"] = r.group;
    // A number for a road with a real task, a text for one without a task or for a demonstration;
    // a reader of the JSON must expect both types.
    j["variant"] = r.hasTask && !r.demonstration ? Json(r.variant) : Json(journal::variantText(r));
    j["verification"] = journal::verificationText(r);
    j["area"] = journal::areaText(r);
    // The value passes through floatText and back, so the JSON number agrees with the journal's
    // text form. It is null when there was no search or the search found nothing.
    j["Fopt"] = r.search && r.search->found ? Json(std::stod(journal::floatText(r.search->Fopt))) : Json(nullptr);
    j["ended"] = journal::endText(r);
    j["from"] = journal::originText(r.origin);
    j["tries"] = r.tries;
    j["attempts"] = r.attempts;
    j["override"] = r.overrideUsed;
    j["letThroughBy"] = r.overrideBy;
    return j;
}

// The map hands the fields over in alphabetical order, and the stable sort keeps that order among
// equal counts: a=2, b=5, c=2 comes out as b, a, c.
Json fieldsJson(const std::map<std::string, int>& counts) {
    std::vector<std::pair<std::string, int>> v(counts.begin(), counts.end());
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    Json out = Json::array();
    for (const auto& [field, n] : v) out.push_back({{"field", field}, {"count", n}});
    return out;
}

}  // namespace

// Goes through the store twice: the roads come first, because a verification event names just its
// road and the group has to be looked up from there. Roads without a task and demonstrations get
// no group, so their wrong cells are not counted.
JournalView readJournalView(journal::Store& store) {
    JournalView view;
    view.roads = journal::readRoads(store);
    std::map<std::string, std::string> groupOfRoad;  // road → folded group
    std::map<std::string, std::string> shownGroup;   // folded → as first seen
    for (const RoadSummary& r : view.roads)
        if (r.hasTask && !r.demonstration) {
            const std::string key = journal::foldCase(r.group);
            groupOfRoad[r.road] = key;
            // emplace does nothing when the key is there, so the spelling seen first stays. Groups
            // typed as `AB-1` and `ab-1` share one key and one set of counts.
            shownGroup.emplace(key, r.group);
        }
    store.read([&](journal::Event&& e) {
        if (const auto* v = std::get_if<journal::VerificationDone>(&e.body)) {
            const auto g = groupOfRoad.find(e.road);
            // Counts per verification, not per road: a cell that is outside in three verifications
            // of the same road adds 3.
            if (g != groupOfRoad.end())
                for (const std::string& f : v->outside) ++view.wrongFields[shownGroup[g->second]][f];
        }
        return true;
    });
    return view;
}

std::optional<journal::RoadFilter> filterOfQuery(const std::map<std::string, std::string>& q, std::string& error) {
    journal::RoadFilter f;
    // An empty value counts as absent, so a form sent with blank fields filters nothing. Names
    // that are not asked for here are ignored.
    const auto field = [&](const char* name) -> const std::string* {
        const auto it = q.find(name);
        return it == q.end() || it->second.empty() ? nullptr : &it->second;
    };
    if (const auto* g = field("group")) f.group = *g;
    if (const auto* s = field("student")) f.student = *s;
    if (const auto* v = field("variant")) {
        int n = 0;
        const auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
        // from_chars stops at the first character that is no digit, so `12a` is caught by
        // comparing `p` with the end. A number too large for int sets `ec`; zero and negative
        // numbers are refused too.
        if (ec != std::errc() || p != v->data() + v->size() || n <= 0) {
            error = "variant is not a variant number";
            return std::nullopt;
        }
        f.variant = n;
    }
    // `end` does two jobs: it tells parseDate which end of the period the date stands for, and it
    // picks the bound of the filter to set.
    for (const auto& [name, end] : {std::pair{"since", false}, std::pair{"until", true}}) {
        if (const auto* d = field(name)) {
            const auto us = journal::parseDate(*d, end);
            if (!us) {
                error = std::string(name) + " is not a date YYYY-MM-DD or YYYY-MM-DD HH:MM";
                return std::nullopt;
            }
            (end ? f.untilUs : f.sinceUs) = *us;
        }
    }
    return f;
}

std::string roadsJson(const std::vector<RoadSummary>& roads) {
    Json list = Json::array();
    for (const RoadSummary& r : roads) list.push_back(verdictOf(r));
    return dump(Json{{"roads", list}});
}

std::string summaryJson(const JournalView& view) {
    Json groups = Json::array();
    std::map<std::string, int> all;
    for (const journal::GroupSummary& g : journal::summarize(view.roads)) {
        Json j{{"group", g.group},         {"students", g.students},   {"roads", g.roads},
               {"firstTry", g.firstTry},   {"overrides", g.overrides},
               {"medianSeconds", g.medianSeconds ? Json(*g.medianSeconds) : Json(nullptr)}};
        std::map<std::string, int> mine;
        // Groups are matched by folded case because the summary and the counts may spell the same
        // group differently.
        for (const auto& [group, counts] : view.wrongFields)
            if (journal::foldCase(group) == journal::foldCase(g.group))
                for (const auto& [f, n] : counts) mine[f] += n;
        // The total is summed from the groups listed, so when the caller has cut view.roads down
        // to one group, the counts of the others stay out of it.
        for (const auto& [f, n] : mine) all[f] += n;
        j["wrongFields"] = fieldsJson(mine);
        groups.push_back(std::move(j));
    }
    return dump(Json{{"groups", groups}, {"wrongFields", fieldsJson(all)}});
}

std::string spreadsheetCsv(const std::vector<RoadSummary>& roads) {
    // The fields are parted by ';' because ',' is taken by the decimals.
    return journal::csvText(roads, journal::CsvForm{';', true, true});
}

}  // namespace kelm::serve::instructor
