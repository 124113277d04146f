// Points, sizes and rectangles in points, as doubles.
#pragma once

namespace appkit {

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  Size size() const { return {width, height}; }
  bool operator==(const Rect&) const = default;
};

}  // namespace appkit
