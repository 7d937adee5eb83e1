// The instructor room's pages: the login form, the room, the watch page and their files, in Russian
// or English.
#pragma once

#include <string>
#include <string_view>

#include "serve/instructor/room.h"

namespace kelm::serve::instructor {

struct RoomAsset {
    std::string_view path, contentType, body;
};
// The room's file at `path` (/instructor/room.js, room.css, watch.html), or nothing.
const RoomAsset* roomAsset(std::string_view path);
// The login form; `wrong` adds the line that the name or the password was wrong.
std::string loginPage(Language lang, bool wrong);
// The room (its texts are the script's, in the page's language).
std::string roomPage(Language lang);

}  // namespace kelm::serve::instructor
