#include "appkit/view.h"

#include <mutex>
#include <unordered_set>

namespace appkit {

namespace {
// Addresses of the views alive right now. A view enters in its constructor and leaves at the
// start of its destructor, both under the lock, so a lookup never sees freed memory.
std::mutex& registryLock() {
  static std::mutex m;
  return m;
}
std::unordered_set<const View*>& registry() {
  static auto* r =
      new std::unordered_set<const View*>;  // never destroyed: views may outlive statics
  return *r;
}
}  // namespace

std::shared_ptr<View> liveView(std::uintptr_t address) {
  std::lock_guard<std::mutex> g(registryLock());
  auto it = registry().find(reinterpret_cast<const View*>(address));
  if (it == registry().end()) return nullptr;
  // A view whose last owner is gone but whose destructor waits for the lock gives none here.
  auto self = const_cast<View*>(*it)->weak_from_this().lock();
  return std::static_pointer_cast<View>(self);
}

View::View(Rect frame, std::vector<std::string> classChain)
    : Object(std::move(classChain)), frame_(frame) {
  std::lock_guard<std::mutex> g(registryLock());
  registry().insert(this);
}

View::~View() {
  std::lock_guard<std::mutex> g(registryLock());
  registry().erase(this);
}

std::shared_ptr<View> View::make(Rect frame, std::string className) {
  return std::make_shared<View>(
      frame, classChain(std::move(className), {"NSView", "NSResponder", "NSObject"}));
}

void View::addSubview(std::shared_ptr<View> view) {
  if (!view || view.get() == this) return;
  // A view that lies above this one cannot move below it.
  for (auto up = superview(); up; up = up->superview())
    if (up == view) return;
  view->removeFromSuperview();
  view->superview_ = std::static_pointer_cast<View>(shared_from_this());
  if (layer_ && view->layer_) layer_->addSublayer(view->layer_);
  subviews_.push_back(std::move(view));
}

void View::setLayer(std::shared_ptr<Layer> layer) {
  if (layer_) layer_->removeFromSuperlayer();
  layer_ = std::move(layer);
  if (!layer_) return;
  if (auto parent = superview(); parent && parent->layer_) parent->layer_->addSublayer(layer_);
  for (const auto& sub : subviews_)
    if (sub->layer_) layer_->addSublayer(sub->layer_);
}

void View::removeFromSuperview() {
  auto parent = superview();
  superview_.reset();
  if (layer_ && parent && layer_->superlayer() == parent->layer_) layer_->removeFromSuperlayer();
  if (!parent) return;
  std::erase_if(parent->subviews_, [this](const auto& v) { return v.get() == this; });
}

std::shared_ptr<Window> View::window() const {
  const View* top = this;
  std::shared_ptr<View> up;
  while ((up = top->superview())) top = up.get();
  return top->window_.lock();
}

Rect View::convertRectToWindow(Rect rect) const {
  // Walk up one view at a time. At each step `below` is the distance from the bottom edge of the
  // current view to the bottom edge of the rectangle, so flipped and unflipped views mix.
  Rect r = rect;
  const View* v = this;
  double x = r.x;
  double below = v->flipped_ ? v->frame_.height - (r.y + r.height) : r.y;
  for (;;) {
    auto parent = v->superview();
    if (!parent) break;
    x += v->frame_.x;
    if (parent->flipped_)
      below = (parent->frame_.height - v->frame_.y - v->frame_.height) + below;
    else
      below = v->frame_.y + below;
    v = parent.get();
  }
  // The topmost view sits in the window's own unflipped space at its frame origin.
  return {x + v->frame_.x, below + v->frame_.y, r.width, r.height};
}

VisualEffectView::VisualEffectView(Rect frame, std::string className)
    : View(frame, classChain(std::move(className),
                             {"NSVisualEffectView", "NSView", "NSResponder", "NSObject"})) {}

std::shared_ptr<VisualEffectView> VisualEffectView::make(Rect frame, std::string className) {
  return std::make_shared<VisualEffectView>(frame, std::move(className));
}

Window::Window() : Object({"NSWindow", "NSResponder", "NSObject"}) {}

std::shared_ptr<Window> Window::make(Size contentSize, double titlebarHeight) {
  auto w = std::make_shared<Window>();
  w->frame_ =
      View::make({0, 0, contentSize.width, contentSize.height + titlebarHeight}, "NSThemeFrame");
  w->frame_->window_ = w;
  w->contentSize_ = contentSize;
  w->setContentView(View::make({0, 0, contentSize.width, contentSize.height}));
  return w;
}

void Window::setContentView(std::shared_ptr<View> view) {
  if (content_) content_->removeFromSuperview();
  content_ = std::move(view);
  if (!content_) return;
  content_->setFrame({0, 0, contentSize_.width, contentSize_.height});
  frame_->addSubview(content_);
}

}  // namespace appkit
