// Saving what the screen shows into files: the program's print screen, for every front-end.
//
// A front-end calls saveScreen when the user asks to print (Ctrl+P, F12, a Print key the front-end
// receives) with the console whose screen is shown; the console and the dialog go on untouched.
// What a failure looks like to the user (a beep, a message line) is left to the front-end, which can
// take the line's text from failureLine.
//
// Files, in the print folder (see printFolder):
// - the 80×25 text screen: kelm-<variant>-<YYYYMMDD-HHMMSS>.txt, the 25 rows in UTF-8 with trailing
//   blanks trimmed, and .png of the same name, the cells drawn in the 8×16 code page 866 font in
//   their 16 colours (640×400; blinking cells with their character);
// - the chart's graphics screen: kelm-<variant>-<YYYYMMDD-HHMMSS>.png, the 320×200 picture with its
//   text at 2× (640×400).
// <variant> is the console's print label (Console::printLabel), its digits and the points between
// them ("213.1"); before a task, when the label is empty, the name has no variant part
// (kelm-20261223-141503.txt). The time is local. A saved text screen holds what the eye sees: a
// character in its background's colour is a blank there, as it is in the picture.
// An existing file is never overwritten: the stem gets -2, -3, … until every name of the screen is
// free. Each file is written under a temporary name in the folder first and only then linked to its
// name, so that a failure (a missing, read-only or full folder) leaves no file, partial or whole.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"

namespace kelm {

struct SavedScreen {
    std::vector<std::string> files;  // the paths written (.txt before .png), empty on a failure
    int error = 0;                   // errno of the failure; 0 when saved
    std::string where;               // the folder (or file) that failed
    bool folderExists = false;       // `where` is a folder that is there (ENOENT then: it takes no files)
    bool ok() const { return error == 0; }
};

// The folder set with setPrintFolder (the program's --print-dir, or $KELM_PRINT_DIR) when it is not
// empty, otherwise "." (the working folder).
std::string printFolder();
void setPrintFolder(std::string folder);

// The name of a saved screen without its extension: "kelm-849-20261223-141503". Only the digits of
// the label and the points between digits are taken (at most 12 characters); with none the variant
// part is left out.
std::string printStem(std::string_view label, const std::tm& localTime);

// The text screen as a text file: 25 lines of UTF-8, trailing blanks trimmed, each ended by "\n".
// Cells whose byte is a control character (0–31, 127) show as blanks, as in the terminal, and so do
// cells whose foreground is the colour of their background (blinking or not).
std::string screenText(const TextGrid& text);

// The same for the local time of a moment.
std::string printStem(std::string_view label, std::chrono::system_clock::time_point when);

// The files of what the console shows now, without their stem: the text screen as ".txt" and ".png",
// the chart's graphics screen as ".png". saveScreen writes them; a remote session sends them.
struct ScreenFile {
    std::string extension;
    std::string content;
};
std::vector<ScreenFile> screenFiles(const Console& console);

// Saves the files of one screen under `stem` (a name from printStem) into `folder`, as saveScreen does:
// -2, -3, … after the stem until every name is free, each file whole or not at all. A thin client saves
// the files that its server made so.
SavedScreen saveScreenFiles(std::string_view stem, std::vector<ScreenFile> files,
                            const std::string& folder = printFolder());

// Saves what the console shows now (the text screen, or the chart's graphics screen) into `folder`.
SavedScreen saveScreen(const Console& console, const std::string& folder = printFolder(),
                       std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// The one-line message of a failed save in Russian (UTF-8), at most `width` characters: what failed
// and where ("Экран не сохранён: нет прав на запись в папку /srv/out").
std::string failureLine(const SavedScreen& saved, int width = 80);

}  // namespace kelm
