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
    const RunResult result = runDemonstration(demo, report);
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
    // The task when the variant is accepted, again when the name and when the group are typed.
    EXPECT_EQ(r.log.types(), "started task task task verification given area end");
    EXPECT_FALSE(r.log.nth<RoadStarted>().demonstration);
    EXPECT_EQ(r.log.nth<TaskChosen>(0).student, "");
    EXPECT_EQ(r.log.nth<TaskChosen>(1).student, "Иванов И.И.");
    EXPECT_EQ(r.log.nth<TaskChosen>(1).group, "");
    const auto& task = r.log.nth<TaskChosen>(2);
    EXPECT_EQ(task.student, "Иванов И.И.");
    EXPECT_EQ(task.group, "ТЭ-41");
    EXPECT_EQ(task.variant, 213);
    const auto& form = r.log.nth<VerificationDone>();
    EXPECT_TRUE(form.passed);
    ASSERT_EQ(form.values.size(), 22u);
    EXPECT_EQ(form.values[0].name, "g1");
    EXPECT_EQ(form.values[0].read, ref.references.g1);
    EXPECT_EQ(form.values[0].reference, ref.references.g1);
    EXPECT_EQ(form.values[21].name, "beta2");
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
        EXPECT_EQ(r.log.types(), "started task task task verification override end");
        const auto& v = r.log.nth<VerificationDone>();
        EXPECT_FALSE(v.passed);
        EXPECT_EQ(v.outside, (std::vector<std::string>{"g1", "t2Mean"}));
        ASSERT_EQ(v.values.size(), 22u);
        EXPECT_EQ(v.values[0].read, wrong.g1);
        EXPECT_EQ(v.values[0].reference, ref.references.g1);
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

// The lines as the student typed them beside the numbers read from them.
TEST(RoadEvents, TheFormsValuesAsTypedAndAsRead) {
    const Reference ref(213);
    std::string keys = formWithReferences(ref.references);
    const std::string g1 = typed(ref.references.g1);
    keys.replace(keys.find(g1), g1.size(), "1,5\n");  // a comma ends the number
    Road r("n\n\n213\n" + keys + "\nn\n");
    ASSERT_TRUE(r.ended);
    const auto& v = r.log.nth<VerificationDone>();
    EXPECT_FALSE(v.passed);
    EXPECT_EQ(v.outside, std::vector<std::string>{"g1"});
    EXPECT_EQ(v.values[0].typed, "1,5");
    EXPECT_EQ(v.values[0].read, 1.0f);
    EXPECT_EQ(v.values[1].name, "shellDiam");
    EXPECT_EQ(v.values[1].typed, typed(ref.references.shellDiam).substr(0, typed(ref.references.shellDiam).size() - 1));
}

// A road cut off in the entry form keeps the variant and what of the name and the group was typed;
// a fractional variant is recorded as typed, and so is its print name.
TEST(RoadEvents, ARoadCutOffInTheFormKeepsTheTaskAsTyped) {
    struct Case {
        std::string keys;
        float variant;
        const char* student;
        const char* group;
    };
    const Case cases[] = {
        {"n\n\n213\n", 213, "", ""},
        {"n\n\n101.5\nPetrov\n", 101.5f, "Petrov", ""},
        {"n\n\n213.1\nPetrov\nT-2\n0.5\n", 213.1f, "Petrov", "T-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Road r(c.keys);
        EXPECT_FALSE(r.ended);
        const auto& bodies = r.log.bodies;
        ASSERT_FALSE(bodies.empty());
        const auto* last = std::get_if<TaskChosen>(&bodies.back());
        ASSERT_NE(last, nullptr) << r.log.types();
        EXPECT_EQ(last->variant, c.variant);
        EXPECT_EQ(last->student, c.student);
        EXPECT_EQ(last->group, c.group);
    }
}

TEST(RoadEvents, TheVerifiedTaskKeepsThePrintNameAsTyped) {
    const Reference ref(213.1f);
    // Up to the area question of variant 213.1: the decoding of the verified task has run again.
    Road r("n\n\n213.1\n" + formWithReferences(ref.references) + "\n");
    EXPECT_EQ(r.t.con.printLabel(), "213.1");
    EXPECT_EQ(r.log.nth<TaskChosen>().variant, 213.1f);
    EXPECT_EQ(r.log.types(), "started task task task verification given");
}

TEST(RoadEvents, ARoadCutOffHasNoEndFromTheDialog) {
    Road r("y\n\n\n");  // the keys end at the optimization question
    EXPECT_FALSE(r.ended);
    EXPECT_EQ(r.log.types(), "started task given");
}

}  // namespace
}  // namespace kelm
