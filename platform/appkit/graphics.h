// Colours, rounded-rectangle paths and images drawn by a routine (AppKit), drawn with Cairo.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appkit/geometry.h"
#include "appkit/object.h"

namespace appkit {

// An RGBA colour with components in 0..1.
class Color : public Object {
 public:
  static std::shared_ptr<Color> make(double red, double green, double blue, double alpha);
  static std::shared_ptr<Color> black() { return make(0, 0, 0, 1); }
  Color(double red, double green, double blue, double alpha);

  double red() const { return r_; }
  double green() const { return g_; }
  double blue() const { return b_; }
  double alpha() const { return a_; }
  // Makes this the fill colour of the current drawing; without one (outside an image's drawing
  // routine) nothing happens.
  void setFill() const;

 private:
  double r_, g_, b_, a_;
};

// A rounded rectangle. Each radius is limited to [0, half the matching side]. A rectangle whose
// width or height is not above 0, or with a value that is not finite, is an empty path.
class BezierPath {
 public:
  static BezierPath roundedRect(Rect rect, double xRadius, double yRadius);
  // Fills the path with the current fill colour of the current drawing; without a current
  // drawing nothing happens.
  void fill() const;

  Rect rect() const { return rect_; }
  double xRadius() const { return rx_; }
  double yRadius() const { return ry_; }

 private:
  Rect rect_;
  double rx_ = 0, ry_ = 0;
};

// Pixels as Cairo keeps them: premultiplied ARGB, one 32-bit word per pixel, rows top-down.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint8_t alphaAt(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    return static_cast<std::uint8_t>(pixels[static_cast<size_t>(y) * width + x] >> 24);
  }
};

// An image whose content a drawing routine produces when the image is drawn
// (imageWithSize:flipped:drawingHandler:). The image owns the routine and whatever it captured.
class Image : public Object {
 public:
  // Gets the destination rectangle (the whole image) and answers whether drawing succeeded.
  using DrawingHandler = std::function<bool(Rect destination)>;
  // When the routine runs (cacheMode): on every draw, or once for each size in pixels, the
  // rendering kept and handed out again for that size. Keeping it is for routines whose drawing
  // depends on nothing that changes, such as one that draws what it captured once; their
  // drawing may cost far more than a frame, and a window redraws many times a second.
  enum class CacheMode { never, bySize };
  static std::shared_ptr<Image> make(Size size, bool flipped, DrawingHandler handler);
  Image(Size size, bool flipped, DrawingHandler handler);

  Size size() const { return size_; }
  bool isFlipped() const { return flipped_; }
  CacheMode cacheMode() const { return cacheMode_; }
  // Changing the mode drops what was kept.
  void setCacheMode(CacheMode mode);

  // Runs the drawing routine now into a fresh transparent bitmap of the image's size rounded up
  // to whole pixels, unless the cache mode keeps a rendering of that size; a flipped image has
  // its origin at the top-left, any other at the bottom-left. The framework does this whenever it
  // composites the image, so it may happen any number of times. A failed routine leaves the
  // bitmap transparent, and that is never kept: the next draw runs the routine again. A size that
  // is not positive, not finite or beyond 32767 pixels gives an empty bitmap without running it.
  Bitmap draw() const;
  // draw(), written as a PNG file. False when the file could not be written.
  bool writePNG(const std::string& path) const;

 private:
  // Runs the routine into a fresh bitmap of w x h pixels; ok tells whether it succeeded.
  Bitmap render(int w, int h, bool& ok) const;

  Size size_;
  bool flipped_;
  DrawingHandler handler_;
  CacheMode cacheMode_ = CacheMode::never;
  // The kept rendering (width 0: none). Images are drawn from whichever thread composites them.
  mutable std::mutex cacheLock_;
  mutable Bitmap cache_;
};

}  // namespace appkit
