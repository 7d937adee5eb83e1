// The instructor room's pure parts: the language of a browser, the form fields, the spreadsheet's
// CSV and the room's cookie-less paths.
#include <gtest/gtest.h>

#include "../journal/journal_fixture.h"
#include "serve/instructor/journal_api.h"
#include "serve/instructor/room.h"

namespace kelm::serve::instructor {
namespace {

TEST(InstructorRoom, TheLanguageABrowserAsksFor) {
    // German and French are not offered, so the choice falls to the known language with the higher
    // weight, or to Russian when none is left. A weight of 0 means "not acceptable", so "en;q=0"
    // does not choose English.
    const struct {
        const char* header;
        Language lang;
    } cases[] = {
        {"", Language::Russian},
        {"ru-RU,ru;q=0.9,en;q=0.8", Language::Russian},
        {"en-US,en;q=0.9", Language::English},
        {"de-DE,en;q=0.5,ru;q=0.4", Language::English},
        {"de-DE,ru;q=0.5,en;q=0.4", Language::Russian},
        {"fr", Language::Russian},
        {"en;q=0", Language::Russian},
    };
    for (const auto& c : cases) EXPECT_EQ(languageOf(c.header), c.lang) << c.header;
}

TEST(InstructorRoom, FormFieldsAndTheRoomsPaths) {
    // The fields are split before they are decoded: %26 becomes an & inside the password instead
    // of starting a new field. %D0%AF are the two UTF-8 bytes of "Я".
    const auto f = formFields("name=%D0%AF%20%D1%8F&password=a+b%26c&empty=&flag");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->at("name"), "Я я");
    EXPECT_EQ(f->at("password"), "a b&c");
    EXPECT_EQ(f->at("empty"), "");
    EXPECT_EQ(f->at("flag"), "");
    // One broken escape refuses the whole form, not just its field.
    for (const char* bad : {"a=%", "a=%4", "a=%zz"}) EXPECT_FALSE(formFields(bad)) << bad;
    for (const char* mine : {"/instructor", "/instructor/", "/instructor/api/sessions?x=1", "/instructor/watch/x"})
        EXPECT_TRUE(Room::owns(mine)) << mine;
    // The prefix must end at a slash, a query or the end of the path.
    for (const char* other : {"/", "/instructors", "/instructorx/", "/session", "/kelm.js"})
        EXPECT_FALSE(Room::owns(other)) << other;
}

TEST(InstructorRoom, TheJournalForASpreadsheetAndItsFilters) {
    std::vector<journal::Event> events = journal::sampleRoad("Иванов; \"И\"", "ТЭ-41", 213);
    auto roads = std::vector<journal::RoadSummary>{journal::foldRoad(events)};
    journal::countTries(roads);
    const std::string csv = spreadsheetCsv(roads);
    // The literal is in two pieces because a hex escape takes as many hex digits as follow:
    // joined, \xBF would swallow the "da" of "date".
    EXPECT_EQ(csv.rfind("\xEF\xBB\xBF" "date;group;student;variant;verification;area;Fopt;", 0), 0u);
    // A field holding a semicolon or quotes is quoted and its quotes doubled. The CSV has a
    // decimal comma, 1,61, where the JSON below keeps 1.61.
    EXPECT_NE(csv.find(";\"Иванов; \"\"И\"\"\";213;first try;accepted;1,61;"), std::string::npos) << csv;
    std::string error;
    EXPECT_TRUE(filterOfQuery({{"group", "тэ-41"}, {"variant", "213"}, {"since", "2026-12-24"}}, error));
    EXPECT_FALSE(filterOfQuery({{"variant", "x"}}, error));
    EXPECT_EQ(error, "variant is not a variant number");
    EXPECT_FALSE(filterOfQuery({{"until", "yesterday"}}, error));
    const std::string json = roadsJson(roads);
    EXPECT_NE(json.find("\"student\":\"Иванов; \\\"И\\\"\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"Fopt\":1.61"), std::string::npos) << json;
}

}  // namespace
}  // namespace kelm::serve::instructor
