#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appkit/appkit.h"

namespace appkit {
namespace {

TEST(ValueTest, DescriptionsAreThoseOfTheFramework) {
  struct Case {
    Value v;
    std::string text;
  } cases[] = {
      {Value::number(30), "30"},         {Value::number(1.8), "1.8"},
      {Value::number(-0.25), "-0.25"},   {Value::singleNumber(0.7f), "0.7"},
      {Value::string("plusD"), "plusD"}, {Value(), "(null)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.description(), c.text);
  auto f = Filter::named("x");
  EXPECT_THAT(Value::object(f).description(), testing::StartsWith("<CAFilter: 0x"));
}

TEST(FilterTest, KeysItDoesNotHaveRaise) {
  auto f = Filter::named("gaussianBlur");
  EXPECT_EQ(f->valueForKey("name").asString(), "gaussianBlur");
  EXPECT_TRUE(f->valueForKey("inputRadius").isNone());
  f->setValueForKey(Value::number(12), "inputRadius");
  EXPECT_EQ(f->valueForKey("inputRadius").asDouble(), 12);
  for (auto op : {0, 1}) {
    try {
      if (op == 0)
        f->valueForKey("inputAmount");
      else
        f->setValueForKey(Value::number(1), "inputAmount");
      ADD_FAILURE() << "no exception for op " << op;
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), UNKNOWN_KEY_EXCEPTION);
      EXPECT_THAT(e.what(), testing::HasSubstr("inputAmount"));
    }
  }
  EXPECT_FALSE(f->hasKey("inputAmount"));  // a failed write adds nothing
}

TEST(LayerTest, KeyedStorageAndAppliedFilters) {
  auto l = Layer::make("CABackdropLayer");
  EXPECT_EQ(l->className(), "CABackdropLayer");
  EXPECT_TRUE(l->isKindOf("CALayer"));
  EXPECT_TRUE(l->valueForKey("anything").isNone());
  l->setValueForKey(Value::singleNumber(0.5f), "quorOpacity");
  EXPECT_TRUE(l->valueForKey("quorOpacity").isSingle());
  l->setValueForKey(Value(), "quorOpacity");
  EXPECT_TRUE(l->storedValues().empty());

  auto blur = Filter::named("gaussianBlur");
  blur->setValueForKey(Value::number(5), "inputRadius");
  l->setFilters({blur});
  blur->setValueForKey(Value::number(9), "inputRadius");
  // The layer shows what the filter held when the list was set, until it is set again.
  EXPECT_EQ(l->appliedFilters().at(0).at("inputRadius").asDouble(), 5);
  l->setFilters(l->filters());
  EXPECT_EQ(l->appliedFilters().at(0).at("inputRadius").asDouble(), 9);
  EXPECT_EQ(l->filtersSetCount(), 2);
}

TEST(ViewTest, WindowAndKinds) {
  auto w = Window::make({400, 300});
  auto fx = VisualEffectView::make({0, 0, 10, 10}, "NSTitlebarBlurView");
  w->contentView()->addSubview(fx);
  EXPECT_EQ(fx->window(), w);
  EXPECT_EQ(w->contentView()->superview(), w->frameView());
  EXPECT_EQ(w->frameView()->className(), "NSThemeFrame");
  EXPECT_TRUE(fx->isKindOf("NSVisualEffectView"));
  EXPECT_TRUE(fx->isKindOf("NSView"));
  EXPECT_FALSE(w->contentView()->isKindOf("NSVisualEffectView"));
  fx->removeFromSuperview();
  EXPECT_EQ(fx->window(), nullptr);
  EXPECT_TRUE(w->contentView()->subviews().empty());
}

TEST(ViewTest, SubviewLayersHangBelowTheSuperviewLayer) {
  auto parent = View::make({0, 0, 100, 100});
  parent->setLayer(Layer::make());
  auto own = Layer::make("CABackdropLayer");
  parent->layer()->addSublayer(own);
  auto child = View::make({0, 0, 10, 10});
  parent->addSubview(child);
  child->setLayer(Layer::make("CASDFLayer"));
  auto subs = parent->layer()->sublayers();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0], own);
  EXPECT_EQ(subs[1], child->layer());
  child->removeFromSuperview();
  EXPECT_EQ(parent->layer()->sublayers().size(), 1u);
  EXPECT_EQ(child->layer()->superlayer(), nullptr);
}

TEST(ViewTest, ConvertRectToWindowMixesFlippedAndUnflipped) {
  auto w = Window::make({400, 300}, 28);  // content at the bottom of a 328-high frame view
  auto content = w->contentView();
  auto a = View::make({10, 20, 200, 100});  // unflipped content: 20 up from the bottom
  content->addSubview(a);
  auto b = View::make({5, 6, 50, 40});
  a->addSubview(b);
  EXPECT_EQ(b->convertRectToWindow(b->bounds()), (Rect{15, 26, 50, 40}));
  EXPECT_EQ(b->convertRectToWindow({1, 2, 3, 4}), (Rect{16, 28, 3, 4}));

  a->setFlipped(true);  // b now hangs 6 below a's top: its bottom is 100 - 6 - 40 = 54 up in a
  EXPECT_EQ(b->convertRectToWindow(b->bounds()), (Rect{15, 74, 50, 40}));
  b->setFlipped(true);  // (1, 2) is 2 below b's top: the rectangle's bottom is 40 - 6 = 34 up in b
  EXPECT_EQ(b->convertRectToWindow({1, 2, 3, 4}), (Rect{16, 20 + 54 + 34, 3, 4}));

  auto loose = View::make({7, 8, 10, 10});  // in no window: its own frame origin counts
  EXPECT_EQ(loose->convertRectToWindow(loose->bounds()), (Rect{7, 8, 10, 10}));
}

TEST(ViewTest, RegistryKnowsOnlyLiveViews) {
  auto v = View::make({0, 0, 1, 1});
  auto addr = reinterpret_cast<std::uintptr_t>(v.get());
  EXPECT_EQ(liveView(addr), v);
  auto layer = Layer::make();
  EXPECT_EQ(liveView(reinterpret_cast<std::uintptr_t>(layer.get())), nullptr);
  EXPECT_EQ(liveView(0), nullptr);
  EXPECT_EQ(liveView(addr + 8), nullptr);
  v.reset();
  EXPECT_EQ(liveView(addr), nullptr);
}

// A drawn image of size w x h with one black rounded rectangle.
Bitmap drawRounded(Size size, bool flipped, Rect r, double radius) {
  auto img = Image::make(size, flipped, [=](Rect) {
    Color::black()->setFill();
    BezierPath::roundedRect(r, radius, radius).fill();
    return true;
  });
  return img->draw();
}

TEST(ImageTest, FlippedImagesHaveTheirOriginAtTheTop) {
  auto top = drawRounded({20, 20}, true, {0, 0, 20, 5}, 0);
  EXPECT_EQ(top.alphaAt(10, 2), 255);
  EXPECT_EQ(top.alphaAt(10, 17), 0);
  auto bottom = drawRounded({20, 20}, false, {0, 0, 20, 5}, 0);
  EXPECT_EQ(bottom.alphaAt(10, 2), 0);
  EXPECT_EQ(bottom.alphaAt(10, 17), 255);
}

TEST(ImageTest, RoundedCornersAreClearAndRadiusIsLimited) {
  // Radius 10 on a 40 x 20 rectangle at (10, 10): the corner pixel is clear, the middle is not.
  auto b = drawRounded({60, 40}, true, {10, 10, 40, 20}, 10);
  EXPECT_EQ(b.alphaAt(10, 10), 0);
  EXPECT_EQ(b.alphaAt(49, 29), 0);
  EXPECT_EQ(b.alphaAt(30, 10), 255);
  EXPECT_EQ(b.alphaAt(11, 20), 255);
  // A larger radius is held at half the matching side by the path itself: an ellipse.
  auto oval = drawRounded({60, 40}, true, {10, 10, 40, 20}, 1000);
  EXPECT_EQ(oval.alphaAt(30, 20), 255);
  EXPECT_EQ(oval.alphaAt(14, 12), 0);
  EXPECT_EQ(b.alphaAt(14, 12), 255);
}

TEST(ImageTest, OddInputsDrawSafely) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Case {
    Rect r;
    double radius;
    std::uint8_t centre;  // alpha at (50, 50)
  } cases[] = {
      {{nan, 0, 10, 10}, 0, 0},
      {{0, 0, inf, 10}, 0, 0},
      {{0, 0, -40, 100}, 0, 0},
      {{0, 0, 100, 0}, 0, 0},
      {{0, 0, 100, 100}, nan, 255},
      {{0, 0, 100, 100}, -5, 255},
      {{-1e300, -1e300, 2e300, 2e300}, 5, 255},  // far beyond fixed-point range
      {{-1e7, 40, 1e300, 20}, 1e9, 255},         // huge radius, held at half the height
      {{200, 200, 1e300, 1e300}, 1e300, 0},      // wholly outside
  };
  for (const auto& c : cases) {
    auto b = drawRounded({100, 100}, true, c.r, c.radius);
    EXPECT_EQ(b.alphaAt(50, 50), c.centre) << c.r.x << " " << c.r.width << " r=" << c.radius;
  }
  auto none = Image::make({nan, 10}, true, [](Rect) { return true; });
  EXPECT_EQ(none->draw().width, 0);
  auto huge = Image::make({1e9, 10}, true, [](Rect) { return true; });
  EXPECT_EQ(huge->draw().width, 0);
}

// Signed distance from (px, py) to the outline of a rectangle with circular corners of radius r:
// below 0 inside.
double distanceToRounded(Rect rect, double r, double px, double py) {
  double hx = rect.width / 2, hy = rect.height / 2;
  double qx = std::abs(px - (rect.x + hx)) - (hx - r), qy = std::abs(py - (rect.y + hy)) - (hy - r);
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
}

TEST(ImageTest, EveryPixelOfHugeRoundedRectanglesIsWhereTheShapeIs) {
  // Where a corner of radius R passes through the image's middle at 45 degrees: the rest of the
  // rectangle, and R itself, lie millions of points away, far beyond Cairo's fixed-point range.
  auto arcThroughMiddle = [](double R, double side) {
    double o = 50 - R * (1 - std::sqrt(0.5));
    return Rect{o, o, side, side};
  };
  auto farCornerThroughMiddle = [](double R, double side) {  // the bottom-right corner
    double end = 50 + R * (1 - std::sqrt(0.5));
    return Rect{end - side, end - side, side, side};
  };
  struct Case {
    Rect r;
    double radius;
  } cases[] = {
      {{10, 10, 40, 20}, 10},
      {{-30, -30, 160, 160}, 80},
      {arcThroughMiddle(3e5, 1e6), 3e5},
      {arcThroughMiddle(4e6, 1e7), 4e6},
      {arcThroughMiddle(3e7, 1e8), 3e7},
      {arcThroughMiddle(1e9, 1e10), 1e9},
      {farCornerThroughMiddle(4e6, 1e7), 4e6},
      {farCornerThroughMiddle(2e8, 1e12), 2e8},
      {{-1e7, 30, 2e7, 1e7}, 5e6},         // only the top edge crosses, at y = 30
      {{-1e13, -1e13, 2e13, 2e13}, 1e12},  // covers everything
  };
  for (const auto& c : cases) {
    auto b = drawRounded({100, 100}, true, c.r, c.radius);
    int inside = 0, outside = 0, wrong = 0;
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 100; ++x) {
        double d = distanceToRounded(c.r, c.radius, x + 0.5, y + 0.5);
        if (std::abs(d) < 1.5) continue;  // the edge's own pixels are partly covered
        std::uint8_t want = d < 0 ? 255 : 0;
        (d < 0 ? inside : outside)++;
        if (b.alphaAt(x, y) != want && wrong++ < 3)
          ADD_FAILURE() << "(" << x << ", " << y << ") alpha " << int(b.alphaAt(x, y)) << " for "
                        << c.r.x << " " << c.r.width << " r=" << c.radius;
      }
    }
    EXPECT_EQ(wrong, 0) << c.r.x << " " << c.r.width << " r=" << c.radius;
    EXPECT_GT(inside, 0);
  }
}

TEST(ImageTest, RoutineRunsOnEveryDrawAndFailureLeavesItClear) {
  int runs = 0;
  bool answer = false;
  auto img = Image::make({4.5, 3}, true, [&](Rect dst) {
    ++runs;
    EXPECT_EQ(dst, (Rect{0, 0, 4.5, 3}));
    Color::black()->setFill();
    BezierPath::roundedRect({0, 0, 4, 3}, 0, 0).fill();
    return answer;
  });
  auto first = img->draw();
  EXPECT_EQ(first.width, 5);  // rounded up to whole pixels
  EXPECT_EQ(first.alphaAt(1, 1), 0);
  answer = true;
  EXPECT_EQ(img->draw().alphaAt(1, 1), 255);
  EXPECT_EQ(runs, 2);
  // Outside a drawing there is nothing to fill into.
  Color::black()->setFill();
  BezierPath::roundedRect({0, 0, 4, 3}, 0, 0).fill();
}

TEST(ImageTest, AKeptRenderingIsDrawnOnceAndDroppedWithItsMode) {
  int runs = 0;
  bool answer = false;
  double x = 0;  // where the routine draws; it changes only to show what a draw ran
  auto img = Image::make({6, 4}, true, [&](Rect) {
    ++runs;
    Color::black()->setFill();
    BezierPath::roundedRect({x, 0, 2, 4}, 0, 0).fill();
    return answer;
  });
  img->setCacheMode(Image::CacheMode::bySize);
  img->draw();
  img->draw();
  EXPECT_EQ(runs, 2) << "a failed drawing is tried again";

  answer = true;
  Bitmap first = img->draw();
  x = 3;
  Bitmap again = img->draw();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(again.pixels, first.pixels);
  EXPECT_EQ(again.alphaAt(0, 0), 255);

  img->setCacheMode(Image::CacheMode::bySize);  // set again: what was kept goes
  Bitmap redrawn = img->draw();
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(redrawn.alphaAt(0, 0), 0);
  EXPECT_EQ(redrawn.alphaAt(3, 0), 255);
  img->setCacheMode(Image::CacheMode::never);
  img->draw();
  img->draw();
  EXPECT_EQ(runs, 6);
}

}  // namespace
}  // namespace appkit
