// Checking a typed instructor code: the one question the dialog and the answer key ask of the code.
// The program's own process answers it from the config file (InProcessCodeChecker); an installation
// can answer it elsewhere, so that the process that runs the dialog never holds the code's hash.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "verify/override_code.h"

namespace kelm {

class CodeChecker {
  public:
    virtual ~CodeChecker() = default;
    // Checks one typed line, in code page 866 as the hidden entry holds it.
    virtual CodeVerdict check(std::string_view typedCp866) = 0;
    // Why the last check gave Unchecked: one sentence for the user ("every instructor code is
    // refused: …", "the instructor code could not be checked: …"); empty otherwise.
    virtual std::string problem() const { return {}; }
};

// Checks against a code read by this process (a build without the installation's helper, a
// KELM_CONFIG file).
class InProcessCodeChecker final : public CodeChecker {
  public:
    explicit InProcessCodeChecker(OverrideCode code) : code_(std::move(code)) {}
    CodeVerdict check(std::string_view typedCp866) override;
    std::string problem() const override { return problem_; }

  private:
    OverrideCode code_;
    std::string problem_;
};

// Checks through the installation's setgid helper `program` (kelm-check-code), which alone reads the
// code file: this process never holds the hash. A wrong code is answered after the helper's delay.
class HelperCodeChecker final : public CodeChecker {
  public:
    explicit HelperCodeChecker(std::string program) : program_(std::move(program)) {}
    CodeVerdict check(std::string_view typedCp866) override;
    std::string problem() const override { return problem_; }

  private:
    std::string program_;
    std::string problem_;
};

// Refuses every code unchecked, with the reason given (a code file that this installation does not
// check against).
class RefusingCodeChecker final : public CodeChecker {
  public:
    explicit RefusingCodeChecker(std::string problem) : problem_(std::move(problem)) {}
    CodeVerdict check(std::string_view) override { return CodeVerdict::Unchecked; }
    std::string problem() const override { return problem_; }

  private:
    std::string problem_;
};

// The installation's helper: the one the program was built with, and nothing the environment says;
// empty when that file is not there.
std::string codeCheckHelper();
// Names another helper in place of the built one: for a test build of the program only (a build
// option of its own), never reached from the environment or the command line.
void useCheckCodeHelperForTests(std::string program);

// Why `path` cannot serve for checking: where the installation's helper is there, it alone checks
// the code, against the installation's file, so that another file (--config, KELM_CONFIG) is refused
// for checking with this sentence. Empty when `path` may be used.
std::string refusedCodeFile(const std::string& path);

// The checker for the config file `path`: the installation's helper where it is installed (any other
// file than the installation's is then refused, see refusedCodeFile); this process's own reading of
// the file where it is not.
std::unique_ptr<CodeChecker> makeCodeChecker(const std::string& path);

// The checker for a process that may hold the hash (the server): its own reading of `path` wherever
// it may open the file, the installation's helper only where it may not (and the helper is there);
// another file than the installation's is refused where the helper is there.
std::unique_ptr<CodeChecker> makeOwnCodeChecker(const std::string& path);

// One line on standard error when `path` is the installation's file and the documented default code
// is in force for it (no code has been set), with the command that sets one; nothing otherwise.
void warnOfTheDefaultCode(const char* program, const std::string& path);

}  // namespace kelm
