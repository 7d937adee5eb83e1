// `kelm solve`: the instructor's answer key on the command line, behind the instructor code.
#include "solve/solve.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/cp866.h"
#include "base/fault.h"
#include "base/output.h"
#include "base/utf8_decoder.h"
#include "chart/chart_picture.h"
#include "frontend/print/png.h"
#include "solve/answer_key.h"
#include "solve/hidden_entry.h"
#include "verify/code_checker.h"

namespace kelm {

namespace {

// The code typed here in UTF-8, as the dialog's hidden entry would hold it (code page 866); a
// character that the entry could not take leaves nothing that could match.
std::string heldAsTyped(std::string_view utf8) {
    std::string held;
    for (const Utf8Result& r : decodeUtf8(utf8)) {
        const auto byte = r.kind == Utf8Result::Character ? cp866OfUnicode(r.cp) : std::nullopt;
        // One unreadable or unmappable character drops the whole entry. Skipping just that
        // character would turn "a€b" into "ab", which could match a different code.
        if (!byte) return {};
        held += static_cast<char>(*byte);
    }
    return held;
}

// An empty target or chartPath means "not given", which is what solveCommand tests after the loop.
// Without --chart the scale is read and checked but has no effect.
struct SolveOptions {
    std::string target;  // a variant number or "all"
    bool json = false;
    std::string chartPath;  // --chart FILE.png: the finished chart of the variant
    int chartScale = 3;
};

const char* kUsage = "usage: kelm solve VARIANT|all [--json] [--chart FILE.png [--scale N]]\n";

// Writes the chart of one solved variant as the dialog would draw it after the search.
int writeChart(float variant, const SolveOptions& opt) {
    const SolvedVariant solved = solveVariant(variant);
    // Both tests are needed: the picture shows a finished search, so a variant whose search never
    // ran has nothing to draw, whatever its status says.
    if (!solved.road.searched || solved.status != "ok") {
        std::fprintf(stderr, "kelm solve: no chart for variant %g: %s\n", double(variant),
                     solved.status.c_str());
        return 1;
    }
    // NumericFault has its own handler, placed first, so that its code and line reach the message
    // instead of a general text.
    try {
        writePngFile(finishedChartImage(solved.result, opt.chartScale), opt.chartPath);
    } catch (const NumericFault& f) {
        std::fprintf(stderr, "kelm solve: the chart stops with fault %d at line %ld\n", f.code(), f.place());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelm solve: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

// Ends with 2 for a bad command line, 1 for a refused code, failed output or failed chart, and 0
// otherwise. The whole command line is checked before the code is asked for, and nothing is solved
// before the code is accepted.
int solveCommand(const std::vector<std::string>& args, CodeChecker& code) {
    SolveOptions opt;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--json") {
            opt.json = true;
        } else if (a == "--chart" || a == "--scale") {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "kelm solve: %s needs a value\n%s", a.c_str(), kUsage);
                return 2;
            }
            // The next argument is taken as the value whatever it looks like: "--chart --json"
            // names a file "--json" and does not switch JSON on.
            const std::string& value = args[++i];
            if (a == "--chart") {
                if (value.empty()) {
                    std::fputs("kelm solve: --chart needs a file name\n", stderr);
                    return 2;
                }
                opt.chartPath = value;
            } else {
                char* end = nullptr;
                const long scale = std::strtol(value.c_str(), &end, 10);
                // The end test refuses "3x". An empty value reads as 0 and fails the lower bound,
                // and an overflowing one is clamped by strtol to a limit of long and fails the
                // range too.
                if (*end != '\0' || scale < 1 || scale > 16) {
                    std::fprintf(stderr, "kelm solve: --scale takes a whole number from 1 to 16\n");
                    return 2;
                }
                opt.chartScale = static_cast<int>(scale);
            }
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return finishStandardOutput("kelm solve") ? 0 : 1;
        } else if (!a.empty() && a[0] == '-') {
            // A negative number lands here as well: "-101" is reported as an unknown option, not
            // as a missing variant.
            std::fprintf(stderr, "kelm solve: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        } else if (opt.target.empty()) {
            // An empty argument leaves target empty, so a later argument can still fill it; alone
            // it ends in the usage message below.
            opt.target = a;
        } else {
            std::fprintf(stderr, "kelm solve: one variant or \"all\" only\n%s", kUsage);
            return 2;
        }
    }
    if (opt.target.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // writeChart draws a single variant, the front of the list, so "all" has no meaning for it.
    if (!opt.chartPath.empty() && opt.target == "all") {
        std::fputs("kelm solve: --chart takes one variant\n", stderr);
        return 2;
    }
    std::vector<float> variants;
    if (opt.target == "all") {
        variants = allVariants();
    } else {
        // Digits only, and the range checked on the whole number read.
        const char* first = opt.target.data();
        const char* last = first + opt.target.size();
        long v = 0;
        const auto [ptr, ec] = std::from_chars(first, last, v);
        // from_chars takes neither leading blanks nor a plus sign. "305x" stops before the end and
        // fails the ptr test; a number too large for long fails through ec.
        const bool number = ec == std::errc() && ptr == last && first != last && *first != '-';
        // 305 splits into 3 and 5 and is a task; 150 gives rest 50 and is refused. 849 gives 8 and
        // 49, just past the last task, so it needs its own test.
        const long hundred = v / 100, rest = v % 100;
        const bool task = hundred >= 1 && hundred <= 8 && rest >= 1 && rest <= 48;
        if (!number || !(task || v == 849)) {
            std::fprintf(
                stderr,
                "kelm solve: no variant %s (the tasks are 101–148, …, 801–848; 849 is the demonstration)\n",
                opt.target.c_str());
            return 2;
        }
        variants.push_back(static_cast<float>(v));
    }

    const std::optional<std::string> typed = readHiddenLine("Instructor code: ");
    // No entry at all counts as a wrong code, and the checker is not called.
    const CodeVerdict verdict = typed ? code.check(heldAsTyped(*typed)) : CodeVerdict::Wrong;
    if (verdict == CodeVerdict::Unchecked) {
        // The config file exists but says nothing usable: no code is let through.
        std::fprintf(stderr, "kelm solve: every instructor code is refused: %s\n", code.problem().c_str());
        return 1;
    }
    // Tested against Accepted, not against Wrong, so that any other verdict also stops here.
    if (verdict != CodeVerdict::Accepted) {
        std::fputs("kelm solve: wrong instructor code\n", stderr);
        return 1;
    }

    const std::string out = answerKey(variants, opt.json);
    // A short write is not looked at here; finishStandardOutput decides whether the output
    // succeeded, and its failure also keeps the chart from being written.
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (!finishStandardOutput("kelm solve")) return 1;
    return opt.chartPath.empty() ? 0 : writeChart(variants.front(), opt);
}

}  // namespace kelm
