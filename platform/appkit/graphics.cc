#include "appkit/graphics.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <cairo.h>

namespace appkit {

namespace {
// The drawing an image's routine runs in; one per thread, like the framework's current context.
thread_local cairo_t* current = nullptr;

// How far the flattened outline of a rounded rectangle may stray from the true curve, in pixels.
constexpr double TOLERANCE = 0.05;
constexpr double QUARTER = 1.5707963267948966;

struct Point {
  double x, y;
};

// The part of the plane a drawing can show, one unit wider on every side so that the pixels along
// its border lie wholly inside.
struct Area {
  double x0, y0, x1, y1;
  Point clamp(Point p) const { return {std::clamp(p.x, x0, x1), std::clamp(p.y, y0, y1)}; }
  // Whether the rectangle that a and b span overlaps the area.
  bool meets(Point a, Point b) const {
    return std::max(a.x, b.x) >= x0 && std::min(a.x, b.x) <= x1 && std::max(a.y, b.y) >= y0 &&
           std::min(a.y, b.y) <= y1;
  }
};

// A quarter of an ellipse around c, from c + u at angle 0 to c + v at a quarter turn. Both ends
// come out exact, so the arc meets the straight edges on either side of it.
struct Corner {
  Point c, u, v;
  Point at(double angle) const {
    double cos = angle <= QUARTER / 2 ? std::cos(angle) : std::sin(QUARTER - angle);
    double sin = angle <= QUARTER / 2 ? std::sin(angle) : std::cos(QUARTER - angle);
    return {c.x + u.x * cos + v.x * sin, c.y + u.y * cos + v.y * sin};
  }
};

// Appends the points of the corner's arc after angle a up to angle b: within TOLERANCE of the arc
// where it may pass through the area, a single chord where it cannot. Within a quarter the arc
// runs one way in x and in y, so it, and the sliver between it and its chord, stay within the
// rectangle its ends span.
void flatten(std::vector<Point>& out, const Area& area, const Corner& k, double radius, double a,
             double b, int depth) {
  Point p = k.at(a), q = k.at(b);
  double half = std::sin((b - a) / 4);
  double sagitta = 2 * radius * half * half;  // 1 - cos, without the loss of precision
  if (depth == 0 || sagitta <= TOLERANCE || !area.meets(p, q)) {
    out.push_back(q);
    return;
  }
  double m = (a + b) / 2;
  flatten(out, area, k, radius, a, m, depth - 1);
  flatten(out, area, k, radius, m, b, depth - 1);
}

// Where between a and b the value edge lies, when it lies strictly between them. Halved first so
// that the difference of two far-apart values cannot overflow.
std::optional<double> crossing(double a, double b, double edge) {
  if ((a < edge) == (b < edge) || a == edge || b == edge) return std::nullopt;
  return (edge / 2 - a / 2) / (b / 2 - a / 2);
}

// Adds to the path the line from `from` to `to`, clamped into the area. Clamping moves nothing
// inside the area nor any winding number there, and keeps every coordinate within what Cairo's
// fixed-point device space holds (coordinates much beyond a few million pixels wrap around).
// Clamping bends the line where it crosses the line of one of the area's edges, so it is split
// there.
void clampedLineTo(cairo_t* cr, const Area& area, Point from, Point to) {
  double cuts[4];  // in order along the line
  int n = 0;
  for (auto t : {crossing(from.x, to.x, area.x0), crossing(from.x, to.x, area.x1),
                 crossing(from.y, to.y, area.y0), crossing(from.y, to.y, area.y1)}) {
    if (!t) continue;
    int i = n++;
    for (; i > 0 && cuts[i - 1] > *t; --i) cuts[i] = cuts[i - 1];
    cuts[i] = *t;
  }
  for (int i = 0; i < n; ++i) {
    Point p = area.clamp({std::lerp(from.x, to.x, cuts[i]), std::lerp(from.y, to.y, cuts[i])});
    cairo_line_to(cr, p.x, p.y);
  }
  Point p = area.clamp(to);
  cairo_line_to(cr, p.x, p.y);
}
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
  double ex0, ey0, ex1, ey1;
  cairo_clip_extents(current, &ex0, &ey0, &ex1, &ey1);
  const Area area{ex0 - 1, ey0 - 1, ex1 + 1, ey1 + 1};
  double rx = rx_, ry = ry_;
  double x0 = rect_.x, y0 = rect_.y, x1 = rect_.x + rect_.width, y1 = rect_.y + rect_.height;
  if (x1 <= area.x0 || y1 <= area.y0 || x0 >= area.x1 || y0 >= area.y1) return;
  // An edge that lies farther beyond the area than its corners reach may come closer, as long as
  // the corners stay clear of each other: nothing inside the area changes, and every coordinate
  // stays finite however far the rectangle reaches.
  x1 = std::min(x1, std::max(area.x1 + rx, x0 + 2 * rx) + 1);
  x0 = std::max(x0, std::min(area.x0 - rx, x1 - 2 * rx) - 1);
  y1 = std::min(y1, std::max(area.y1 + ry, y0 + 2 * ry) + 1);
  y0 = std::max(y0, std::min(area.y0 - ry, y1 - 2 * ry) - 1);

  // The outline, corner by corner: each corner's arc, then the straight edge to the next corner.
  const Corner corners[] = {
      {{x1 - rx, y0 + ry}, {0, -ry}, {rx, 0}},
      {{x1 - rx, y1 - ry}, {rx, 0}, {0, ry}},
      {{x0 + rx, y1 - ry}, {0, ry}, {-rx, 0}},
      {{x0 + rx, y0 + ry}, {-rx, 0}, {0, -ry}},
  };
  std::vector<Point> outline;
  for (const auto& k : corners) {
    outline.push_back(k.at(0));
    flatten(outline, area, k, std::max(rx, ry), 0, QUARTER, 48);
  }

  cairo_new_path(current);
  Point start = area.clamp(outline.front());
  cairo_move_to(current, start.x, start.y);
  for (size_t i = 1; i <= outline.size(); ++i)
    clampedLineTo(current, area, outline[i - 1], outline[i % outline.size()]);
  cairo_close_path(current);
  cairo_fill(current);
}

Image::Image(Size size, bool flipped, DrawingHandler handler)
    : Object({"NSImage", "NSObject"}),
      size_(size),
      flipped_(flipped),
      handler_(std::move(handler)) {}

std::shared_ptr<Image> Image::make(Size size, bool flipped, DrawingHandler handler) {
  return std::make_shared<Image>(size, flipped, std::move(handler));
}

void Image::setCacheMode(CacheMode mode) {
  std::lock_guard<std::mutex> hold(cacheLock_);
  cacheMode_ = mode;
  cache_ = Bitmap{};
}

Bitmap Image::draw() const {
  constexpr double MAX_SIDE = 32767;
  if (!(size_.width > 0 && size_.width <= MAX_SIDE && size_.height > 0 && size_.height <= MAX_SIDE))
    return Bitmap{};
  int w = static_cast<int>(std::ceil(size_.width)), h = static_cast<int>(std::ceil(size_.height));
  std::unique_lock<std::mutex> hold(cacheLock_);
  if (cacheMode_ == CacheMode::bySize && cache_.width == w && cache_.height == h) return cache_;
  // Not held while the routine runs: it may draw other images, or this one.
  hold.unlock();
  bool ok = false;
  Bitmap out = render(w, h, ok);
  hold.lock();
  if (ok && cacheMode_ == CacheMode::bySize) cache_ = out;
  return out;
}

Bitmap Image::render(int w, int h, bool& ok) const {
  Bitmap out;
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
  cairo_surface_t* s =
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(b.pixels.data()),
                                          CAIRO_FORMAT_ARGB32, b.width, b.height, b.width * 4);
  bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

}  // namespace appkit
