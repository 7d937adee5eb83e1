// The print screen: the screen model into a text file and PNG pictures, never over an existing file.
#include "frontend/print/print.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

#include "base/cp866.h"
#include "console/graphics_image.h"
#include "console/png.h"

namespace kelm {
namespace {

std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Writes all of `bytes` to a new file that must not exist; errno of the failure, or 0. A file left
// half written is removed again.
int writeNewFile(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    int err = 0;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) ::unlink(path.c_str());
    return err;
}

// A file of the screen: its contents, where it was written first, and its extension.
struct Part {
    std::string bytes;
    std::string extension;
    std::string temporary;  // empty: not written (the folder cannot take links; written directly)
};

// Writes the contents under a fresh temporary name in the folder.
int writeTemporary(const std::string& folder, Part& part) {
    static std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 20; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, ".kelm-print-%ld-%08x.tmp", static_cast<long>(::getpid()),
                      static_cast<unsigned>(random()));
        const std::string path = joinPath(folder, name);
        const int err = writeNewFile(path, part.bytes);
        if (err == EEXIST) continue;
        if (err == 0) part.temporary = path;
        return err;
    }
    return EEXIST;
}

// Gives the part its final name, never replacing a file: 0, EEXIST when the name is taken, or the
// errno of another failure. A file system without hard links gets the file written directly.
int publish(Part& part, const std::string& path) {
    if (!part.temporary.empty()) {
        if (::link(part.temporary.c_str(), path.c_str()) == 0) return 0;
        const int err = errno;
        if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK && err != ENOSYS) return err;
        ::unlink(part.temporary.c_str());
        part.temporary.clear();
    }
    return writeNewFile(path, part.bytes);
}

SavedScreen failed(int err, std::string where) {
    SavedScreen s;
    s.error = err;
    struct stat st {};
    s.folderExists = ::stat(where.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    s.where = std::move(where);
    return s;
}

size_t characters(std::string_view utf8) {
    size_t n = 0;
    for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

}  // namespace

namespace {
std::string& printFolderSetting() {
    static std::string folder;
    return folder;
}
}  // namespace

std::string printFolder() {
    const std::string& dir = printFolderSetting();
    return dir.empty() ? std::string(".") : dir;
}

void setPrintFolder(std::string folder) {
    printFolderSetting() = std::move(folder);
}

std::string printStem(std::string_view label, const std::tm& t) {
    // Digits, and a point that stands between two digits: nothing of the label can reach outside the
    // name (no slash, no leading dot, no blank).
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string digits;
    for (size_t i = 0; i < label.size() && digits.size() < 12; ++i) {
        const char c = label[i];
        if (digit(c) ||
            (c == '.' && i > 0 && digit(label[i - 1]) && i + 1 < label.size() && digit(label[i + 1])))
            digits += c;
    }
    if (!digits.empty() && digits.back() == '.') digits.pop_back();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return "kelm-" + (digits.empty() ? std::string() : digits + "-") + stamp;
}

std::string screenText(const TextGrid& text) {
    std::string out;
    for (int r = 1; r <= TextGrid::kRows; ++r) {
        std::string row;
        for (int c = 1; c <= text.cols(); ++c) {
            const Cell& cell = text.at(r, c);
            // A character drawn in its own background's colour is not seen, and is not kept either
            // (the hidden entry of the instructor code is written so).
            const bool unseen = textPaletteRgb(Attr::fg(cell.attr)) == textPaletteRgb(Attr::bg(cell.attr));
            row += cell.ch < 32 || cell.ch == 127 || unseen ? ' ' : static_cast<char>(cell.ch);
        }
        row.erase(row.find_last_not_of(' ') + 1);
        out += utf8FromCp866(row);
        out += '\n';
    }
    return out;
}

std::vector<ScreenFile> screenFiles(const Console& console) {
    std::vector<ScreenFile> files;
    if (console.mode() == ScreenMode::Text) {
        files.push_back({".txt", screenText(console.textScreen())});
        files.push_back({".png", encodePng(renderTextImage(console.textScreen(), true, 1))});
    } else {
        files.push_back({".png", encodePng(renderGraphicsImage(console.graphics(), console.chartText(), 2))});
    }
    return files;
}

std::string printStem(std::string_view label, std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    return printStem(label, local);
}

SavedScreen saveScreenFiles(std::string_view stemName, std::vector<ScreenFile> files, const std::string& folderName) {
    const std::string folder = folderName.empty() ? std::string(".") : folderName;
    std::vector<Part> parts;
    try {
        for (ScreenFile& f : files) parts.push_back({std::move(f.content), f.extension, {}});
    } catch (const std::exception&) {
        return failed(ENOMEM, folder);
    }

    const auto removeTemporaries = [&] {
        for (Part& p : parts)
            if (!p.temporary.empty()) ::unlink(p.temporary.c_str());
    };
    for (Part& p : parts) {
        if (const int err = writeTemporary(folder, p)) {
            removeTemporaries();
            return failed(err, folder);
        }
    }

    const std::string stem = joinPath(folder, std::string(stemName));
    for (int n = 1; n < 10000; ++n) {
        const std::string base = n == 1 ? stem : stem + "-" + std::to_string(n);
        SavedScreen saved;
        int err = 0;
        for (Part& p : parts) {
            const std::string path = base + p.extension;
            err = publish(p, path);
            if (err != 0) break;
            saved.files.push_back(path);
        }
        if (err == 0) {
            removeTemporaries();
            return saved;
        }
        for (const std::string& f : saved.files) ::unlink(f.c_str());  // this stem is not free for all
        if (err != EEXIST) {
            removeTemporaries();
            return failed(err, folder);
        }
    }
    removeTemporaries();
    return failed(EEXIST, folder);
}

SavedScreen saveScreen(const Console& console, const std::string& folderName,
                       std::chrono::system_clock::time_point when) {
    std::vector<ScreenFile> files;
    try {
        files = screenFiles(console);
    } catch (const std::exception&) {
        return failed(ENOMEM, folderName.empty() ? std::string(".") : folderName);
    }
    return saveScreenFiles(printStem(console.printLabel(), when), std::move(files), folderName);
}

std::string failureLine(const SavedScreen& saved, int width) {
    const char* reason;
    switch (saved.error) {
        case ENOENT:
            // A folder that is there but cannot hold files of its own (/proc) answers so too.
            reason = saved.folderExists ? "папка не принимает файлы:" : "нет папки";
            break;
        case ENOTDIR:
            reason = "это не папка:";
            break;
        case EACCES:
        case EPERM:
            reason = "нет прав на запись в папку";
            break;
        case EROFS:
            reason = "папка только для чтения:";
            break;
        case ENOSPC:
        case EDQUOT:
            reason = "нет места в папке";
            break;
        default:
            reason = "ошибка записи в папку";
            break;
    }
    const std::string head = std::string("Экран не сохранён: ") + reason + " ";
    std::string where = saved.where;
    const size_t room = width > 0 ? static_cast<size_t>(width) : 0;
    if (characters(head) + characters(where) <= room) return head + where;
    // The end of a long path says most: it is kept, the start gives way to "…".
    if (characters(head) + 1 >= room) {
        std::string cut;
        size_t n = 0;
        for (const char c : head) {
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && n++ == room) break;
            cut += c;
        }
        return cut;
    }
    while (!where.empty() && characters(head) + 1 + characters(where) > room) {
        size_t cut = 1;
        while (cut < where.size() && (static_cast<unsigned char>(where[cut]) & 0xC0) == 0x80) ++cut;
        where.erase(0, cut);
    }
    return head + "…" + where;
}

}  // namespace kelm
