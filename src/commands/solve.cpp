// `kelm solve`: the instructor's answer key on the command line, behind the instructor code.
#include "commands/solve.h"

#include <charconv>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/command_line.h"
#include "base/cp866.h"
#include "base/fault.h"
#include "base/output.h"
#include "base/utf8_decoder.h"
#include "chart/chart_picture.h"
#include "console/png.h"
#include "commands/answer_key.h"
#include "commands/hidden_entry.h"
#include "verify/code_checker.h"

namespace kelm {

namespace {

// The code typed here in UTF-8, as the dialog's hidden entry would hold it (code page 866); a
// character that the entry could not take leaves nothing that could match.
std::string heldAsTyped(std::string_view utf8) {
    std::string held;
    for (const Utf8Result& r : decodeUtf8(utf8)) {
        const auto byte = r.kind == Utf8Result::Character ? cp866OfUnicode(r.cp) : std::nullopt;
        if (!byte) return {};
        held += static_cast<char>(*byte);
    }
    return held;
}

struct SolveOptions {
    std::string target;  // a variant number or "all"
    bool json = false;
    std::string chartPath;  // --chart FILE.png: the finished chart of the variant
    int chartScale = 3;
};

// The variant a target names: digits only, the range checked on the whole number read.
std::optional<float> variantNamed(const std::string& target) {
    const char* first = target.data();
    const char* last = first + target.size();
    long v = 0;
    const auto [ptr, ec] = std::from_chars(first, last, v);
    const bool number = ec == std::errc() && ptr == last && first != last && *first != '-';
    const long hundred = v / 100, rest = v % 100;
    const bool task = hundred >= 1 && hundred <= 8 && rest >= 1 && rest <= 48;
    if (!number || !(task || v == 849)) return std::nullopt;
    return static_cast<float>(v);
}

// Writes the chart of one solved variant as the dialog would draw it after the search.
int writeChart(float variant, const SolveOptions& opt) {
    const SolvedVariant solved = solveVariant(variant);
    if (!solved.run.searched || solved.status != "ok") {
        std::fprintf(stderr, "kelm solve: no chart for variant %g: %s\n", double(variant),
                     solved.status.c_str());
        return 1;
    }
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

// The answer key of `variants` behind the instructor code.
int solve(const std::vector<float>& variants, const SolveOptions& opt, CodeChecker& code) {
    const std::optional<std::string> typed = readHiddenLine("Instructor code: ");
    const CodeVerdict verdict = typed ? code.check(heldAsTyped(*typed)) : CodeVerdict::Wrong;
    if (verdict == CodeVerdict::Unchecked) {
        // The config file is unusable, or the hash could not be computed: nothing is let through, and
        // the code is not called wrong.
        std::fprintf(stderr, "kelm solve: %s\n", code.problem().c_str());
        return 1;
    }
    if (verdict != CodeVerdict::Accepted) {
        std::fputs("kelm solve: wrong instructor code\n", stderr);
        return 1;
    }

    const std::string out = answerKey(variants, opt.json);
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (!finishStandardOutput("kelm solve")) return 1;
    return opt.chartPath.empty() ? 0 : writeChart(variants.front(), opt);
}

}  // namespace

void addSolveCommand(CLI::App& app, CommandAction& run, CodeChecker& code) {
    auto opt = std::make_shared<SolveOptions>();
    CLI::App* cmd = app.add_subcommand(
        "solve",
        "the instructor's answer key for one variant or for all of them, behind the instructor code");
    cmd->add_option("VARIANT", opt->target,
                    "a task (101-148, 201-248, ..., 801-848), 849 (the demonstration) or all")
        ->required()
        ->type_name("");
    cmd->footer(
        "It asks for the instructor code first (a hidden entry on a terminal, otherwise one line of\n"
        "standard input). Exit status: 0 done, 1 a wrong code, a code that could not be checked (a\n"
        "config file that refuses every code, no memory for the hash) or output that cannot be\n"
        "written, 2 wrong command line.");
    cmd->add_flag("--json", opt->json, "one JSON object a line instead of the text");
    addValueOption(*cmd, "--chart", "FILE.png", "also writes the variant's temperature chart as a PNG",
                   "a file name", [opt](const std::string& v) {
                       opt->chartPath = v;
                       return !v.empty();
                   });
    addValueOption(*cmd, "--scale", "N", "every pixel of the chart as N x N (default 3)",
                   "a whole number from 1 to 16", [opt](const std::string& v) {
                       const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), opt->chartScale);
                       return ec == std::errc() && ptr == v.data() + v.size() && opt->chartScale >= 1 &&
                              opt->chartScale <= 16;
                   });
    cmd->callback([opt, &run, &code] {
        const std::string& target = opt->target;
        std::vector<float> variants;
        if (target == "all") {
            if (!opt->chartPath.empty()) usageError("--chart takes one variant");
            variants = allVariants();
        } else if (const std::optional<float> v = variantNamed(target)) {
            variants.push_back(*v);
        } else {
            usageError("no variant " + target +
                       " (the tasks are 101–148, …, 801–848; 849 is the demonstration)");
        }
        run = [opt, variants = std::move(variants), &code] { return solve(variants, *opt, code); };
    });
}

}  // namespace kelm
