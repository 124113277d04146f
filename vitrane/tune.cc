#include "vitrane/tune.h"

#include <unordered_set>

namespace vitrane {

namespace {
void tuneFilters(appkit::Layer& layer, const Tuning& t, std::int32_t& count) {
  auto list = layer.filters();
  std::vector<std::shared_ptr<appkit::Filter>> fresh;
  bool blurSet = false;
  for (const auto& f : list) {
    if (!f) continue;
    std::string name = filterName(*f);
    try {
      if (name == "gaussianBlur") {
        f->setValueForKey(appkit::Value::number(t.radius), "inputRadius");
        blurSet = true;
      } else if (name == "colorSaturate" && t.saturation > 0) {
        f->setValueForKey(appkit::Value::number(t.saturation), "inputAmount");
      }
    } catch (const appkit::Exception&) {
      // A filter without the key keeps its values and its place in the list.
    }
    fresh.push_back(f);
  }
  // Only a new list hands the written values to the layer; a saturation written into a filter
  // of a layer without blur stays in the filter object.
  if (blurSet) {
    layer.setFilters(std::move(fresh));
    ++count;
  }
}

void tuneTint(appkit::Layer& layer, bool hide) {
  // Only a number here is ours; anything else under the key was stored by someone else.
  auto saved = layer.valueForKey(SAVED_OPACITY);
  bool has = saved.isNumber();
  if (hide) {
    if (!has) layer.setValueForKey(appkit::Value::singleNumber(layer.opacity()), SAVED_OPACITY);
    layer.setOpacity(0.0f);
  } else if (has) {
    layer.setOpacity(static_cast<float>(saved.asDouble()));
    layer.setValueForKey(appkit::Value(), SAVED_OPACITY);
  }
}
}  // namespace

std::int32_t tune(const ViewRef& view, const Tuning& tuning) {
  std::int32_t count = 0;
  auto effects = effectViews(view);
  // An effect view inside another has its layer inside the other's layer tree. Each view tunes
  // only its own layers: otherwise the outer walk would count the inner backdrops a second time
  // and take the inner view's own layer for a tint layer, hiding the whole inner view.
  std::unordered_set<const appkit::Layer*> ownLayers;
  for (const auto& e : effects)
    if (e->layer()) ownLayers.insert(e->layer().get());
  for (const auto& e : effects) {
    if (e->state() != appkit::VisualEffectView::ACTIVE)
      e->setState(appkit::VisualEffectView::ACTIVE);
    walkWhile(e->layer(), 0, [&](const LayerRef& l, std::int32_t depth) {
      if (depth >= 1 && ownLayers.count(l.get())) return false;
      if (isBackdrop(*l)) {
        tuneFilters(*l, tuning, count);
      } else if (depth >= 1 && (l->backgroundColor() || !l->compositingFilter().isNone())) {
        tuneTint(*l, tuning.hideTint);
      }
      return true;
    });
  }
  return count;
}

bool drawMask(const MaskSnapshot& s) {
  appkit::Color::black()->setFill();
  for (const auto& r : s.rects) {
    double smaller = r.height > r.width ? r.width : r.height;
    double radius = smaller / 2 > r.radius ? r.radius : smaller / 2;
    appkit::BezierPath::roundedRect({r.x - s.x0, r.y - s.y0, r.width, r.height}, radius, radius)
        .fill();
  }
  return true;
}

std::int32_t mask(const ViewRef& view, const std::vector<MaskRect>& rects) {
  double contentHeight = 0.0;
  if (auto window = view ? view->window() : nullptr)
    if (auto content = window->contentView()) contentHeight = content->bounds().height;

  std::int32_t count = 0;
  for (const auto& e : effectViews(view)) {
    appkit::Rect w = e->convertRectToWindow(e->bounds());
    appkit::Size size = e->bounds().size();
    if (!(size.width >= 1.0 && size.height >= 1.0)) continue;  // NaN sizes too
    auto snapshot = std::make_shared<const MaskSnapshot>(
        MaskSnapshot{rects, w.x, contentHeight - (w.y + w.height)});
    auto image =
        appkit::Image::make(size, true, [snapshot](appkit::Rect) { return drawMask(*snapshot); });
    // The routine draws only its snapshot, so its rendering stays right for as long as the
    // image lives; drawing thousands of rectangles again for every frame would take seconds.
    image->setCacheMode(appkit::Image::CacheMode::bySize);
    e->setMaskImage(std::move(image));
    ++count;
  }
  return count;
}

}  // namespace vitrane
