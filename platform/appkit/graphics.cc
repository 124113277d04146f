#include "appkit/graphics.h"

#include <algorithm>
#include <cmath>

#include <cairo.h>

namespace appkit {

namespace {
// The drawing an image's routine runs in; one per thread, like the framework's current context.
thread_local cairo_t* current = nullptr;

// Cairo keeps device coordinates as 24.8 fixed-point numbers, so coordinates much beyond a few
// million pixels wrap around. Paths are cut to the drawing area plus this margin first.
constexpr double MARGIN = 1 << 20;

// Kappa: where the control points of a cubic curve sit to approximate a quarter ellipse.
constexpr double KAPPA = 0.5522847498307936;
}  // namespace

Color::Color(double red, double green, double blue, double alpha)
    : Object({"NSColor", "NSObject"}), r_(red), g_(green), b_(blue), a_(alpha) {}

std::shared_ptr<Color> Color::make(double red, double green, double blue, double alpha) {
  return std::make_shared<Color>(red, green, blue, alpha);
}

void Color::setFill() const {
  if (!current) return;
  cairo_set_source_rgba(current, r_, g_, b_, a_);
}

BezierPath BezierPath::roundedRect(Rect rect, double xRadius, double yRadius) {
  BezierPath p;
  bool finite = std::isfinite(rect.x) && std::isfinite(rect.y) && std::isfinite(rect.width) &&
                std::isfinite(rect.height);
  if (!finite || !(rect.width > 0) || !(rect.height > 0)) return p;
  p.rect_ = rect;
  p.rx_ = std::isfinite(xRadius) ? std::clamp(xRadius, 0.0, rect.width / 2) : 0.0;
  p.ry_ = std::isfinite(yRadius) ? std::clamp(yRadius, 0.0, rect.height / 2) : 0.0;
  return p;
}

void BezierPath::fill() const {
  if (!current || !(rect_.width > 0) || !(rect_.height > 0)) return;
  // The drawing area in user space: images only flip y, so its extent is the surface's.
  cairo_surface_t* s = cairo_get_target(current);
  double W = cairo_image_surface_get_width(s), H = cairo_image_surface_get_height(s);
  double x0 = rect_.x, y0 = rect_.y, x1 = rect_.x + rect_.width, y1 = rect_.y + rect_.height;
  if (x1 <= 0 || y1 <= 0 || x0 >= W || y0 >= H) return;
  // Cutting an edge that lies farther out than MARGIN leaves everything inside the drawing area
  // as it was, as long as the corner radius stays below MARGIN.
  x0 = std::max(x0, -MARGIN);
  y0 = std::max(y0, -MARGIN);
  x1 = std::min(x1, W + MARGIN);
  y1 = std::min(y1, H + MARGIN);
  double rx = std::min(rx_, (x1 - x0) / 2), ry = std::min(ry_, (y1 - y0) / 2);
  double kx = rx * KAPPA, ky = ry * KAPPA;

  cairo_new_path(current);
  cairo_move_to(current, x0 + rx, y0);
  cairo_line_to(current, x1 - rx, y0);
  cairo_curve_to(current, x1 - rx + kx, y0, x1, y0 + ry - ky, x1, y0 + ry);
  cairo_line_to(current, x1, y1 - ry);
  cairo_curve_to(current, x1, y1 - ry + ky, x1 - rx + kx, y1, x1 - rx, y1);
  cairo_line_to(current, x0 + rx, y1);
  cairo_curve_to(current, x0 + rx - kx, y1, x0, y1 - ry + ky, x0, y1 - ry);
  cairo_line_to(current, x0, y0 + ry);
  cairo_curve_to(current, x0, y0 + ry - ky, x0 + rx - kx, y0, x0 + rx, y0);
  cairo_close_path(current);
  cairo_fill(current);
}

Image::Image(Size size, bool flipped, DrawingHandler handler)
    : Object({"NSImage", "NSObject"}), size_(size), flipped_(flipped), handler_(std::move(handler)) {}

std::shared_ptr<Image> Image::make(Size size, bool flipped, DrawingHandler handler) {
  return std::make_shared<Image>(size, flipped, std::move(handler));
}

Bitmap Image::draw() const {
  Bitmap out;
  constexpr double MAX_SIDE = 32767;
  if (!(size_.width > 0 && size_.width <= MAX_SIDE && size_.height > 0 &&
        size_.height <= MAX_SIDE))
    return out;
  int w = static_cast<int>(std::ceil(size_.width)), h = static_cast<int>(std::ceil(size_.height));
  // Cairo draws straight into the bitmap's pixels: rows of w words are a valid ARGB32 stride.
  out.pixels.assign(static_cast<size_t>(w) * h, 0);
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(out.pixels.data()), CAIRO_FORMAT_ARGB32, w, h, w * 4);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return Bitmap{};
  }
  cairo_t* cr = cairo_create(surface);
  if (!flipped_) {
    cairo_translate(cr, 0, h);
    cairo_scale(cr, 1, -1);
  }
  cairo_set_source_rgba(cr, 0, 0, 0, 1);

  // Routines may draw images of their own, so the outer drawing comes back afterwards.
  cairo_t* outer = current;
  current = cr;
  bool ok = false;
  try {
    ok = handler_ ? handler_({0, 0, size_.width, size_.height}) : false;
  } catch (...) {
    current = outer;
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    throw;
  }
  current = outer;
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  if (!ok) std::fill(out.pixels.begin(), out.pixels.end(), 0u);
  out.width = w;
  out.height = h;
  return out;
}

bool Image::writePNG(const std::string& path) const {
  Bitmap b = draw();
  if (b.width == 0) return false;
  cairo_surface_t* s = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(b.pixels.data()), CAIRO_FORMAT_ARGB32, b.width, b.height,
      b.width * 4);
  bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

}  // namespace appkit
