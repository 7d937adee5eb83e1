// The journal's side of the dialog: where a road begins and ends, and what each step that works on
// a task tells about it. Nothing here changes the screen or the state.
#include "base/cp866.h"
#include "dialog/dialog_steps.h"

namespace kelm {

namespace {

// The steps whose "n" (or any answer but the one that goes on) turns the road to the repeat
// question: the student left it there.
bool declines(Step step) {
    // ChartQuestion is not among these, so a road left at the chart question counts as Finished.
    // So does one that a refused form, a rejected area or a reached bound turned to the repeat
    // question.
    switch (step) {
        case Step::ReadinessQuestion:
        case Step::ZeroValues:
        case Step::TubeSizesWrong:
        case Step::DemoDisplay:
        case Step::OptimizationQuestion:
            return true;
        default:
            return false;
    }
}

}  // namespace

// A bound outranks a failed wall check, whichever was told first. Wrong tube sizes leave no trace
// here, because NotingReport only passes that message on.
std::string NotingReport::failure() const {
    if (limit_) {
        return *limit_ == LimitKind::WallIteration ? "the wall temperatures did not settle within their bound"
                                                   : "the search reached its bound";
    }
    if (wallCheckFailed_) return "the first wall temperatures equal a mean temperature";
    return {};
}

// The road is opened before the step runs, so that what the step records falls inside it. An open
// road is kept when VariantEntry runs again, and once closed it is not ended a second time. The
// ending is judged by the step that was left, not by the one that follows.
Step DialogSteps::run(Step step) {
    if ((step == Step::DemoDisplay || step == Step::VariantEntry) && !roadOpen_)
        startRoad(step == Step::DemoDisplay);
    tellPlace(step);
    const Step next = runStep(step);
    if (next == Step::RepeatQuestion && roadOpen_) endRoad(step);
    return next;
}

// Both resets keep the last road out of this one. With an old toldTask_, the same student taking
// the same variant again would look unchanged to recordTask, and the new road would have no task.
void DialogSteps::startRoad(bool demo) {
    roadOpen_ = true;
    report_.clear();
    toldTask_.reset();
    log_.record(journal::RoadStarted{.demonstration = demo, .origin = {}});
    if (demo) log_.record(journal::TaskChosen{.demonstration = true, .variant = s_.variantNo, .student = {}, .group = {}});
}

// Builds the task from what was told before plus the part just typed. For variant 213.1 the
// records grow from the number alone to number and name, then to number, name and group; a closing
// call with All adds nothing if all three are still the same.
void DialogSteps::recordTask(float variant, TaskPart typed) {
    // Until the form's header is typed the state holds the blanks of its reset, not the student's.
    journal::TaskChosen task{.demonstration = false, .variant = variant, .student = {}, .group = {}};
    if (toldTask_) task.student = toldTask_->student, task.group = toldTask_->group;
    if (typed == TaskPart::Name || typed == TaskPart::All) task.student = utf8FromCp866(s_.studentName);
    if (typed == TaskPart::Group || typed == TaskPart::All) task.group = utf8FromCp866(s_.groupName);
    if (toldTask_ && toldTask_->variant == task.variant && toldTask_->student == task.student &&
        toldTask_->group == task.group)
        return;
    // The copy is kept before the move, which may leave `task` without its texts.
    toldTask_ = task;
    log_.record(std::move(task));
}

void DialogSteps::endRoad(Step from) {
    roadOpen_ = false;
    log_.record(journal::RoadEnded{declines(from) ? journal::EndKind::Left : journal::EndKind::Finished,
                                   report_.failure()});
}

// Takes the number as it stood before the form ran, since the state's own may have been raised by
// then. The task is recorded first, so that it precedes its verification.
void DialogSteps::recordVerification(float typedVariant, FormVerdict verdict) {
    recordTask(typedVariant, TaskPart::All);
    const bool passed = verdict == FormVerdict::Accepted;
    journal::VerificationDone verification{.passed = passed, .outside = {}, .values = {}};
    for (const TestedValue& v : testedValues(entries_, s_)) {
        // A value outside its bounds is named here and still listed with the others below.
        if (v.outside) verification.outside.push_back(v.name);
        verification.values.push_back({v.name, utf8FromCp866(v.typed), v.entered, v.reference});
    }
    log_.record(std::move(verification));
    if (passed) return;
    const bool used = verdict == FormVerdict::Overridden;
    // An overridden form gives used and 0 wrong codes, a refused one with an entry gives 1, and a
    // refused one without an entry gives 0. The entry's text itself is not recorded.
    log_.record(journal::OverrideDone{.used = used, .wrongCodes = !used && !s_.overrideEntry.empty() ? 1 : 0, .by = {}});
}

void DialogSteps::recordGivenDesign() {
    journal::GivenDesignDone given;
    // The labels are plain strings beside the fields they name, so the compiler does not notice
    // when a label and its value no longer match.
    given.values = {
        {"Fzad", s_.Fzad},
        {"heatFlowGiven", s_.heatFlowGiven},
        {"shellDiamGiven", s_.shellDiamGiven},
        {"deGiven", s_.deGiven},
        {"dvnGiven", s_.dvnGiven},
        {"lengthGiven", s_.lengthGiven},
        {"powerGiven", s_.powerGiven},
        {"powerRatioGiven", s_.powerRatioGiven},
        {"kGiven", s_.kGiven},
        {"DtcpGiven", s_.DtcpGiven},
        {"tubesGiven", s_.tubesGiven},
        {"tw1Given", s_.tw1Given},
        {"tw2Given", s_.tw2Given},
        {"w1Given", s_.w1Given},
        {"w2Given", s_.w2Given},
        {"re1Given", s_.re1Given},
        {"re2Given", s_.re2Given},
        {"alpha1Given", s_.alpha1Given},
        {"alpha2Given", s_.alpha2Given},
        {"power1Given", s_.power1Given},
        {"power2Given", s_.power2Given},
        {"xi1Given", s_.xi1Given},
        {"xi2Given", s_.xi2Given},
        {"prWall1Given", s_.prWall1Given},
        {"prWall2Given", s_.prWall2Given},
    };
    log_.record(std::move(given));
}

void DialogSteps::recordArea(AreaResult result) {
    const journal::AreaVerdict verdict = result == AreaResult::Accepted ? journal::AreaVerdict::Accepted
                                         : result == AreaResult::Zero   ? journal::AreaVerdict::Zero
                                                                        : journal::AreaVerdict::Rejected;
    log_.record(journal::AreaChecked{.entered = s_.areaEntry, .Fzad = s_.Fzad, .verdict = verdict});
}

// The figures are taken from the state whether or not the search succeeded; after a failure they
// are just what it held when the search stopped, so `found` has to be read first.
void DialogSteps::recordSearch(CalcOutcome outcome, const SearchStats& stats) {
    const bool found = outcome == CalcOutcome::Done;
    log_.record(journal::SearchDone{.found = found,
                                    .Fopt = s_.Fopt,
                                    .tubes = s_.tubesOpt,
                                    .dF = s_.DF,
                                    .evaluations = stats.evaluations,
                                    .limit = found ? std::string() : report_.failure()});
}

}  // namespace kelm
