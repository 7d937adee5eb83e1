// Replacing a file in one step: readers see the old file or the new one, never a part of either.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelm {

// Writes `text` to a fresh file of its own in the folder of `path` (never a name someone else could
// have planted), gives it `mode` and, unless it is −1, the group `group`, puts it on the disk and
// renames it over `path`, then puts the rename on the disk too. Nothing on success; otherwise the
// reason in one line ("cannot write in FOLDER: …", "cannot replace PATH: …"), and `path` is as it
// was (the fresh file is removed). The folder must exist.
std::optional<std::string> replaceFile(const std::filesystem::path& path, std::string_view text, mode_t mode,
                                       gid_t group = static_cast<gid_t>(-1));

}  // namespace kelm
