// The instructor's view of the journal: roads folded from their events, the tries over roads, the
// filters, the list in a terminal's width, the CSV, and the summary with its chart.
#include "commands/journal_report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "../journal/journal_fixture.h"
#include "commands/journal_chart.h"

namespace kelm::journal {
namespace {

// Builds journal events in memory, folds them into RoadSummary rows and checks what the report
// makes of them: short texts, filters, list, CSV, the event listing, the group summary and its
// chart. The helper road writes one student's events a minute apart; fold sums up several such
// roads and then counts the tries over them together. Times are in microseconds, 60'000'000 to the
// minute, so a road's length follows from its number of events.
constexpr std::int64_t kMinute = 60'000'000;

// A student's road: the form tried `attempts` times (the last one passing when `passes`), the override
// when `override`, the area and the search when it passed.
std::vector<Event> road(const std::string& student, const std::string& group, float variant, std::int64_t start,
                        int attempts, bool passes, bool override = false) {
    const std::string id = randomUuid();
    std::vector<EventBody> b;
    b.push_back(RoadStarted{false, {"lab", "u", "terminal", "0.1.0", "", ""}});
    b.push_back(TaskChosen{false, variant, student, group});
    // With 0 attempts no form is sent at all; with 2 attempts and passes set, the first is refused
    // over g1 and the second passes.
    for (int i = 1; i <= attempts; ++i) {
        const bool ok = passes && i == attempts;
        b.push_back(VerificationDone{ok, ok ? std::vector<std::string>{} : std::vector<std::string>{"g1"}, {}});
        // Each refused form brings an override event, granted with 0 wrong codes or not granted
        // with 1; the wrongCodes checks below read these numbers back.
        if (!ok) b.push_back(OverrideDone{override, override ? 0 : 1, ""});
    }
    if (passes || override) {
        b.push_back(GivenDesignDone{{{"Fzad", 2.0f}}});
        if (!override) b.push_back(AreaChecked{2.1f, 2.0f, AreaVerdict::Accepted});
        b.push_back(SearchDone{true, 1.61f, 7, 0.195f, 86, ""});
    }
    b.push_back(RoadEnded{EndKind::Finished, ""});
    std::vector<Event> events;
    // seq runs from 1 and the events lie one minute apart, so n events last n - 1 minutes: a road
    // that passes at the first try has 7 events and takes 6 minutes.
    for (std::size_t i = 0; i < b.size(); ++i)
        events.push_back(Event{id, static_cast<std::int64_t>(i + 1), start + static_cast<std::int64_t>(i) * kMinute, b[i]});
    return events;
}

std::vector<RoadSummary> fold(const std::vector<std::vector<Event>>& roads) {
    std::vector<RoadSummary> out;
    for (const auto& r : roads) out.push_back(foldRoad(r));
    // Runs once over all the folded roads, since a road's try count can include the student's
    // earlier roads.
    countTries(out);
    return out;
}

TEST(JournalReport, TriesAreCountedOverTheStudentsRoadsOfOneVariant) {
    const std::int64_t t = 1798107488000000;
    auto roads = fold({
        road("Иванов И.И.", "ТЭ-41", 213, t, 1, false),                   // failed
        road("ИВАНОВ И.И. ", "тэ-41", 213, t + 60 * kMinute, 2, true),    // two more tries: the third passes
        road("Петров П.П.", "ТЭ-41", 213, t, 1, true),                      // first try
        road("Петров П.П.", "ТЭ-41", 105, t + 10 * kMinute, 1, false, true),  // override
        road("Сидоров", "ТЭ-42", 213, t, 0, false),                         // no form sent
    });
    // The first two roads belong to one student despite the case and the trailing blank: 1 refused
    // form and 2 more make "after 3 tries". Tries are kept apart by variant, so the fourth road,
    // on 105, does not touch the third, on 213.
    const char* const expected[] = {"failed", "after 3 tries", "first try", "override", "-"};
    for (std::size_t i = 0; i < roads.size(); ++i) EXPECT_EQ(verificationText(roads[i]), expected[i]) << i;
    EXPECT_EQ(areaText(roads[2]), "accepted");
    EXPECT_EQ(areaText(roads[3]), "-");
    EXPECT_EQ(foptText(roads[2]), "1.61");
    EXPECT_EQ(foptText(roads[0]), "-");
    EXPECT_EQ(roads[3].wrongCodes, 0);
    EXPECT_EQ(roads[0].wrongCodes, 1);
}

TEST(JournalReport, EndsOriginsAndVariants) {
    auto events = road("A", "G", 213, 0, 1, true);
    RoadSummary whole = foldRoad(events);
    events.pop_back();
    RoadSummary cut = foldRoad(events);
    EXPECT_EQ(endText(whole), "finished");
    EXPECT_EQ(endText(cut), "cut off");
    EXPECT_EQ(variantText(whole), "213");
    // The third field picks the form: window joins the second and first as user@host, web shows
    // the address alone, connect adds the last field in brackets.
    EXPECT_EQ(originText({"lab-07", "ivanov", "window", "0.1.0", "", ""}), "window ivanov@lab-07");
    EXPECT_EQ(originText({"srv", "kelm", "web", "0.1.0", "127.0.0.1", ""}), "web 127.0.0.1");
    EXPECT_EQ(originText({"srv", "kelm", "connect", "0.1.0", "10.0.0.7", "ivanov"}), "connect 10.0.0.7 (ivanov)");
    // A search whose first field is false has no area to show, so foptText gives "limit" instead
    // of a number.
    const RoadSummary demo = foldRoad({Event{"r", 1, 0, RoadStarted{true, {}}},
                                       Event{"r", 2, 0, TaskChosen{true, 849, "", ""}},
                                       Event{"r", 3, 0, SearchDone{false, 0, 0, 0, 100000, "bound"}},
                                       Event{"r", 4, 0, RoadEnded{EndKind::Interrupted, "Ctrl+C"}}});
    EXPECT_EQ(variantText(demo), "demo");
    EXPECT_EQ(foptText(demo), "limit");
    EXPECT_EQ(endText(demo), "interrupted");
}

TEST(JournalReport, FiltersFoldCaseAndDates) {
    const auto from = parseDate("2026-12-24", false);
    // true asks for the end of the day, the midnight 24 hours after its start, so one date used
    // for both limits spans the whole day.
    const auto until = parseDate("2026-12-24", true);
    ASSERT_TRUE(from && until);
    EXPECT_EQ(*until - *from, 24LL * 60 * kMinute);
    EXPECT_EQ(parseDate("2026-12-24T10:18:08Z", false), 1798107488000000);
    for (const char* bad : {"24.12.2026", "2026-13-01", "2026-12-24 25:00", "yesterday", ""})
        EXPECT_FALSE(parseDate(bad, false)) << bad;
    // Folding trims the ends, lowers the case and turns ё into е.
    EXPECT_EQ(foldCase("  ЁЛКИН Ivan "), "елкин ivan");
    RoadSummary r = foldRoad(road("Ёлкин Пётр", "ТЭ-41", 213, *from + 5 * kMinute, 1, true));
    const auto f = [](auto set) {
        RoadFilter filter;
        set(filter);
        return filter;
    };
    struct Case {
        RoadFilter f;
        bool matches;
    };
    // A group must match whole after folding, so ТЭ-4 misses ТЭ-41, while part of a student's name
    // is enough. The road starts 5 minutes after from, hence inside the day, but too early for
    // since = until and too late for until = from.
    const Case cases[] = {
        {{}, true},
        {f([](RoadFilter& x) { x.group = "тэ-41"; }), true},
        {f([](RoadFilter& x) { x.group = "ТЭ-4"; }), false},
        {f([](RoadFilter& x) { x.student = "ёлк"; }), true},
        {f([](RoadFilter& x) { x.student = "ЕЛКИН П"; }), true},
        {f([](RoadFilter& x) { x.student = "Петр"; }), true},  // ё and е alike
        {f([](RoadFilter& x) { x.student = "Иван"; }), false},
        {f([](RoadFilter& x) { x.variant = 213; }), true},
        {f([](RoadFilter& x) { x.variant = 849; }), false},
        {f([&](RoadFilter& x) { x.sinceUs = from, x.untilUs = until; }), true},
        {f([&](RoadFilter& x) { x.sinceUs = until; }), false},
        {f([&](RoadFilter& x) { x.untilUs = from; }), false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].f.matches(r), cases[i].matches) << i;
}

TEST(JournalReport, ListFitsTheTerminalCountingCharacters) {
    const std::int64_t t = 1798107488000000;
    const auto roads = fold({road("Константинопольский-Задунайский Александр Вениаминович", "ТЭ-41", 213, t, 1, true),
                             road("Ли", "Г", 105, t + kMinute, 1, false)});
    for (std::size_t width : {80u, 100u, 132u}) {
        std::istringstream lines(listText(roads, width));
        std::string line;
        int n = 0;
        while (std::getline(lines, line)) {
            // Width counts characters, not bytes: Иванов takes 12 bytes in UTF-8 but is 6 wide.
            EXPECT_LE(textWidth(line), width) << line;
            ++n;
        }
        // A name that is too long is cut, not wrapped: one line for each of the two roads and one
        // besides.
        EXPECT_EQ(n, 3);
    }
    const std::string wide = listText(roads, 0);
    EXPECT_NE(wide.find("Константинопольский-Задунайский Александр Вениаминович"), std::string::npos);
    EXPECT_NE(listText(roads, 100).find("…"), std::string::npos);
    // The ellipsis takes one of the 4 places, which leaves 3 letters.
    EXPECT_EQ(fitText("Иванов", 4), "Ива…");
    EXPECT_EQ(textWidth("Иванов"), 6u);
}

TEST(JournalReport, CsvQuotesFieldsAndKeepsNamesFromRunningAsFormulas) {
    const auto roads = fold({road("=HYPERLINK(\"http://x\")", "ТЭ,41", 213, 0, 1, true)});
    const std::string csv = csvText(roads);
    const auto crlf = csv.find("\r\n");
    // Fatal, since npos + 2 would wrap round to 1 and take the row from inside the heading.
    ASSERT_NE(crlf, std::string::npos);
    EXPECT_EQ(csv.substr(0, 5), "date,");
    const std::string row = csv.substr(crlf + 2);
    // The apostrophe before = makes a spreadsheet take the name as text. Fields with commas or
    // quotes are quoted, and the inner quotes doubled.
    EXPECT_NE(row.find(",\"ТЭ,41\",\"'=HYPERLINK(\"\"http://x\"\")\",213,first try,accepted,1.61,"), std::string::npos)
        << row;
    EXPECT_EQ(row.substr(row.size() - 2), "\r\n");
}

// What the instructor grades from: the variant as typed, each refused form's fields outside their
// tolerance, the values as typed beside the numbers read and the references, the reconnections.
TEST(JournalReport, FormsVariantsAndReconnectionsInTheListShowAndExport) {
    std::vector<Event> events = road("Петров", "ТЭ-41", 101.5f, 0, 2, true);
    // Index 2 is the first, refused form, after RoadStarted and TaskChosen. Each value holds the
    // field's name, the text as typed, the number read and the reference: "1,5" reads as 1 and "x"
    // as 0.
    events[2].body = VerificationDone{false, {"g1", "rho2"}, {{"g1", "1,5", 1, 1.25f}, {"rho2", "x", 0, 997}}};
    events.insert(events.begin() + 5, Event{events[0].road, 0, 0, ConnectionChanged{true}});
    events.insert(events.begin() + 6, Event{events[0].road, 0, 0, ConnectionChanged{false}});
    // The two inserted events carry seq 0; renumbering restores the unbroken run from 1.
    for (std::size_t i = 0; i < events.size(); ++i) events[i].seq = static_cast<std::int64_t>(i + 1);
    const auto roads = fold({events});
    EXPECT_EQ(variantText(roads[0]), "101.5");
    EXPECT_EQ(outsideText(roads[0]), "g1 rho2");
    EXPECT_EQ(roads[0].drops, 1);
    EXPECT_EQ(roads[0].reconnections, 1);
    EXPECT_NE(listText(roads, 0).find(" 101.5 "), std::string::npos) << listText(roads, 0);
    const std::string csv = csvText(roads);
    EXPECT_NE(csv.find("outside tolerance,reconnections\r\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",101.5,after 2 tries,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",g1 rho2,1\r\n"), std::string::npos) << csv;
    RoadFilter only;
    only.variant = 101.5f;
    EXPECT_TRUE(only.matches(roads[0]));
    only.variant = 101;
    EXPECT_FALSE(only.matches(roads[0]));
    const std::string shown = showText(events);
    EXPECT_NE(shown.find("verification  {\"passed\":false,\"outside\":[\"g1\",\"rho2\"]}\n"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("    ! g1                1,5   1              1.25\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("    ! rho2              x     0              997\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("connection  {\"lost\":true}"), std::string::npos) << shown;
}

TEST(JournalReport, SummaryPerGroupWithItsMedianAndChart) {
    const std::int64_t t = 0;
    auto roads = fold({
        road("A", "G1", 213, t, 1, true),        // 5 events: 4 minutes
        road("A", "G1", 105, t, 2, true),        // 7 events: 6 minutes
        road("B", "g1", 213, t, 1, false, true), // override
        road("C", "G2", 213, t, 1, false),
    });
    // Added after fold, so countTries does not see it. It must not form a group of its own;
    // summaryText gets the number of demonstrations as its second argument.
    roads.push_back(foldRoad({Event{"d", 1, 0, RoadStarted{true, {}}}, Event{"d", 2, 0, TaskChosen{true, 849, "", ""}}}));
    const auto groups = summarize(roads);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].group, "G1");
    // Student A counts once for two roads, and g1 falls in with G1, so three roads belong to two
    // students.
    EXPECT_EQ(groups[0].students, 2u);
    EXPECT_EQ(groups[0].roads, 3u);
    EXPECT_EQ(groups[0].firstTry, 1u);
    EXPECT_EQ(groups[0].overrides, 1u);
    ASSERT_TRUE(groups[0].medianSeconds);
    // The three roads of G1 have 7, 9 and 7 events and last 6, 8 and 6 minutes; the middle one of
    // 6, 6, 8 is 6.
    EXPECT_EQ(durationText(*groups[0].medianSeconds), "6 min 0 s");
    const std::string text = summaryText(groups, 1);
    EXPECT_NE(text.find("and 1 demonstration road(s)"), std::string::npos) << text;
    const RgbImage chart = summaryChart(groups);
    EXPECT_GT(chart.width, 200);
    EXPECT_GT(chart.height, 300);
    // Each group's three bars stand in their colours: the roads of G1 the tallest.
    int blue = 0;
    // Counts the pixels of exactly this colour over the whole picture, so the bars of both groups
    // go into the sum.
    for (int y = 0; y < chart.height; ++y)
        for (int x = 0; x < chart.width; ++x) blue += chart.at(x, y) == Rgb{70, 110, 180};
    EXPECT_GT(blue, 24 * 320);
}

}  // namespace
}  // namespace kelm::journal
