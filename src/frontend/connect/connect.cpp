#include "frontend/connect/connect.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/cp866.h"
#include "base/utf8_decoder.h"
#include "console/console.h"
#include "console/graphics_image.h"
#include "frontend/connect/server_url.h"
#include "frontend/connect/session_link.h"
#include "frontend/print/print.h"
#include "protocol/protocol.h"
#include "frontend/terminal/terminal.h"
#include "frontend/window/window.h"

namespace kelm {

using namespace std::chrono_literals;

namespace {

// The slice in which keys are waited for between looks at the connection.
constexpr auto kSlice = 10ms;
// After Ctrl+C (or a closed terminal or window) the server's end of the session is waited for so long.
constexpr auto kEndWait = 2s;
// The text screen's .txt waits so long for its .png before it is saved alone.
constexpr auto kPrintPairWait = 1s;
// The prints that may wait for the server at once (one for each press of the print key), and the size
// of one file of them: a screen's picture is a few dozen KiB.
constexpr int kMaxPrintsAsked = 4;
constexpr std::size_t kMaxPrintFileBytes = 1u << 20;

constexpr const char* kLostLine = "Связь с сервером прервана.";
constexpr const char* kReconnectingLine = "Связь прервана, восстанавливаю…";
constexpr const char* kGoneLine = "Сеанс на сервере уже закончен.";
constexpr const char* kBackLine = "Связь восстановлена.";
// A lost connection is tried again for so long (the server's default resume time), with waits that
// grow from the first to the last.
constexpr auto kReconnectFor = std::chrono::minutes(10);
constexpr std::chrono::milliseconds kFirstRetry = 500ms, kLastRetry = 5s;
constexpr const char* kPressAKey = " Нажмите любую клавишу.";

// Console needs a Keyboard, but here the keys come from the front-end and go to the server. A read
// from this one reports the end of input instead of blocking.
class NoKeys : public Keyboard {
  public:
    Key readKey() override { return Key{Key::EndOfInput, 0}; }
};

// The message of a key for the server, as the session's entry takes it.
std::string keyMessage(const Key& k) {
    using namespace protocol;
    switch (k.kind) {
        case Key::Char:
            return encode(TypedText{utf8FromCp866(std::string(1, k.ch))});
        case Key::Refused:
            return encode(TypedText{"\xEF\xBF\xBD"});  // a character code page 866 lacks: refused there too
        case Key::Enter:
            return encode(KeyMsg{KeyCode::Enter});
        case Key::Backspace:
            return encode(KeyMsg{KeyCode::Backspace});
        case Key::Left:
            return encode(KeyMsg{KeyCode::Left});
        case Key::Esc:
            return encode(KeyMsg{KeyCode::Esc});
        default:
            return encode(KeyMsg{KeyCode::Right});  // a key the entry ignores
    }
}

// The files of one print from the server, saved as the print keys save them on the machine: the text
// screen's .txt and .png under one free name, the chart's .png alone. Only a print that the user asked
// for with his own print key is saved, each file at most kMaxPrintFileBytes: whatever else a server
// sends is dropped, so that it can never fill the user's folder.
class PrintSaver {
  public:
    // The print key was pressed: one print more may come (at most kMaxPrintsAsked wait at once).
    void asked() { asked_ = std::min(asked_ + 1, kMaxPrintsAsked); }
    template <class Report>
    void add(const protocol::PrintFile& file, Report report) {
        const auto dot = file.name.rfind('.');
        if (dot == std::string::npos || file.name.rfind("kelm-", 0) != 0) return;
        if (file.content.size() > kMaxPrintFileBytes) return;
        // A file of the print being put together, or the first of one that was asked for.
        if (!(pending_ && pending_->stem == file.name.substr(0, dot)) && asked_ == 0) return;
        const std::string stem = file.name.substr(0, dot), extension = file.name.substr(dot);
        if (extension != ".txt" && extension != ".png") return;
        if (pending_ && pending_->stem == stem && extension == ".png") {
            pending_->files.push_back({extension, file.content});
            flush(report);
            return;
        }
        flush(report);
        --asked_;
        if (extension == ".txt") {
            pending_ = Pending{stem, {{extension, file.content}}, std::chrono::steady_clock::now()};
        } else {
            pending_ = Pending{stem, {{extension, file.content}}, {}};
            flush(report);
        }
    }
    template <class Report>
    void flushIfLate(Report report) {
        if (pending_ && std::chrono::steady_clock::now() - pending_->at > kPrintPairWait) flush(report);
    }
    template <class Report>
    void flush(Report report) {
        if (!pending_) return;
        const SavedScreen saved = saveScreenFiles(pending_->stem, std::move(pending_->files));
        pending_.reset();
        report(saved);
    }

  private:
    struct Pending {
        std::string stem;
        std::vector<ScreenFile> files;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<Pending> pending_;
    int asked_ = 0;  // prints asked for and not yet begun
};

// The defaults describe a normal end with nothing to print. The texts are kept here because the
// display still owns the screen while play() runs.
struct Outcome {
    int status = kExitOk;
    std::string message;  // for standard output (a numeric fault's line)
    std::string error;    // for standard error
};

// The session on one front-end until its end, the connection's end or an interrupt. A connection
// that is lost is opened again with the session's resume token until the server takes it back, says
// the session is gone, or cannot be reached for kReconnectFor.
Outcome play(FrontEnd& display, std::unique_ptr<SessionLink>& linkHolder, const ServerUrl& url) {
    using namespace protocol;
    NoKeys noKeys;
    Console con(display, noKeys, 0us);
    ScreenReplica replica;
    bool dirty = true;
    PrintSaver printer;
    const auto report = [&](const SavedScreen& saved) {
        if (saved.ok()) return;
        display.bell();
        display.showMessage(failureLine(saved, 80));
    };
    display.onPrintKey([&] {
        printer.asked();
        linkHolder->send(encode(KeyMsg{KeyCode::Print}));
    });
    std::string token;  // the session's resume token, once the server gave it
    linkHolder->send(encode(Attach{kProtocolVersion, {}}));

    const auto show = [&] {
        if (!dirty) return;
        dirty = false;
        const CursorMsg c = replica.cursor();
        if (replica.mode() == ScreenMode::Graphics) {
            const SplitGraphics split =
                decomposeGraphics(replica.graphicsColours(), replica.background(), replica.palette());
            con.mirror(ScreenMode::Graphics, replica.text(), split.text, split.screen, c.row + 1, c.col + 1);
        } else {
            GraphicsScreen none;
            con.mirror(ScreenMode::Text, replica.text(), TextGrid{40}, none, c.row + 1, c.col + 1);
        }
        display.present(con);
    };

    std::optional<End> end;
    std::optional<std::string> lost;  // why the connection ended without the session's end
    std::string notice;
    std::optional<std::chrono::steady_clock::time_point> interruptedAt;
    int interruptStatus = kExitInterrupted;
    bool sawHello = false, sawSession = false;
    // Opens the connection again and asks for the session back; false when the time is up, the
    // user interrupted, or the front-end went away.
    const auto reconnect = [&]() -> bool {
        clearInterrupt();
        display.showMessage(kReconnectingLine);
        const auto until = std::chrono::steady_clock::now() + kReconnectFor;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
        linkHolder->close();
        for (;;) {
            const auto retryAt = std::chrono::steady_clock::now() + wait;
            while (std::chrono::steady_clock::now() < retryAt) {
                if (interruptRequested() || display.gone()) return false;
                display.keyWithin(kSlice, false);  // keys typed meanwhile go nowhere
            }
            try {
                auto fresh = SessionLink::open(url, std::chrono::seconds(5));
                fresh->send(encode(Attach{kProtocolVersion, token}));
                linkHolder = std::move(fresh);
                sawHello = sawSession = false;
                return true;
            } catch (const ConnectError&) {
            }
            if (std::chrono::steady_clock::now() > until) return false;
            wait = std::min(wait * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLastRetry));
        }
    };

    while (!end && !lost) {
        SessionLink& link = *linkHolder;
        std::vector<std::string> taken;
        // A Batch's messages are taken one by one, as if each had come alone.
        for (std::string& bytes : link.take())
            for (std::string& part : batchParts(bytes)) taken.push_back(std::move(part));
        for (const std::string& bytes : taken) {
            const Decoded d = decode(bytes);
            if (!d.message) {
                lost = "the server sent a message this kelm does not know (" + d.error + ")";
                break;
            }
            const Message& m = *d.message;
            if (const auto* h = std::get_if<Hello>(&m)) {
                if (h->version != kProtocolVersion) {
                    lost = "the server speaks version " + std::to_string(h->version) + " of the screen protocol, "
                           "this kelm version " + std::to_string(kProtocolVersion);
                    break;
                }
                // The server's greeting comes before the Session; the session's own Hello after it
                // starts the screen over, and what follows rebuilds it.
                if (sawSession) {
                    replica.apply(m);
                    dirty = true;
                }
                sawHello = true;
            } else if (!sawHello) {
                lost = "the server sent no greeting";
                break;
            } else if (replica.apply(m)) {
                dirty = true;
            } else if (std::holds_alternative<Beep>(m)) {
                show();
                display.bell();
            } else if (const auto* f = std::get_if<PrintFile>(&m)) {
                printer.add(*f, report);
            } else if (const auto* n = std::get_if<Notice>(&m)) {
                show();
                notice = withoutControls(n->text);
                display.showMessage(notice);
            } else if (const auto* e = std::get_if<End>(&m)) {
                end = *e;
                break;
            } else if (const auto* s = std::get_if<SessionMsg>(&m)) {
                if (s->state == SessionState::Gone) {
                    notice = kGoneLine;
                    lost = "the server has ended the session meanwhile";
                    break;
                }
                if (s->state == SessionState::Resumed) display.showMessage(kBackLine);
                token = s->token;
                sawSession = true;
            } else if (std::holds_alternative<RoadMsg>(m) || std::holds_alternative<Pong>(m)) {
            } else {
                lost = "the server sent a message that is not for a viewer";
                break;
            }
        }
        show();
        printer.flushIfLate(report);
        if (end || lost) break;
        if (const auto why = link.ended()) {
            // A connection that broke is tried again; one the server closed (the session's end, its
            // limits, the server's stop, another viewer that took the session over) is not.
            if (!token.empty() && link.closeCode() == 0 && !interruptRequested() && !display.gone()) {
                if (reconnect()) continue;
                if (interruptRequested() || display.gone()) break;
            }
            lost = notice.empty() ? *why : notice;
            break;
        }
        if (interruptRequested() || display.gone()) {
            // Ctrl+C, a signal, a closed terminal or window: the session is ended as on the machine,
            // and its end waited for a moment.
            if (!interruptedAt) {
                interruptStatus = display.interruption().status;
                interruptedAt = std::chrono::steady_clock::now();
                linkHolder->send(encode(KeyMsg{KeyCode::Interrupt}));
            } else if (std::chrono::steady_clock::now() - *interruptedAt > kEndWait) {
                break;
            }
            std::this_thread::sleep_for(kSlice);
            continue;
        }
        const CursorMsg c = replica.cursor();
        if (const auto key = display.keyWithin(kSlice, c.shown)) linkHolder->send(keyMessage(*key));
    }
    printer.flush(report);

    Outcome out;
    if (interruptedAt) {
        out.status = interruptStatus;
    } else if (end) {
        out.status = end->status;
        out.message = end->message;
    } else if (lost) {
        // The student sees why on the screen, and the screen stays until a key.
        clearInterrupt();
        display.showMessage(std::string(notice.empty() ? kLostLine : notice.c_str()) + kPressAKey);
        while (!interruptRequested() && !display.gone())
            if (display.keyWithin(kSlice, false)) break;
        out.status = kExitServerUnavailable;
        out.error = "kelm: the connection to " + url.text() + " was lost: " + *lost;
    }
    display.onPrintKey({});
    return out;
}

// Every text that came from the server (the end's message, a close reason) reaches the terminal
// without its control characters: a server cannot write escape sequences to the user's terminal.
int finishOutcome(const Outcome& out) {
    if (!out.error.empty()) std::fprintf(stderr, "%s\n", withoutControls(out.error).c_str());
    if (!out.message.empty()) std::printf("%s\n", withoutControls(out.message).c_str());
    return out.status;
}

int runTerminal(const ConnectOptions& options, const ServerUrl& url) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        std::fputs("kelm: needs a terminal for its standard input and output\n", stderr);
        return kExitNoTerminal;
    }
    std::unique_ptr<SessionLink> link;
    try {
        link = SessionLink::open(url);
    } catch (const ConnectError& e) {
        std::fprintf(stderr, "kelm: %s\n", e.what());
        return kExitServerUnavailable;
    }
    Outcome out;
    try {
        TerminalDisplay display(options.graphics);
        out = play(display, link, url);
        display.close(out.status, {});
    } catch (const ProgramInterrupted&) {
        out.status = terminationSignal() ? exitStatusOfSignal(terminationSignal()) : kExitInterrupted;
    }
    link->close();
    return finishOutcome(out);
}

int runWindowClient(const ConnectOptions&, const ServerUrl& url) {
    std::unique_ptr<SessionLink> link;
    std::string refused;
    bool full = false;
    try {
        link = SessionLink::open(url);
    } catch (const ConnectError& e) {
        refused = e.what();
        full = e.serverFull();
    }
    Outcome out;
    try {
        WindowDisplay display;
        if (link) {
            out = play(display, link, url);
        } else {
            // Started from the desktop, the window is the only place a student looks: it says so there.
            NoKeys noKeys;
            Console con(display, noKeys, 0us);
            display.present(con);
            display.showMessage(std::string(full ? "Сервер занят: все места заняты, попробуйте позже."
                                                 : "Нет связи с сервером.") +
                                kPressAKey);
            while (!interruptRequested() && !display.gone())
                if (display.keyWithin(kSlice, false)) break;
            out.status = kExitServerUnavailable;
            out.error = "kelm: " + refused;
        }
        display.close(out.status, {});
    } catch (const ProgramInterrupted&) {
        out.status = WindowDisplay::terminationSignal() ? exitStatusOfSignal(WindowDisplay::terminationSignal())
                                                         : kExitInterrupted;
    }
    if (link) link->close();
    return finishOutcome(out);
}

}  // namespace

int runConnect(const ConnectOptions& options) {
    // Parsed here as well as in the command's callback, so a caller that fills in the options
    // itself also gets the usage status for a wrong address.
    const auto url = parseServerUrl(options.url);
    if (!url) {
        std::fprintf(stderr, "kelm: '%s' is no server address (ws://HOST[:PORT][/PATH], wss://, http:// or https://)\n",
                     options.url.c_str());
        return kExitUsage;
    }
    // Set before either front-end starts, since files can arrive for saving as soon as the session
    // runs.
    setPrintFolder(options.printDir);
    try {
        // --window decides alone; without it the choice rests on standard input and the two
        // display variables. The --graphics choice is used by the terminal only.
        if (options.window ||
            windowWanted(isatty(STDIN_FILENO) != 0, std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY")))
            return runWindowClient(options, *url);
        return runTerminal(options, *url);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelm: %s\n", e.what());
        return kExitInternal;
    }
}

void addClientOptions(CLI::App& app, ConnectOptions& options) {
    addWindowOption(app, options);
    addGraphicsOption(app, options, OptionsOf::ThinClient);
    addPrintDirOption(app, options);
}

void addConnectCommand(CLI::App& app, CommandAction& run) {
    // Shared because the parse and the run come after this function has returned: the callback and
    // the action each hold a copy of the pointer. `run` is held by reference and must itself last
    // until the parse.
    auto options = std::make_shared<ConnectOptions>();
    CLI::App* cmd = app.add_subcommand(
        "connect", "runs a session of a kelm server (kelm serve) here, in the terminal or in the window");
    cmd->add_option("URL", options->url,
                    "ws://HOST[:PORT][/PATH], wss://... (TLS), or the server's page http://... or https://...; a "
                    "path that is empty or ends with / gets \"session\" after it")
        ->required()
        ->type_name("");
    addClientOptions(*cmd, *options);
    cmd->footer(
        "The server runs the program, checks the instructor code and keeps the journal; this kelm shows its\n"
        "screens and sends the keys. Exit status: as the program's own (0, 3, 129, 130, ...); 69 when the\n"
        "server cannot be reached, refuses the session or goes away during it.");
    cmd->callback([options, &run] {
        // A wrong address is refused during the parse. Otherwise the callback only stores the
        // action, and nothing connects until the caller runs it.
        if (!parseServerUrl(options->url))
            usageError("'" + options->url + "' is no server address (ws://HOST[:PORT][/PATH], wss://, http:// or https://)");
        run = [options] { return runConnect(*options); };
    });
}

// The variable outranks the file as soon as it is set. One that is empty or blank yields no server
// and the file is not consulted, so an empty variable switches the file's entry off.
std::optional<std::string> labServerOf(const char* variable, const std::optional<std::string>& fileText) {
    const auto trimmed = [](std::string s) {
        const auto first = s.find_first_not_of(" \t\r");
        if (first == std::string::npos) return std::string();
        // For "  lab\r" the first kept character is at 2 and the last at 4, which gives a length
        // of 3 and "lab". Removing \r lets files with Windows line ends work.
        return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
    };
    if (variable) {
        std::string v = trimmed(variable);
        if (v.empty()) return std::nullopt;
        return v;
    }
    if (!fileText) return std::nullopt;
    std::istringstream lines(*fileText);
    for (std::string line; std::getline(lines, line);) {
        line = trimmed(line);
        // Blank lines and # comments are passed over; the first other line is the answer, and
        // later ones are ignored.
        if (line.empty() || line.front() == '#') continue;
        return line;
    }
    return std::nullopt;
}

std::optional<std::string> labServer() {
    std::optional<std::string> text;
    std::ifstream in(kLabServerFile);
    if (in) {
        // At most the first 4096 bytes are read, and an address beyond them is not found. The
        // string is then cut to what was really read: a 20-byte file gives 20 characters. A file
        // that cannot be opened leaves the text unset.
        std::string s(4096, '\0');
        in.read(s.data(), static_cast<std::streamsize>(s.size()));
        s.resize(static_cast<std::size_t>(in.gcount()));
        text = s;
    }
    return labServerOf(std::getenv("KELM_SERVER"), text);
}

}  // namespace kelm
