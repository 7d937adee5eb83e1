// What the dialog tells the journal along its roads: the demonstration, a student's task through
// the form, the area and the optimization question, refused forms, and roads left or cut off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialog_session.h"
#include "journal/road_log.h"

namespace kelm {
namespace {

using namespace journal;

struct RecordingLog final : RoadLog {
    void record(EventBody body) override { bodies.push_back(std::move(body)); }
    std::string types() const {
        std::string t;
        for (const auto& b : bodies) t += std::string(t.empty() ? "" : " ") + typeName(b);
        return t;
    }
    template <class T>
    const T& nth(int n = 0) const {
        for (const auto& b : bodies)
            if (const T* e = std::get_if<T>(&b); e && n-- == 0) return *e;
        throw std::runtime_error("no such event");
    }
    std::vector<EventBody> bodies;
};

struct Road {
    explicit Road(std::string keys) : t(std::move(keys)) {
        try {
            runDialog(t.s, t.con, t.code, log);
            ended = true;
        } catch (const ProgramInterrupted&) {
        }
    }
    Session t;
    RecordingLog log;
    bool ended = false;
};

TEST(RoadEvents, DemonstrationToTheChart) {
    DesignState demo;
    SilentReport report;
    const RoadResult result = runDemonstrationRoad(demo, report);
    // Demonstration, its display, the results' pause, the search, its pause, the chart and its key,
    // no repeat.
    Road r("y\n\n\n\n\ny\n\nn\n");
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.log.types(), "started task given search end");
    EXPECT_TRUE(r.log.nth<RoadStarted>().demonstration);
    EXPECT_EQ(r.log.nth<TaskChosen>().variant, 849);
    EXPECT_TRUE(r.log.nth<TaskChosen>().demonstration);
    EXPECT_EQ(r.log.nth<GivenDesignDone>().value("Fzad"), demo.Fzad);
    const auto& search = r.log.nth<SearchDone>();
    EXPECT_TRUE(search.found);
    EXPECT_EQ(search.Fopt, demo.Fopt);
    EXPECT_EQ(search.tubes, demo.tubesOpt);
    EXPECT_EQ(search.evaluations, result.search.evaluations);
    EXPECT_EQ(r.log.nth<RoadEnded>().how, EndKind::Finished);
}

TEST(RoadEvents, StudentTaskThroughTheFormAndTheArea) {
    const Reference ref(213);
    // The form with a Russian name, the input-data screen's pause, the area, the results' pause,
    // "n" at the optimization question, then a second cycle declined at its readiness question.
    Road r("n\n\n213\n" + formWithReferences(ref.references, cp866("Иванов И.И.\nТЭ-41\n")) + "\n" +
           typed(ref.result.Fzad * 1.1f) + "\nn\ny\nn\nn\n");
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.log.types(), "started task verification given area end");
    EXPECT_FALSE(r.log.nth<RoadStarted>().demonstration);
    const auto& task = r.log.nth<TaskChosen>();
    EXPECT_EQ(task.student, "Иванов И.И.");
    EXPECT_EQ(task.group, "ТЭ-41");
    EXPECT_EQ(task.variant, 213);
    EXPECT_TRUE(r.log.nth<VerificationDone>().passed);
    const auto& area = r.log.nth<AreaChecked>();
    EXPECT_EQ(area.verdict, AreaVerdict::Accepted);
    EXPECT_EQ(area.entered, ref.result.Fzad * 1.1f);
    EXPECT_EQ(area.Fzad, ref.result.Fzad);
    EXPECT_EQ(r.log.nth<RoadEnded>().how, EndKind::Left);
}

TEST(RoadEvents, RefusedFormNamesEveryValueOutsideItsTolerance) {
    const Reference ref(213);
    DesignState wrong = ref.references;
    wrong.g1 *= 1.5f;
    wrong.t2Mean *= 0.5f;
    struct Case {
        const char* hidden;
        int wrongCodes;
    };
    for (const Case& c : {Case{"\n", 0}, Case{"qjq\n", 1}}) {
        Road r("n\n\n213\n" + formWithReferences(wrong) + c.hidden + "n\n");
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.log.types(), "started task verification override end");
        const auto& v = r.log.nth<VerificationDone>();
        EXPECT_FALSE(v.passed);
        EXPECT_EQ(v.outside, (std::vector<std::string>{"g1", "t2Mean"}));
        EXPECT_FALSE(r.log.nth<OverrideDone>().used);
        EXPECT_EQ(r.log.nth<OverrideDone>().wrongCodes, c.wrongCodes);
        EXPECT_EQ(r.log.nth<RoadEnded>().how, EndKind::Finished);
    }
}

// A road begins at the variant entry and ends at the repeat question; a rejected number and the
// ways back to the variant entry stay in the same road.
TEST(RoadEvents, RoadsBeginAtTheVariantEntryAndEndAtTheRepeatQuestion) {
    struct Case {
        std::string keys;
        const char* types;
        EndKind how;
    };
    const Case cases[] = {
        {"n\nn\nn\n", "", EndKind::Finished},                           // no variant entry: no road
        {"n\n\n2000\nn\nn\n", "started end", EndKind::Left},            // rejected, then "n"
        {"y\nn\nn\n", "started task end", EndKind::Left},               // the demonstration declined
        {"y\n\n\nn\nn\n", "started task given end", EndKind::Left},     // no optimization
        {"n\n\n2000\n\n2000\nn\ny\n\n2000\nn\nn\n", "started end started end", EndKind::Left},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        Road r(c.keys);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.log.types(), c.types);
        if (!r.log.bodies.empty()) {
            EXPECT_EQ(r.log.nth<RoadEnded>().how, c.how);
        }
    }
}

TEST(RoadEvents, ARoadCutOffHasNoEndFromTheDialog) {
    Road r("y\n\n\n");  // the keys end at the optimization question
    EXPECT_FALSE(r.ended);
    EXPECT_EQ(r.log.types(), "started task given");
}

}  // namespace
}  // namespace kelm
