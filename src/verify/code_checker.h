// Checking a typed instructor code: the one question the dialog and the answer key ask of the code.
// The program's own process answers it from the config file (InProcessCodeChecker); an installation
// can answer it elsewhere, so that the process that runs the dialog never holds the code's hash.
#pragma once

#include <string>
#include <string_view>

#include "verify/override_code.h"

namespace kelm {

enum class CodeVerdict {
    Accepted,   // the typed code is the instructor's
    Wrong,      // it is not
    Unchecked,  // no answer could be had (the config file is unusable, no memory, …)
};

class CodeChecker {
  public:
    virtual ~CodeChecker() = default;
    // Checks one typed line, in code page 866 as the hidden entry holds it.
    virtual CodeVerdict check(std::string_view typedCp866) = 0;
    // Why the last check gave Unchecked, in one line; empty otherwise.
    virtual std::string problem() const { return {}; }
};

// Checks against a code read by this process.
class InProcessCodeChecker final : public CodeChecker {
  public:
    explicit InProcessCodeChecker(OverrideCode code) : code_(std::move(code)) {}
    CodeVerdict check(std::string_view typedCp866) override;
    std::string problem() const override { return problem_; }

  private:
    OverrideCode code_;
    std::string problem_;
};

}  // namespace kelm
