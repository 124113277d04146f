/*
 * Checks the tree searches, name tests and mask placement on small windows and layer trees built
 * in memory. Expected results are exact lists, strings and pixels, so a change in visiting order
 * fails as surely as a missing item.
 */
#include <gtest/gtest.h>

#include "vitrane/traverse.h"
#include "vitrane/tune.h"

namespace vitrane {
namespace {

using appkit::Filter;
using appkit::Layer;
using appkit::Value;
using appkit::View;
using appkit::VisualEffectView;
using appkit::Window;

TEST(EffectViewsTest, SearchesTheWholeWindowOrOnlyALooseTree) {
  auto w = Window::make({300, 200});
  auto box = View::make({0, 0, 100, 100});
  auto a = VisualEffectView::make({0, 0, 10, 10});
  auto b = VisualEffectView::make({0, 0, 10, 10}, "NSTitlebarBlurView");
  auto bar = VisualEffectView::make({0, 200, 300, 28});
  w->contentView()->addSubview(box);
  box->addSubview(a);
  a->addSubview(b);
  w->frameView()->addSubview(bar);
  // Each view comes before its subviews, and bar is last because it joined the frame view after
  // the content view.
  std::vector<EffectRef> all{a, b, bar};
  EXPECT_EQ(effectViews(b), all);
  EXPECT_EQ(effectViews(w->contentView()), all);

  box->removeFromSuperview();  // now in no window: its own tree only
  std::vector<EffectRef> loose{a, b};
  EXPECT_EQ(effectViews(box), loose);
  // Outside a window the search starts at the given view and does not climb, so its parent a is
  // missing.
  EXPECT_EQ(effectViews(b), std::vector<EffectRef>{b});
  EXPECT_TRUE(effectViews(nullptr).empty());
}

TEST(WalkTest, DepthsAndACopyOfEachChildList) {
  auto root = Layer::make("R");
  auto x = Layer::make("X"), y = Layer::make("Y"), z = Layer::make("Z");
  root->addSublayer(x);
  root->addSublayer(y);
  x->addSublayer(z);
  std::string seen;
  walk(root, 5, [&](const LayerRef& l, std::int32_t d) {
    seen += l->className() + std::to_string(d) + " ";
    if (l == x) y->removeFromSuperlayer();  // visited all the same: the list was copied
  });
  // Depth counts up from the 5 passed in, and X's subtree is finished before Y's turn.
  EXPECT_EQ(seen, "R5 X6 Z7 Y6 ");
}

TEST(NamesTest, BackdropLayersAndFilterNames) {
  struct {
    const char* cls;
    bool backdrop;
  } layers[] = {{"CABackdropLayer", true},
                {"NSBackdropView2", true},
                {"CALayer", false},
                {"cabackdroplayer", false}};
  // The match is a case-sensitive substring, so the all-lowercase name fails.
  for (const auto& c : layers) EXPECT_EQ(isBackdrop(*Layer::make(c.cls)), c.backdrop) << c.cls;

  EXPECT_EQ(filterName(*Filter::named("gaussianBlur")), "gaussianBlur");
  EXPECT_EQ(filterName(*Filter::make({{"name", Value::number(3)}})), "");
  EXPECT_EQ(filterName(*Filter::make({{"name", Value()}})), "");
  EXPECT_EQ(filterName(*Filter::make({})), "");  // reading "name" raises
}

TEST(MaskTest, EachViewGetsItsOwnCornerInContentCoordinates) {
  auto w = Window::make({300, 200}, 28);
  auto body = VisualEffectView::make({50, 100, 100, 60});  // top-left at (50, 40)
  auto bar = VisualEffectView::make({0, 200, 300, 28});    // the title bar, above the content
  w->contentView()->addSubview(body);
  w->frameView()->addSubview(bar);
  // The content is 200 high, so body's top lies at 200 - (100 + 60) = 40. The first rectangle
  // starts at (60 - 50, 45 - 40) = (10, 5) in body: (15, 10) is inside and (9, 4) just outside.
  EXPECT_EQ(mask(w->contentView(), {{60, 45, 10, 10, 0}, {5, -20, 10, 10, 0}}), 2);
  auto b = body->maskImage()->draw();
  EXPECT_EQ(b.alphaAt(15, 10), 255);
  EXPECT_EQ(b.alphaAt(9, 4), 0);
  auto t = bar->maskImage()->draw();  // y0 = -28: the second rectangle sits 8 down the bar
  EXPECT_EQ(t.alphaAt(10, 12), 255);
  EXPECT_EQ(t.alphaAt(10, 6), 0);
  EXPECT_TRUE(body->maskImage()->isFlipped());
}

}  // namespace
}  // namespace vitrane
