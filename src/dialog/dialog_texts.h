// The questions and messages of the dialog, in code page 866.
#pragma once

#include <string>

namespace kelm {

struct DialogTexts {
    std::string demoQuestion, readinessQuestion, variantNumber, noSuchVariant, repeatQuestion, closing,
        zeroValues, newData, optimizationQuestion, searchRunning, chartQuestion;
};

const DialogTexts& dialogTexts();

}  // namespace kelm
