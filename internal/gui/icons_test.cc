/*
 * Checks the rasters pixel by pixel, then decodes the PNGs through cairo and compares them with
 * the same rasters. The logo is black, so colour checks reduce to zero channels, and its alpha
 * tells which pixels of the application icon should show the background. One test ties the SVG
 * text to the box that the drawing code assumes.
 */
#include "internal/gui/icons.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstring>

#include "internal/gui/assets.h"

namespace kestrova::gui {
namespace {

const uint8_t* At(const Image& img, int x, int y) { return &img.rgba[(y * img.width + x) * 4]; }

TEST(IconsTest, TrayLogoIsBlackOnTransparent) {
  Image img = RasterizeLogo(kTrayIconSize);
  ASSERT_EQ(img.width, 44);
  ASSERT_EQ(img.height, 44);
  ASSERT_EQ(img.rgba.size(), 44u * 44 * 4);
  int opaque = 0, clear = 0;
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < 44; ++x) {
      const uint8_t* p = At(img, x, y);
      if (p[3] == 0) {
        ++clear;
        continue;
      }
      // The OR is zero only if all three channels are. Half-transparent edge pixels must be pure
      // black too.
      EXPECT_EQ(p[0] | p[1] | p[2], 0) << x << "," << y;
      if (p[3] == 0xFF) ++opaque;
    }
  }
  // The mark is drawn, and does not cover everything.
  EXPECT_GT(opaque, 100);
  EXPECT_GT(clear, 100);
  // The stem of the mark sits left of centre, stretched over the whole
  // height: x = (4+1.77+4)/50, y = 20/40.
  EXPECT_EQ(At(img, 44 * 9 / 50, 22)[3], 0xFF);
  // The corner lies outside the mark, so it stays transparent.
  EXPECT_EQ(At(img, 0, 0)[3], 0);
}

TEST(IconsTest, AppIconIsOpaqueOnTheLightSquare) {
  Image img = RasterizeAppIcon(kAppIconSize);
  ASSERT_EQ(img.width, 256);
  // The bare logo at the same size serves as a mask: alpha 0 must show the background, alpha 255
  // must be black. Pixels in between are blends and are checked for opacity only.
  Image logo = RasterizeLogo(kAppIconSize);
  int untouched = 0;
  for (int i = 0; i < 256 * 256; ++i) {
    const uint8_t* p = &img.rgba[i * 4];
    ASSERT_EQ(p[3], 0xFF) << i;
    if (logo.rgba[i * 4 + 3] == 0) {
      ++untouched;
      ASSERT_EQ(p[0], 0xF5) << i;
      ASSERT_EQ(p[1], 0xF5) << i;
      ASSERT_EQ(p[2], 0xF5) << i;
    } else if (logo.rgba[i * 4 + 3] == 0xFF) {
      ASSERT_EQ(p[0] | p[1] | p[2], 0) << i;
    }
  }
  // Loose bounds on both sides catch a logo that was not drawn or one that fills the square.
  EXPECT_GT(untouched, 1000);
  EXPECT_LT(untouched, 256 * 256 - 1000);
}

TEST(IconsTest, UnreadableLogoGivesBlankIcons) {
  for (std::string_view svg : {"", "not svg", "<svg"}) {
    Image img = RasterizeLogo(32, svg);
    // The buffer keeps its full 32 * 32 * 4 = 4096 bytes, so callers get a blank image, not an
    // empty one.
    ASSERT_EQ(img.rgba.size(), 32u * 32 * 4) << svg;
    for (uint8_t b : img.rgba) ASSERT_EQ(b, 0) << svg;
  }
}

// Reads PNG bytes back through cairo.
Image Decode(const std::string& png) {
  struct Reader {
    const std::string* bytes;
    size_t at = 0;
  } r{&png};
  auto read = [](void* closure, unsigned char* data, unsigned int n) {
    auto* rd = static_cast<Reader*>(closure);
    // A request past the end fails the decode. The image then stays 0 by 0 and the width
    // assertions catch it.
    if (rd->at + n > rd->bytes->size()) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, rd->bytes->data() + rd->at, n);
    rd->at += n;
    return CAIRO_STATUS_SUCCESS;
  };
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(read, &r);
  Image img;
  // Cairo reports failure through the status of the surface it returns, not a null pointer, so the
  // surface is destroyed on both paths.
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    img.width = cairo_image_surface_get_width(s);
    img.height = cairo_image_surface_get_height(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width; ++x) {
        uint32_t p = reinterpret_cast<const uint32_t*>(data + y * stride)[x];
        uint8_t a = p >> 24;
        // Rounds the same way as FromSurface in icons.cc, which the exact comparisons rely on.
        auto un = [a](uint32_t c) -> uint8_t { return a ? (c * 255 + a / 2) / a : 0; };
        img.rgba.insert(img.rgba.end(),
                        {un((p >> 16) & 0xFF), un((p >> 8) & 0xFF), un(p & 0xFF), a});
      }
    }
  }
  cairo_surface_destroy(s);
  return img;
}

TEST(IconsTest, PNGsDecodeToTheRasters) {
  Image tray = Decode(TrayIconPNG());
  ASSERT_EQ(tray.width, 44);
  // Exact equality holds because premultiplying loses nothing here: tray pixels are black at any
  // alpha, and application icon pixels have alpha 255, where (c * 255 + 127) / 255 gives c back.
  EXPECT_EQ(tray.rgba, RasterizeLogo(44).rgba);
  Image app = Decode(AppIconPNG());
  ASSERT_EQ(app.width, 256);
  EXPECT_EQ(app.rgba, RasterizeAppIcon(256).rgba);
  EXPECT_EQ(EncodePNG(Image{}), "");
  // Two by two pixels need 16 bytes; with only three the encoder must refuse before it reads any.
  EXPECT_EQ(EncodePNG(Image{.width = 2, .height = 2, .rgba = {0, 0, 0}}), "");
}

TEST(IconsTest, LogoHasTheDocumentedBox) {
  std::string_view svg = LogoSVG();
  // These are the numbers behind kLogoWidth and kLogoHeight in icons.cc; change them together. The
  // shift checked next goes into the stem position used by the tray test.
  EXPECT_NE(svg.find("width=\"50\" height=\"40\" viewBox=\"0 0 50 40\""), std::string_view::npos);
  EXPECT_NE(svg.find("translate(1.7737 0)"), std::string_view::npos);
}

}  // namespace
}  // namespace kestrova::gui
