// The companion's two icons, drawn from the logo LogoSVG() at start: a small
// black-on-transparent PNG for the menu bar (tinted by the panel) and a
// larger one on an opaque light square for the window.
//
//   const std::string& png = gui::TrayIconPNG();     // 44 by 44
//   Image img = gui::RasterizeAppIcon(256);         // RGBA, not premultiplied
#ifndef KESTROVA_INTERNAL_GUI_ICONS_H_
#define KESTROVA_INTERNAL_GUI_ICONS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::gui {

// Row-major RGBA, four bytes a pixel, straight (not premultiplied) alpha.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

inline constexpr int kTrayIconSize = 44;
inline constexpr int kAppIconSize = 256;
// The light background of the application icon, 0xRRGGBB.
inline constexpr uint32_t kAppIconBackground = 0xF5F5F5;

// The logo stretched over a size-by-size square (each axis on its own);
// fully transparent when `svg` cannot be read.
Image RasterizeLogo(int size, std::string_view svg);
Image RasterizeLogo(int size);
// The logo over an opaque kAppIconBackground square.
Image RasterizeAppIcon(int size);
// PNG bytes, empty when encoding fails.
std::string EncodePNG(const Image& img);

// Made once, on first use, and read-only afterwards; thread-safe.
const std::string& TrayIconPNG();
const std::string& AppIconPNG();

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_ICONS_H_
