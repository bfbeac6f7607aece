/*
 * Draws the SVG logo with librsvg on a cairo surface and turns the result into straight-alpha
 * images and PNG bytes. RasterizeLogo renders and un-premultiplies, RasterizeAppIcon blends that
 * image over an opaque background, and EncodePNG premultiplies again for cairo's PNG writer. The
 * two icon getters run this chain on first use and keep the bytes.
 */
#include "internal/gui/icons.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <memory>

#include "internal/gui/assets.h"

namespace kestrova::gui {
namespace {

// The logo's own box in SVG units. DrawLogo divides by these to find its scale, so they must match
// the size the SVG declares.
constexpr double kLogoWidth = 50;
constexpr double kLogoHeight = 40;

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Cairo = std::unique_ptr<cairo_t, CairoFree>;

// Draws the logo, stretched over size by size, onto `cr`; false when the
// text is not an SVG document.
bool DrawLogo(cairo_t* cr, int size, std::string_view svg) {
  GError* err = nullptr;
  RsvgHandle* handle =
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &err);
  if (!handle) {
    if (err) g_error_free(err);
    return false;
  }
  // At size 44 the axes scale by 44/50 = 0.88 and 44/40 = 1.1. Save and restore keep this stretch
  // off the caller's context.
  cairo_save(cr);
  // rsvg keeps the aspect ratio inside a viewport; stretch the user space
  // instead so the 5:4 mark fills the square.
  cairo_scale(cr, size / kLogoWidth, size / kLogoHeight);
  RsvgRectangle viewport{.x = 0, .y = 0, .width = kLogoWidth, .height = kLogoHeight};
  // A document that parsed can still fail here with part of the mark already drawn, so the caller
  // has to clear the surface on false.
  bool ok = rsvg_handle_render_document(handle, cr, &viewport, &err);
  cairo_restore(cr);
  if (err) g_error_free(err);
  g_object_unref(handle);
  return ok;
}

// Cairo's ARGB32 is native-endian and premultiplied.
Image FromSurface(cairo_surface_t* s, int size) {
  // Finishes pending drawing before the pixels are read directly.
  cairo_surface_flush(s);
  Image img{.width = size, .height = size, .rgba = std::vector<uint8_t>(size * size * 4)};
  const unsigned char* data = cairo_image_surface_get_data(s);
  // Rows are stepped by cairo's stride, which may be larger than width * 4.
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < size; ++y) {
    const uint32_t* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = 0; x < size; ++x) {
      uint32_t p = row[x];
      uint8_t a = p >> 24;
      uint8_t* out = &img.rgba[(y * size + x) * 4];
      // Divides with rounding: colour 64 at alpha 128 gives (64 * 255 + 64) / 128 = 128.
      // Premultiplied colours do not exceed their alpha, so the result fits a byte; alpha 0 would
      // divide by zero and yields 0 instead.
      auto unmul = [a](uint8_t c) -> uint8_t { return a == 0 ? 0 : (c * 255 + a / 2) / a; };
      out[0] = unmul((p >> 16) & 0xFF);
      out[1] = unmul((p >> 8) & 0xFF);
      out[2] = unmul(p & 0xFF);
      out[3] = a;
    }
  }
  return img;
}

Surface NewSurface(int size) {
  return Surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
}

}  // namespace

Image RasterizeLogo(int size, std::string_view svg) {
  // An empty image makes EncodePNG return an empty string.
  if (size <= 0) return Image{};
  Surface s = NewSurface(size);
  Cairo cr(cairo_create(s.get()));
  if (!DrawLogo(cr.get(), size, svg)) {
    // A half-drawn mark is worse than none.
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_CLEAR);
    // CLEAR zeroes the pixels whatever the source is, so the result keeps its full size but is
    // transparent.
    cairo_paint(cr.get());
  }
  return FromSurface(s.get(), size);
}

Image RasterizeLogo(int size) { return RasterizeLogo(size, LogoSVG()); }

Image RasterizeAppIcon(int size) {
  if (size <= 0) return Image{};
  Image logo = RasterizeLogo(size);
  Image img{.width = size, .height = size, .rgba = std::vector<uint8_t>(size * size * 4)};
  const double bg[3] = {((kAppIconBackground >> 16) & 0xFF) / 255.0,
                        ((kAppIconBackground >> 8) & 0xFF) / 255.0,
                        (kAppIconBackground & 0xFF) / 255.0};
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    double a = logo.rgba[i + 3] / 255.0;
    for (int c = 0; c < 3; ++c) {
      // Straight alpha is what makes this plain blend right. A black edge pixel at alpha 128 over
      // 0xF5 (245) gives 245 * 127 / 255, about 122.
      double v = logo.rgba[i + c] / 255.0 * a + bg[c] * (1 - a);
      img.rgba[i + c] = static_cast<uint8_t>(v * 255 + 0.5);
    }
    img.rgba[i + 3] = 0xFF;
  }
  return img;
}

std::string EncodePNG(const Image& img) {
  // The buffer must match the dimensions exactly, since the loop below indexes it by them. The
  // cast makes the product size_t rather than int.
  if (img.width <= 0 || img.height <= 0 ||
      img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4) {
    return "";
  }
  Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, img.width, img.height));
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return "";
  cairo_surface_flush(s.get());
  unsigned char* data = cairo_image_surface_get_data(s.get());
  int stride = cairo_image_surface_get_stride(s.get());
  for (int y = 0; y < img.height; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(data + y * stride);
    for (int x = 0; x < img.width; ++x) {
      const uint8_t* p = &img.rgba[(y * img.width + x) * 4];
      uint32_t a = p[3];
      // The inverse of the division in FromSurface: colour 128 at alpha 128 gives (16384 + 127) /
      // 255 = 64, which converts back to 128.
      auto mul = [a](uint32_t c) { return (c * a + 127) / 255; };
      row[x] = (a << 24) | (mul(p[0]) << 16) | (mul(p[1]) << 8) | mul(p[2]);
    }
  }
  // Tells cairo that the pixels were changed behind its back, before it reads them for the PNG.
  cairo_surface_mark_dirty(s.get());
  std::string out;
  // Cairo delivers the PNG in pieces, so each call appends.
  auto write = [](void* closure, const unsigned char* bytes, unsigned int n) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), n);
    return CAIRO_STATUS_SUCCESS;
  };
  if (cairo_surface_write_to_png_stream(s.get(), write, &out) != CAIRO_STATUS_SUCCESS) return "";
  return out;
}

const std::string& TrayIconPNG() {
  // The static is initialised once even when first calls race. A failed encoding is kept too, as
  // an empty string for the rest of the process.
  static const std::string png = EncodePNG(RasterizeLogo(kTrayIconSize));
  return png;
}

const std::string& AppIconPNG() {
  static const std::string png = EncodePNG(RasterizeAppIcon(kAppIconSize));
  return png;
}

}  // namespace kestrova::gui
