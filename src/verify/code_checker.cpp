#include "verify/code_checker.h"

namespace kelm {

CodeVerdict InProcessCodeChecker::check(std::string_view typedCp866) {
    problem_ = code_.problem();
    if (!problem_.empty()) return CodeVerdict::Unchecked;
    return code_.matches(typedCp866) ? CodeVerdict::Accepted : CodeVerdict::Wrong;
}

}  // namespace kelm
