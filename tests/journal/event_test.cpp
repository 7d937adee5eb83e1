// The events' JSON form, the times, and the recorder's road ids and sequence numbers.
#include "journal/event.h"

#include <gtest/gtest.h>

#include <set>

#include "journal/recorder.h"

namespace kelm::journal {
namespace {

// Values that a JSON round trip could lose: quotes and a backslash, Cyrillic, empty strings and
// lists, a float near the largest, and typed text such as "1,5" that must stay text. A new kind of
// event needs an entry here to be covered.
const EventBody kBodies[] = {
    RoadStarted{true, {"lab-07", "ivanov", "terminal", "0.1.0", "", ""}},
    RoadStarted{false, {"srv", "kelm", "web", "0.1.0", "127.0.0.1:5000", ""}},
    RoadStarted{false, {"srv", "kelm", "connect", "0.1.0", "10.0.0.7", "ivanov"}},
    TaskChosen{false, 213, "Иванов И.И. \"\\\"", "ТЭ-41"},
    TaskChosen{false, 101.5f, "", ""},
    VerificationDone{true, {}, {}},
    VerificationDone{false, {"g1", "t2Mean"}, {}},
    VerificationDone{false, {"g1"}, {{"g1", "1,5", 0, 1.25f}, {"t2Mean", " 25.1e0", 25.1f, 25.05f}}},
    OverrideDone{false, 1, ""},
    OverrideDone{true, 0, "Иванова"},
    GivenDesignDone{{{"Fzad", 424.45f}, {"kGiven", 285.123f}, {"re1Given", 3.4e38f}}},
    AreaChecked{2.01f, 2.0f, AreaVerdict::Rejected},
    SearchDone{true, 339.68f, 151, 0.1997f, 86, ""},
    SearchDone{false, 0, 0, 0, 100000, "the search reached its bound"},
    RoadEnded{EndKind::Fault, "Error 11 at pgm-ctr:120"},
    RoadEnded{EndKind::Left, ""},
    ConnectionChanged{true},
    ConnectionChanged{false},
};

TEST(JournalEvent, EveryBodyReadsBackFromItsJson) {
    std::int64_t seq = 0;
    for (const EventBody& body : kBodies) {
        const Event e{"5f0c2a9e-8d1b-4c3e-9a7f-0123456789ab", ++seq, 1798107488123456, body};
        const std::string json = toJson(e);
        SCOPED_TRACE(json);
        std::string error;
        const auto back = eventFromJson(json, &error);
        // ASSERT rather than EXPECT, because the lines below dereference back.
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(back->road, e.road);
        EXPECT_EQ(back->seq, e.seq);
        EXPECT_EQ(back->timeUs, e.timeUs);
        // Comparing the JSON again covers the body without needing an equality operator for each
        // type.
        EXPECT_EQ(toJson(*back), json);
        // The body is also read without its envelope; the type name then has to be passed
        // separately, because the body's JSON doesn't carry it.
        const auto alone = bodyFromJson(typeName(body), bodyJson(body), &error);
        ASSERT_TRUE(alone) << error;
        EXPECT_EQ(bodyJson(*alone), bodyJson(body));
    }
}

TEST(JournalEvent, FloatsAreWrittenInTheirShortestForm) {
    // Widened to double, 424.45f is about 424.450012 and 0.1f about 0.1000000015. The short form
    // has just enough digits to read back as the same float, which is why exact equality is right
    // below.
    const std::string json = bodyJson(GivenDesignDone{{{"Fzad", 424.45f}, {"kGiven", 0.1f}}});
    EXPECT_EQ(json, R"({"Fzad":424.45,"kGiven":0.1})");
    const auto back = bodyFromJson("given", json);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<GivenDesignDone>(*back).value("Fzad"), 424.45f);
}

TEST(JournalEvent, MalformedEventsAreRefusedWithAReason) {
    const char* const bad[] = {
        "",
        "[]",
        R"({"road":"r","seq":1,"time":"2026-12-24T10:00:00Z","type":"nonsense"})",
        R"({"road":"r","seq":0,"time":"2026-12-24T10:00:00Z","type":"end"})",
        R"({"road":"r","seq":1,"time":"yesterday","type":"end"})",
        R"({"road":"r","seq":1,"time":"2026-12-24T10:00:00Z","type":"end","how":"exploded"})",
        R"({"road":"r","seq":1,"time":"2026-12-24T10:00:00Z","type":"area","entered":"many"})",
        R"({"road":"r","seq":"1","time":"2026-12-24T10:00:00Z","type":"end"})",
    };
    for (const char* json : bad) {
        // A fresh string for each case, so a reason left by an earlier one can't pass for this
        // one's.
        std::string error;
        EXPECT_FALSE(eventFromJson(json, &error)) << json;
        EXPECT_FALSE(error.empty()) << json;
    }
}

TEST(JournalEvent, IsoTimes) {
    struct Case {
        const char* text;
        // nullopt marks text that must be refused. 0 couldn't serve, being the valid time of the
        // first case.
        std::optional<std::int64_t> us;
    };
    // Times without a Z count as UTC, and a date alone is its midnight: 1798070400 s plus
    // 10:18:08, or 37088 s, is 1798107488 s. The fraction ".5" means 500000 microseconds, not 5. A
    // day such as 31 February is refused rather than carried into March.
    const Case cases[] = {
        {"1970-01-01T00:00:00.000000Z", 0},
        {"2026-12-24T10:18:08.123456Z", 1798107488123456},
        {"2026-12-24T10:18:08Z", 1798107488000000},
        {"2026-12-24 10:18:08", 1798107488000000},
        {"2026-12-24T10:18:08.5", 1798107488500000},
        {"2026-12-24", 1798070400000000},
        {"2026-02-31", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"2026-12-24T25:00:00", std::nullopt},
        {"2026-12-24x", std::nullopt},
        {"24.12.2026", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(timeFromIso(c.text), c.us) << c.text;
    EXPECT_EQ(isoTime(1798107488123456), "2026-12-24T10:18:08.123456Z");
}

struct Collect final : EventSink {
    void put(Event e) override { events.push_back(std::move(e)); }
    std::vector<Event> events;
};

TEST(JournalRecorder, EachRoadGetsAFreshIdSequenceNumbersAndTheOrigin) {
    Collect sink;
    // Moves on by one at each reading, so the events' times also show how often the recorder read
    // the clock.
    std::int64_t clock = 100;
    RoadRecorder rec({"host", "user", "window", "9.9", "", ""}, sink, [&] { return clock++; });
    rec.record(TaskChosen{});  // no road open: dropped
    rec.record(RoadStarted{});
    rec.record(TaskChosen{false, 213, "a", "b"});
    rec.record(RoadEnded{});
    EXPECT_FALSE(rec.roadOpen());
    rec.endOpenRoad(EndKind::Interrupted, "Ctrl+C");  // nothing open: nothing
    rec.record(RoadStarted{});
    rec.endOpenRoad(EndKind::Interrupted, "Ctrl+C");
    // Seven calls leave five events: the task before any road and the first endOpenRoad add
    // nothing. ASSERT, because the loop below indexes all five.
    ASSERT_EQ(sink.events.size(), 5u);
    const std::int64_t seqs[] = {1, 2, 3, 1, 2};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(sink.events[i].seq, seqs[i]);
        // Times 100 to 104 without a gap show that the dropped calls didn't read the clock either.
        EXPECT_EQ(sink.events[i].timeUs, 100 + static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(sink.events[0].road, sink.events[2].road);
    EXPECT_NE(sink.events[0].road, sink.events[3].road);
    // The test passed an empty RoadStarted; the recorder filled in the origin it was constructed
    // with.
    EXPECT_EQ(std::get<RoadStarted>(sink.events[3].body).origin.frontEnd, "window");
    EXPECT_EQ(std::get<RoadEnded>(sink.events[4].body).how, EndKind::Interrupted);
}

// What was wrong on a form, and what was typed there, is the instructor's: a journal of verdicts
// keeps passed or failed alone.
TEST(JournalDetail, AJournalOfVerdictsKeepsNeitherTheFieldsOutsideNorTheTypedValues) {
    // Full is the counterpart: without it, a keepOnly that emptied the lists at every level would
    // pass.
    for (const Detail detail : {Detail::Full, Detail::Verdicts}) {
        // Built anew in each round, since keepOnly changes the body in place.
        EventBody body = VerificationDone{false, {"g1"}, {{"g1", "1,5", 1, 1.25f}}};
        keepOnly(detail, body);
        const auto& kept = std::get<VerificationDone>(body);
        EXPECT_FALSE(kept.passed);
        EXPECT_EQ(kept.outside.empty(), detail == Detail::Verdicts);
        EXPECT_EQ(kept.values.empty(), detail == Detail::Verdicts);
        if (detail == Detail::Verdicts) {
            // The emptied outside list is still written, as [], while the typed values leave no
            // key at all.
            EXPECT_EQ(bodyJson(kept), R"({"passed":false,"outside":[]})");
        }
    }
}

TEST(JournalRecorder, RoadIdsAreVersion4Uuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = randomUuid();
        // ASSERT, because the fixed positions below are read only if the length is right.
        ASSERT_EQ(id.size(), 36u);
        // Position 14 opens the third group and holds the version. Position 19 opens the fourth,
        // where the variant's top bits 10 leave only 8, 9, a or b, in lower case here.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        seen.insert(id);
    }
    // The set drops duplicates, so 1000 entries mean no id came twice. With 122 random bits in
    // each, a repeat by chance is out of the question in practice.
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace kelm::journal
