#include "internal/gui/assets.h"

#include <cstddef>

namespace kestrova::gui {

// Generated at build time from notices.txt (cli/notices/gen_notices.cmake).
extern const unsigned char kNoticesText[];
extern const std::size_t kNoticesSize;

namespace {

// index.html, app.js and style.css of the ui folder, as kUI_* constants.
#include "internal/gui/ui_files.inc"

constexpr std::string_view kLogo =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="50" height="40" viewBox="0 0 50 40" )"
    R"svg(fill="none"><g transform="translate(1.7737 0)">)svg"
    R"(<path d="M4 4h8v14l14-14h10L20 20l16 16H26L12 22v14H4z" fill="#000000"/></g></svg>)"
    "\n";

}  // namespace

std::optional<Asset> UIFile(std::string_view name) {
  if (name == "index.html") return Asset{"text/html; charset=utf-8", kUI_index_html};
  if (name == "app.js") return Asset{"text/javascript; charset=utf-8", kUI_app_js};
  if (name == "style.css") return Asset{"text/css; charset=utf-8", kUI_style_css};
  return std::nullopt;
}

std::string_view LicensesText() {
  return {reinterpret_cast<const char*>(kNoticesText), kNoticesSize};
}
std::string_view LogoSVG() { return kLogo; }

}  // namespace kestrova::gui
