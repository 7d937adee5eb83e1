// The dialog driver: the start-up and the frame that opens and closes every cycle.
#include "dialog/dialog.h"

#include <charconv>

#include "base/cp866.h"
#include "dialog/dialog_steps.h"
#include "dialog/dialog_texts.h"
#include "screens/screens.h"
#include "state/tables.h"
#include "task/task_settings.h"

namespace kelm {

// The texts are converted on the first call and live until the program ends, so callers may keep
// the reference. The initializers must follow the order of the members in DialogTexts.
const DialogTexts& dialogTexts() {
    static const DialogTexts t{
        .demoQuestion = cp866("ВЫПОЛНИТЬ ДЕМОНСТРАЦИОННУЮ ПРОГРАММУ y/n "),
        .readinessQuestion = cp866("ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ y/n "),
        .variantNumber = cp866("Номер варианта"),
        .noSuchVariant = cp866("НЕТ ВАРИАНТА С ТАКИМ НОМЕРОМ"),
        .repeatQuestion = cp866("ПОВТОРИТЬ ПРОГРАММУ - (y/n)"),
        .closing = cp866("РАБОТА С ПРОГРАММОЙ KELM ЗАКОНЧЕНА"),
        .zeroValues = cp866("СРЕДИ ВВЕДЕННЫХ ВЕЛИЧИН ЕСТЬ НУЛЕВЫЕ ЗНАЧЕНИЯ"),
        .newData = cp866("ВВЕСТИ НОВЫЕ ДАННЫЕ y/n"),
        .optimizationQuestion = cp866("ПРОВОДИТЬ ОПТИМИЗАЦИЮ (y/n)"),
        .searchRunning = cp866("==============ИДЕТ ОПТИМИЗАЦИЯ ЖДИТЕ============"),
        .chartQuestion = cp866("ВЫДАТЬ НА ЭКРАН ГРАФИК ИЗМЕНЕНИЯ ТЕМПЕРАТУР ТЕПЛОНОСИТЕЛЕЙ (y/n)"),
    };
    return t;
}

// Gives an empty label outside 1 to 10000 (10000 itself excluded). The test is written as a
// negation so that NaN, which fails every comparison, is turned away as well. Fixed form without a
// precision writes the shortest exact text: 12 gives "12", 2.5 gives "2.5".
std::string variantLabel(float variant) {
    if (!(variant >= 1 && variant < 10000)) return {};
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, variant, std::chars_format::fixed).ptr;
    return std::string(text, end);
}

// The dialog is a state machine: each step does its screen work and returns the step to follow,
// until Step::End stops the loop.
void runDialog(DesignState& s, Console& con, CodeChecker& code, journal::RoadLog& log) {
    DialogSteps dialog(s, con, code, log);
    Step step = dialog.startUp();
    while (step != Step::End) step = dialog.run(step);
}

// The demonstration data is loaded before the first question because a "y" there reads
// s_.variantNo at once for the print label.
Step DialogSteps::startUp() {
    showTitleScreen(con_);
    loadDemonstrationData(s_);
    referenceTables();
    return Step::DemoQuestion;
}

// The switch has no default, so a compiler can warn when a new Step lacks a case. End, and a value
// outside the enumeration, come out as End.
Step DialogSteps::runStep(Step step) {
    switch (step) {
        case Step::DemoQuestion:
            return demoQuestion();
        case Step::NewCycle:
            return newCycle();
        case Step::ReadinessQuestion:
            return readinessQuestion();
        case Step::VariantEntry:
            return variantEntry();
        case Step::VariantRejected:
            return variantRejected();
        case Step::RepeatQuestion:
            return repeatQuestion();
        case Step::Closing:
            return closing();
        case Step::ZeroValues:
            return zeroValues();
        case Step::TubeSizesWrong:
            return tubeSizesWrong();
        case Step::DemoDisplay:
            return demoDisplay();
        case Step::TaskDecoding:
            return taskDecoding();
        case Step::Verification:
            return verification();
        case Step::GivenDesignDemo:
            return givenDesignDemo();
        case Step::GivenDesignTask:
            return givenDesignTask();
        case Step::AreaCheck:
            return areaCheck();
        case Step::OptimizationQuestion:
            return optimizationQuestion();
        case Step::Optimization:
            return optimization();
        case Step::ChartQuestion:
            return chartQuestion();
        case Step::End:
            break;
    }
    return Step::End;
}

// Only a lower-case "y" starts the demonstration; every other answer, an empty one included, opens
// a new cycle.
Step DialogSteps::demoQuestion() {
    con_.setColor(14, 4);
    con_.locate(24, 18);
    con_.beep();
    s_.demoAnswer = con_.inputText(dialogTexts().demoQuestion);
    if (s_.demoAnswer == "y") con_.setPrintLabel(variantLabel(s_.variantNo));
    return s_.demoAnswer == "y" ? Step::DemoDisplay : Step::NewCycle;
}

// Removes what the previous cycle or the demonstration left: design state, demonstration answer
// and print label.
Step DialogSteps::newCycle() {
    resetDesignState(s_);
    s_.demoAnswer.clear();
    con_.setPrintLabel({});
    con_.setColor(1, 3);
    con_.clearScreen();
    // The readiness question sets no colour of its own, so each step leading to it must leave 14
    // on 4 behind, as variantRejected also does.
    con_.setColor(14, 4);
    return Step::ReadinessQuestion;
}

Step DialogSteps::readinessQuestion() {
    con_.locate(10, 22);
    con_.beep();
    s_.yesNoAnswer = con_.inputText(dialogTexts().readinessQuestion);
    // Here only "n" declines; any other answer goes on to the variant entry.
    if (s_.yesNoAnswer == "n") {
        con_.clearScreen();
        return Step::RepeatQuestion;
    }
    return Step::VariantEntry;
}

Step DialogSteps::variantEntry() {
    con_.setColor(1, 3);
    con_.clearScreen();
    con_.locate(2, 50);
    s_.variantNo = con_.inputNumber(dialogTexts().variantNumber);
    // The bound is inclusive: 1000 goes on to task decoding, 1001 is rejected.
    return s_.variantNo > 1000 ? Step::VariantRejected : Step::TaskDecoding;
}

// The screen is not cleared, so the message on row 8 stays visible above the readiness question on
// row 10.
Step DialogSteps::variantRejected() {
    con_.setColor(14, 4);
    con_.locate(8, 24);
    con_.printText(dialogTexts().noSuchVariant);
    con_.endLine();
    return Step::ReadinessQuestion;
}

Step DialogSteps::repeatQuestion() {
    con_.setColor(14, 4);
    con_.locate(10, 25);
    con_.beep();
    s_.repeatAnswer = con_.inputText(dialogTexts().repeatQuestion);
    // The screen is cleared whatever the answer, so the closing message also starts on an empty
    // screen.
    con_.setColor(1, 3);
    con_.clearScreen();
    return s_.repeatAnswer == "y" ? Step::NewCycle : Step::Closing;
}

Step DialogSteps::closing() {
    con_.setColor(14, 4);
    con_.locate(10, 20);
    con_.printText(dialogTexts().closing);
    con_.endLine();
    // Set after the message is printed and before the last clearing, so the program ends with
    // colour 7 on 0.
    con_.setColor(7, 0);
    con_.pause(1000);
    con_.beep();
    con_.clearScreen();
    return Step::End;
}

Step DialogSteps::zeroValues() {
    con_.setColor(14, 4);
    con_.locate(12, 20);
    con_.beep();
    con_.printText(dialogTexts().zeroValues);
    con_.endLine();
    con_.locate(14, 26);
    s_.yesNoAnswer = con_.inputText(dialogTexts().newData);
    // A "y" returns to the variant entry, not to NewCycle, so the design state is not reset and
    // the print label is not cleared on this path.
    if (s_.yesNoAnswer == "y") {
        con_.setColor(1, 3);
        con_.clearScreen();
        return Step::VariantEntry;
    }
    con_.clearScreen();
    return Step::RepeatQuestion;
}

// The message and the question were shown by the tube-size check, in yellow on red.
Step DialogSteps::tubeSizesWrong() {
    // Nothing is asked here; the branch relies on the answer already being in s_.yesNoAnswer.
    if (s_.yesNoAnswer == "y") {
        con_.setColor(1, 3);
        con_.clearScreen();
        return Step::VariantEntry;
    }
    con_.setColor(14, 4);
    con_.clearScreen();
    return Step::RepeatQuestion;
}

}  // namespace kelm
