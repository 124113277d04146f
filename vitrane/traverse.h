// Finding a window's effect views and walking their layer trees; the inspection report.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appkit/appkit.h"

namespace vitrane {

using ViewRef = std::shared_ptr<appkit::View>;
using EffectRef = std::shared_ptr<appkit::VisualEffectView>;
using LayerRef = std::shared_ptr<appkit::Layer>;

// Every effect view (of NSVisualEffectView's kind) of the window view lies in, title bar
// included, in view-tree order; only view's own tree when it lies in no window.
std::vector<EffectRef> effectViews(const ViewRef& view);

// Visits view and every view below it, parents first, siblings in subview order. Iterates over a
// copy of each child list, so the visitor may change the tree.
void views(const ViewRef& view, const std::function<void(const ViewRef&)>& visitor);

// Visits layer at depth and every layer below it at one more per step down, parents first.
void walk(const LayerRef& layer, std::int32_t depth,
          const std::function<void(const LayerRef&, std::int32_t)>& visitor);

// As walk, but the visitor answers whether to go on below the layer it was given, so a walk can
// leave a subtree alone.
void walkWhile(const LayerRef& layer, std::int32_t depth,
               const std::function<bool(const LayerRef&, std::int32_t)>& visitor);

// A layer whose run-time class name contains "Backdrop".
bool isBackdrop(const appkit::Layer& layer);

// The filter's "name" when it is a string; empty otherwise, also when reading it raises.
std::string filterName(const appkit::Filter& filter);

// One header line per effect view and one line per layer of its tree; "no effect view" for a
// window without any.
std::string report(const ViewRef& view);

}  // namespace vitrane
