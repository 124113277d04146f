/*
 * Finds the effect views around a given view and describes them with their layers as text. The
 * report takes its views from the search, then walks each one's layer tree and adds a line per
 * layer. Both tree walks go depth first, parent before children, and accept null as an empty tree.
 */
#include "vitrane/traverse.h"

#include <cstdio>

namespace vitrane {

std::vector<EffectRef> effectViews(const ViewRef& view) {
  std::vector<EffectRef> found;
  ViewRef root;
  if (auto window = view ? view->window() : nullptr) {
    if (auto content = window->contentView()) {
      // The content view's parent also holds the title bar, which a search from the content view
      // would miss.
      root = content->superview();
      if (!root) root = content;
    }
  }
  // In no window, the given view is the root; if it is null too, nothing is visited and the list
  // stays empty.
  if (!root) root = view;
  views(root, [&](const ViewRef& v) {
    // The cast is unchecked and rests wholly on this test.
    if (v->isKindOf("NSVisualEffectView"))
      found.push_back(std::static_pointer_cast<appkit::VisualEffectView>(v));
  });
  return found;
}

void views(const ViewRef& view, const std::function<void(const ViewRef&)>& visitor) {
  if (!view) return;
  visitor(view);
  for (const auto& sub : view->subviews()) views(sub, visitor);
}

void walk(const LayerRef& layer, std::int32_t depth,
          const std::function<void(const LayerRef&, std::int32_t)>& visitor) {
  walkWhile(layer, depth, [&](const LayerRef& l, std::int32_t d) {
    visitor(l, d);
    return true;
  });
}

void walkWhile(const LayerRef& layer, std::int32_t depth,
               const std::function<bool(const LayerRef&, std::int32_t)>& visitor) {
  // False from the visitor skips this layer's subtree only; its siblings are still visited.
  if (!layer || !visitor(layer, depth)) return;
  for (const auto& sub : layer->sublayers()) walkWhile(sub, depth + 1, visitor);
}

bool isBackdrop(const appkit::Layer& layer) {
  return layer.className().find("Backdrop") != std::string::npos;
}

// Reading a missing key raises, so that case and a value that is no string both end as an empty
// name.
std::string filterName(const appkit::Filter& filter) {
  try {
    auto name = filter.valueForKey("name");
    return name.isString() ? name.asString() : std::string();
  } catch (const appkit::Exception&) {
    return {};
  }
}

namespace {
// The description of a filter's value under key; "-" when it has none or has no such key.
std::string filterValue(const appkit::Filter& filter, const char* key) {
  try {
    auto v = filter.valueForKey(key);
    return v.isNone() ? "-" : v.description();
  } catch (const appkit::Exception&) {
    return "-";
  }
}

std::string layerLine(const appkit::Layer& layer, std::int32_t depth) {
  // Two spaces per level, so depth 3 gives 6. A negative depth would turn into a huge size_t
  // without the test.
  std::string line(depth > 0 ? static_cast<size_t>(depth) * 2 : 0, ' ');
  line += layer.className();
  char opacity[64];
  std::snprintf(opacity, sizeof opacity, " opacity=%.2f", static_cast<double>(layer.opacity()));
  line += opacity;
  line += layer.backgroundColor() ? " bg=yes" : " bg=no";
  const auto& comp = layer.compositingFilter();
  line += " comp=" + (comp.isNone() ? std::string("-") : comp.description());
  for (const auto& f : layer.filters()) {
    if (!f) continue;
    line += " [" + filterName(*f) + " r=" + filterValue(*f, "inputRadius") +
            " a=" + filterValue(*f, "inputAmount") + "]";
  }
  return line + "\n";
}
}  // namespace

std::string report(const ViewRef& view) {
  std::string out;
  for (const auto& e : effectViews(view)) {
    // Two longs of up to 20 characters and the 18 around them make 58, so nothing is cut.
    char nums[96];
    std::snprintf(nums, sizeof nums, " material=%ld state=%ld\n", e->material(), e->state());
    out += e->className() + nums;
    walk(e->layer(), 1,
         [&](const LayerRef& l, std::int32_t depth) { out += layerLine(*l, depth); });
  }
  // Each effect view adds at least its own line, so empty text means none was found.
  if (out.empty()) out = "no effect view";
  return out;
}

}  // namespace vitrane
