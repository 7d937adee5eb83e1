#include "base/command_line.h"

#include <cstdio>
#include <sstream>
#include <utility>

#include "base/output.h"

namespace kelm {
namespace {

// A wrong command line found by kelm's own rules (the parser's own errors are ParseErrors too).
class UsageError : public CLI::ParseError {
  public:
    explicit UsageError(const std::string& what) : CLI::ParseError("UsageError", what, kExitUsage) {}
};

// "kelm" and the subcommands chosen on the command line: "kelm solve".
std::string commandName(const CLI::App& app) {
    std::string name = app.get_name();
    for (const CLI::App* sub = &app;;) {
        const auto chosen = sub->get_subcommands();
        if (chosen.empty()) return name;
        sub = chosen.front();
        name += " " + sub->get_name();
    }
}

// Characters, not bytes, of UTF-8 text.
std::size_t utf8Length(const std::string& text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The first argument that no command took, said as a usage error.
void refuseExtras(const CLI::App& app) {
    const std::vector<std::string> extras = app.remaining(true);
    if (!extras.empty()) usageError("unknown argument '" + extras.front() + "'");
}

// Help lines of at most kHelpWidth characters: the descriptions of options and subcommands are
// wrapped at blanks into the column after their names.
constexpr std::size_t kHelpWidth = 100;
constexpr std::size_t kNameColumn = 24;

std::string wrapped(const std::string& text) {
    std::string out;
    std::size_t column = kNameColumn;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        if (column > kNameColumn && column + 1 + utf8Length(word) > kHelpWidth) {
            out += '\n';
            column = kNameColumn;
        } else if (column > kNameColumn) {
            out += ' ';
            ++column;
        }
        out += word;
        column += utf8Length(word);
        start = end + 1;
    }
    return out;
}

class HelpFormatter : public CLI::Formatter {
  public:
    HelpFormatter() { column_width(kNameColumn); }
    std::string make_option_desc(const CLI::Option* opt) const override {
        return wrapped(opt->get_description());
    }
    std::string make_subcommand(const CLI::App* sub) const override {
        std::stringstream out;
        CLI::detail::format_help(out, sub->get_display_name(true), wrapped(sub->get_description()),
                                 column_width_);
        return out.str();
    }
};

}  // namespace

void usageError(const std::string& what) {
    throw UsageError(what);
}

CLI::Option* addValueOption(CLI::App& app, const std::string& name, const std::string& typeName,
                            const std::string& description, const std::string& needs,
                            std::function<bool(const std::string&)> take) {
    CLI::Option* option = app.add_option(
        name,
        [name, needs, take = std::move(take)](const CLI::results_t& values) {
            if (values.size() != 1 || !take(values.front())) usageError(name + " needs " + needs);
            return true;
        },
        description);
    // No value at all is the same usage error as a wrong one, said by the option itself.
    return option->type_name(typeName)->expected(0, 1)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

bool onlyOptionsOf(const CLI::App& app, int argc, const char* const* argv) {
    // Only a word that begins with a dash is looked up: the parser would take a bare one for the name
    // of a positional or of an environment variable.
    const auto optionNamed = [&app](std::string_view word) -> const CLI::Option* {
        if (word.size() < 2 || word.front() != '-') return nullptr;
        return app.get_option_no_throw(std::string(word));
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (const CLI::Option* o = optionNamed(a); o && (o == app.get_help_ptr() || o == app.get_version_ptr()))
            return false;
        if (!a.empty() && a.front() == '-') continue;
        const CLI::Option* before = i > 1 ? optionNamed(argv[i - 1]) : nullptr;
        if (!before || before->get_items_expected_max() == 0) return false;
    }
    return true;
}

const EarlyCommand* earlyCommandOf(std::span<const EarlyCommand> table, int argc, const char* const* argv) {
    if (argc < 2) return nullptr;
    for (const EarlyCommand& c : table)
        if (argv[1] == c.name && (c.takesArguments || argc == 2)) return &c;
    return nullptr;
}

std::optional<int> parseCommandLine(CLI::App& app, int argc, const char* const* argv) {
    try {
        app.parse(argc, argv);
        refuseExtras(app);
        return std::nullopt;
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return finishStandardOutput(commandName(app).c_str()) ? 0 : 1;
    } catch (const CLI::CallForVersion& version) {
        std::printf("%s\n", version.what());
        return finishStandardOutput("kelm") ? 0 : 1;
    } catch (const CLI::ParseError& e) {
        const std::string name = commandName(app);
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", name.c_str(), e.what(), name.c_str());
        return kExitUsage;
    }
}

std::shared_ptr<CLI::Formatter> helpFormatter() {
    return std::make_shared<HelpFormatter>();
}

}  // namespace kelm
