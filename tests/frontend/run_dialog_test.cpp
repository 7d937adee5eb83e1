// The dialog's runner on a scripted front-end: the statuses, the journal's road endings, the close and
// what is told on the standard streams, for every way the dialog can end.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/cp866.h"
#include "base/fault.h"
#include "frontend/run_dialog.h"
#include "journal/recorder.h"
#include "verify/code_checker.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;

// A front-end that types the answers, then ends the dialog as it is told: EndOfInput (the console
// then ends it as on an interrupt), or an exception thrown from the key wait.
class ScriptedFrontEnd final : public FrontEnd {
  public:
    // Each answer becomes one byte per character in code page 866, then a newline for Enter:
    // "Иванов" is twelve bytes in UTF-8 but six keys and an Enter here. An empty answer is a bare
    // Enter.
    ScriptedFrontEnd(const std::vector<std::string>& answers, Interruption why) : why_(std::move(why)) {
        for (const auto& a : answers) keys_.append(cp866(a) + "\n");
    }
    std::function<void()> atTheEnd;  // throws what ends the dialog; none: EndOfInput

    void present(const Console& con) override { console_ = &con; }
    // The script is used up first, so atTheEnd runs only at the first wait with no key left, which
    // places the throw at a known point of the dialog. If it returns without throwing, or is not
    // set, the read goes on to the exhausted keyboard.
    Key readKey() override {
        if (keys_.exhausted() && atTheEnd) atTheEnd();
        return keys_.readKey();
    }
    // The time limit is ignored because a scripted key is there at once. At the script's end this
    // throws just as readKey does.
    std::optional<Key> keyWithin(std::chrono::milliseconds, bool) override { return readKey(); }
    void showMessage(std::string_view) override {}
    void onPrintKey(std::function<void()>) override {}
    // True as soon as the last scripted key has been taken, before atTheEnd has run.
    bool gone() const override { return keys_.exhausted(); }
    Interruption interruption() const override { return why_; }
    // The screen is taken during the call, so a test can check what already stood on it when the
    // close came. Without a console presented before, the grid stays as constructed.
    void close(int status, std::string_view faultMessage) override {
        closes.push_back({status, std::string(faultMessage)});
        if (console_) shownAtTheClose = console_->textScreen();
    }

    // A list and not a flag, so that a second close, or one where none may come, shows up in its
    // size.
    std::vector<DialogEnd> closes;
    TextGrid shownAtTheClose{80};  // the model as the front-end gives the screen back

  private:
    const Console* console_ = nullptr;
    ScriptKeyboard keys_;
    Interruption why_;
};

// Keeps the recorder's events in the order they come. The tests declare it before the recorder
// that writes to it, so it is destroyed after it.
struct Collect final : journal::EventSink {
    void put(journal::Event e) override { events.push_back(std::move(e)); }
    // Gives the first RoadEnded among the events, or nullopt when the road was not ended.
    std::optional<journal::RoadEnded> ending() const {
        for (const auto& e : events)
            if (const auto* end = std::get_if<journal::RoadEnded>(&e.body)) return *end;
        return std::nullopt;
    }
    std::vector<journal::Event> events;
};

// Up to the first form of a task of one's own: the road is open.
const std::vector<std::string> kIntoARoad = {"n", "", "213", "Иванов", "ИТ-11"};

// With atTheEnd unset, the end of the script leads the runner to interruption(), whose status must
// reach both the returned DialogEnd and the close, and whose text becomes the journal's detail.
// SIGTERM, for instance, gives 128 + 15 = 143. An empty text writes no ending at all and leaves
// the road open.
TEST(RunDialog, AnInterruptEndsTheRoadWithItsTextAndTheStatusOfIt) {
    const Interruption cases[] = {
        {kExitInterrupted, "Ctrl+C"},
        {128 + 15, "SIGTERM"},
        {128 + 3, "Ctrl+\\"},
        {kExitHangUp, "SIGHUP"},
        {kExitHangUp, "the terminal went away"},
        {kExitHangUp, "the window was closed"},
        {kExitHangUp, ""},  // a session's lost connection: the server ends the road
    };
    for (const Interruption& why : cases) {
        SCOPED_TRACE(why.text);
        ScriptedFrontEnd fe(kIntoARoad, why);
        Collect sink;
        journal::RoadRecorder road(journal::localOrigin("terminal"), sink);
        InProcessCodeChecker code{OverrideCode{}};
        const DialogEnd end = playDialogOn(fe, {code, &road, 0us});
        EXPECT_EQ(end.status, why.status);
        EXPECT_EQ(end.faultMessage, "");
        ASSERT_EQ(fe.closes.size(), 1u);
        EXPECT_EQ(fe.closes[0].status, why.status);
        EXPECT_EQ(fe.closes[0].faultMessage, "");
        // Shows that the journal was written to; otherwise a missing ending below would prove
        // nothing.
        ASSERT_FALSE(sink.events.empty());
        const auto ending = sink.ending();
        if (why.text.empty()) {
            EXPECT_FALSE(ending) << "the road is left to the server";
            EXPECT_TRUE(road.roadOpen());
        } else {
            ASSERT_TRUE(ending);
            EXPECT_EQ(ending->how, journal::EndKind::Interrupted);
            EXPECT_EQ(ending->detail, why.text);
        }
    }
}

// The second round has an interrupt pending when the fault is thrown. The fault must win: its
// status and message are reported, not Ctrl+C's, and the pending request is gone when the runner
// returns.
TEST(RunDialog, ANumericFaultShowsTheFaultStopEndsTheRoadWithItsMessageAndGivesThree) {
    for (const bool interruptedMeanwhile : {false, true}) {
        ScriptedFrontEnd fe(kIntoARoad, {kExitInterrupted, "Ctrl+C"});
        fe.atTheEnd = [&] {
            if (interruptedMeanwhile) requestInterrupt();
            throw NumericFault(5, 120);
        };
        Collect sink;
        journal::RoadRecorder road(journal::localOrigin("window"), sink);
        InProcessCodeChecker code{OverrideCode{}};
        const DialogEnd end = playDialogOn(fe, {code, &road, 0us});
        EXPECT_FALSE(interruptRequested());
        EXPECT_EQ(end.status, kExitNumericFault);
        EXPECT_EQ(end.faultMessage, "Error 5  at pgm-ctr: 120 ");
        ASSERT_EQ(fe.closes.size(), 1u);
        EXPECT_EQ(fe.closes[0].status, kExitNumericFault);
        EXPECT_EQ(fe.closes[0].faultMessage, end.faultMessage);
        const auto ending = sink.ending();
        ASSERT_TRUE(ending);
        EXPECT_EQ(ending->how, journal::EndKind::Fault);
        EXPECT_EQ(ending->detail, end.faultMessage);
        // The fault stop stands on the screen as the front-end gives it back.
        bool shown = false;
        // Screen rows count from 1 to 25, and the message must start at a row's first column,
        // hence the comparison with 0.
        for (int r = 1; r <= 25; ++r)
            shown = shown || fe.shownAtTheClose.rowText(r).find("Error 5  at pgm-ctr: 120") == 0;
        EXPECT_TRUE(shown);
        // The interrupt request is shared by the whole process, so it is cleared before the next
        // round.
        clearInterrupt();
    }
}

// Unlike a numeric fault, another exception passes through the runner to its caller and the
// front-end is not closed. The last option decides only whether the road gets an Interrupted
// ending with the exception's text first.
TEST(RunDialog, AnErrorEndsTheRoadWithItsTextUnlessTheServerDoesAndGoesOnUnclosed) {
    for (const bool errorsEndTheRoad : {true, false}) {
        ScriptedFrontEnd fe(kIntoARoad, {kExitInterrupted, "Ctrl+C"});
        fe.atTheEnd = [] { throw std::runtime_error("the disk is full"); };
        Collect sink;
        journal::RoadRecorder road(journal::localOrigin("web"), sink);
        InProcessCodeChecker code{OverrideCode{}};
        EXPECT_THROW(playDialogOn(fe, {code, &road, 0us, errorsEndTheRoad}), std::runtime_error);
        EXPECT_TRUE(fe.closes.empty());
        const auto ending = sink.ending();
        EXPECT_EQ(ending.has_value(), errorsEndTheRoad);
        if (ending) {
            EXPECT_EQ(ending->how, journal::EndKind::Interrupted);
            EXPECT_EQ(ending->detail, "the disk is full");
        }
    }
}

// The recorder is optional: a null pointer changes neither the status nor the single close.
TEST(RunDialog, WithoutAJournalTheDialogRunsAlike) {
    ScriptedFrontEnd fe(kIntoARoad, {kExitInterrupted, "Ctrl+C"});
    InProcessCodeChecker code{OverrideCode{}};
    EXPECT_EQ(playDialogOn(fe, {code, nullptr, 0us}).status, kExitInterrupted);
    EXPECT_EQ(fe.closes.size(), 1u);
}

TEST(RunReported, StatusesAndWhatIsToldOnTheStandardStreams) {
    const struct {
        const char* name;
        // Called inside runReported, so what it throws is caught there. The cases that only throw
        // name DialogEnd as their return type, since a deduced void would not convert to this
        // function type.
        std::function<DialogEnd()> dialog;
        // By default a fault's message goes to standard output with a newline added. With the
        // session's prefix and false it is not told, though the status stays the same; errors
        // still go to standard error, behind that prefix.
        DialogReport report;
        int status;
        std::string out, err;
    } cases[] = {
        {"normal end", [] { return DialogEnd{}; }, {}, kExitOk, "", ""},
        {"fault", [] { return DialogEnd{kExitNumericFault, "Error 5  at pgm-ctr: 120 "}; }, {}, kExitNumericFault,
         "Error 5  at pgm-ctr: 120 \n", ""},
        {"fault in a session",
         [] { return DialogEnd{kExitNumericFault, "Error 5  at pgm-ctr: 120 "}; },
         {"kelm session 7: ended by an error: ", false}, kExitNumericFault, "", ""},
        {"interrupt", [] { return DialogEnd{kExitHangUp, ""}; }, {}, kExitHangUp, "", ""},
        {"interrupted while opening", []() -> DialogEnd { throw ProgramInterrupted(); }, {}, kExitInterrupted, "",
         ""},
        {"error", []() -> DialogEnd { throw std::runtime_error("no window can be made"); }, {}, kExitInternal, "",
         "kelm: no window can be made\n"},
        {"error in a session", []() -> DialogEnd { throw std::runtime_error("out of memory"); },
         {"kelm session 7: ended by an error: ", false}, kExitInternal, "",
         "kelm session 7: ended by an error: out of memory\n"},
        {"anything else", []() -> DialogEnd { throw 5; }, {}, kExitInternal, "", "kelm: internal error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = runReported(c.dialog, c.report);
        // Pushes what stdio still buffers into the capture before it is read back.
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
    }
}

// The status is 128 plus the signal's number: 130 is signal 2, Ctrl+C. A signal without words of
// its own is given by number, as 138 - 128 = 10 shows.
TEST(SignalText, TheJournalsWordsForTheSignals) {
    const struct {
        int status;
        const char* text;
    } cases[] = {{130, "Ctrl+C"}, {131, "Ctrl+\\"}, {143, "SIGTERM"}, {129, "SIGHUP"}, {138, "signal 10"}};
    for (const auto& c : cases) EXPECT_EQ(signalText(c.status), c.text);
}

}  // namespace
}  // namespace kelm
