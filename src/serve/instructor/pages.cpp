// The instructor room's pages.
#include "serve/instructor/pages.h"

#include <vector>

namespace kelm::serve::web {
// Hands out the room's fixed files and builds its two HTML pages. The texts are defined elsewhere
// and linked in; `extern` is needed because a const at namespace scope is otherwise private to its
// file. Scripts and styles come from roomAsset by exact path, while the room's own HTML is left
// out of that table and goes through roomPage, which the server calls after a login.
extern const std::string_view kRoomHtml, kRoomJs, kRoomCss, kWatchHtml, kWatchJs;
}  // namespace kelm::serve::web

namespace kelm::serve::instructor {

// The table is built at the first call and never changed, so a returned pointer stays valid. The
// room answers these paths before it looks for a login, so nothing private belongs here.
const RoomAsset* roomAsset(std::string_view path) {
    static const std::vector<RoomAsset> assets = {
        {"/instructor/room.js", "text/javascript; charset=utf-8", web::kRoomJs},
        {"/instructor/room.css", "text/css; charset=utf-8", web::kRoomCss},
        {"/instructor/watch.html", "text/html; charset=utf-8", web::kWatchHtml},
        {"/instructor/watch.js", "text/javascript; charset=utf-8", web::kWatchJs},
    };
    for (const RoomAsset& a : assets)
        if (a.path == path) return &a;
    return nullptr;
}

// Puts together fixed texts only. Nothing from the request enters the page, so nothing is escaped;
// a typed name shown here would need HTML escaping.
std::string loginPage(Language lang, bool wrong) {
    const bool ru = lang == Language::Russian;
    std::string page = std::string("<!DOCTYPE html>\n<html lang=\"") + (ru ? "ru" : "en") +
                       "\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
                       (ru ? "kelm: комната преподавателя" : "kelm: the instructor's room") +
                       "</title>\n<link rel=\"icon\" href=\"data:,\">\n"
                       "<link rel=\"stylesheet\" href=\"/instructor/room.css\">\n</head>\n<body>\n<main class=\"login\">\n<h1>" +
                       (ru ? "Комната преподавателя" : "The instructor's room") + "</h1>\n";
    if (wrong)
        page += std::string("<p id=\"wrong\" role=\"alert\">") +
                (ru ? "Неверное имя или пароль." : "Wrong name or password.") + "</p>\n";
    page += std::string("<form id=\"login\" method=\"post\" action=\"/instructor/login\">\n<label>") +
            (ru ? "Имя" : "Name") +
            " <input name=\"name\" autocomplete=\"username\" required autofocus></label>\n<label>" +
            (ru ? "Пароль" : "Password") +
            " <input name=\"password\" type=\"password\" autocomplete=\"current-password\" required></label>\n"
            "<button type=\"submit\">" +
            (ru ? "Войти" : "Log in") + "</button>\n</form>\n</main>\n</body>\n</html>\n";
    return page;
}

std::string roomPage(Language lang) {
    std::string page(web::kRoomHtml);
    if (lang == Language::English) {
        // The stored page is marked as Russian. If this exact tag is not found, the page goes out
        // unchanged.
        const std::string from = "<html lang=\"ru\">";
        if (const auto at = page.find(from); at != std::string::npos) page.replace(at, from.size(), "<html lang=\"en\">");
    }
    return page;
}

}  // namespace kelm::serve::instructor
