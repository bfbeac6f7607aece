// The page, the logo and the open-source notices, compiled into the program
// so nothing the companion serves is read from disk.
#ifndef KESTROVA_INTERNAL_GUI_ASSETS_H_
#define KESTROVA_INTERNAL_GUI_ASSETS_H_

#include <optional>
#include <string_view>

namespace kestrova::gui {

struct Asset {
  std::string_view content_type;
  std::string_view body;
};

// A file of the "ui" folder by name ("index.html", "app.js", "style.css").
std::optional<Asset> UIFile(std::string_view name);
// The third-party notices of what the program links, made at build time.
std::string_view LicensesText();
std::string_view LogoSVG();

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_ASSETS_H_
