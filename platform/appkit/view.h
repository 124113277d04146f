// Views, visual-effect views and windows (AppKit), and the registry of live views. As in the
// real framework, views and layers belong to the window thread; only the registry may be asked
// from any thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "appkit/geometry.h"
#include "appkit/graphics.h"
#include "appkit/layer.h"
#include "appkit/object.h"

namespace appkit {

class Window;

// A view (an NSView or a subclass, by run-time class name). Views own their subviews and their
// layer; the superview is not owned. The bounds are the frame's size at origin (0, 0).
class View : public Object {
 public:
  static std::shared_ptr<View> make(Rect frame, std::string className = "NSView");
  View(Rect frame, std::vector<std::string> classChain);
  ~View() override;

  Rect frame() const { return frame_; }
  void setFrame(Rect frame) { frame_ = frame; }
  Rect bounds() const { return {0, 0, frame_.width, frame_.height}; }
  // A flipped view has its origin at its top-left and y growing downwards.
  bool isFlipped() const { return flipped_; }
  void setFlipped(bool flipped) { flipped_ = flipped; }

  std::shared_ptr<View> superview() const { return superview_.lock(); }
  // A copy, so callers may change the tree while they iterate.
  std::vector<std::shared_ptr<View>> subviews() const { return subviews_; }
  // Moves view here from wherever it was.
  void addSubview(std::shared_ptr<View> view);
  void removeFromSuperview();
  // The window whose frame view this view lies under; none when it lies in no window.
  std::shared_ptr<Window> window() const;

  // Views with layers keep their layers in the same tree as themselves: a subview's layer is a
  // sublayer of its superview's layer, added after the layers already there.
  const std::shared_ptr<Layer>& layer() const { return layer_; }
  void setLayer(std::shared_ptr<Layer> layer);

  // convertRect:toView:nil: a rectangle in this view's coordinates, in the coordinates of its
  // window (origin at the window's bottom-left, y upwards). For a view in no window, the
  // coordinates of the topmost view above it, taken as unflipped.
  Rect convertRectToWindow(Rect rect) const;

 private:
  friend class Window;
  Rect frame_;
  bool flipped_ = false;
  std::weak_ptr<View> superview_;
  std::vector<std::shared_ptr<View>> subviews_;
  std::shared_ptr<Layer> layer_;
  std::weak_ptr<Window> window_;  // set on a window's frame view only
};

// NSVisualEffectView and its subclasses.
class VisualEffectView : public View {
 public:
  enum State : long { FOLLOWS_WINDOW = 0, ACTIVE = 1, INACTIVE = 2 };
  // className names a subclass when it is not "NSVisualEffectView".
  static std::shared_ptr<VisualEffectView> make(Rect frame,
                                                std::string className = "NSVisualEffectView");
  VisualEffectView(Rect frame, std::string className);

  long material() const { return material_; }
  void setMaterial(long m) { material_ = m; }
  long state() const { return state_; }
  void setState(long s) { state_ = s; }
  // The view shows its material only where this image is opaque; none shows it everywhere.
  const std::shared_ptr<Image>& maskImage() const { return mask_; }
  void setMaskImage(std::shared_ptr<Image> image) { mask_ = std::move(image); }

 private:
  long material_ = 0;
  long state_ = FOLLOWS_WINDOW;
  std::shared_ptr<Image> mask_;
};

// A window: a frame view ("NSThemeFrame", title bar on top) holding the content view at its
// bottom. The window owns its frame view.
class Window : public Object {
 public:
  static std::shared_ptr<Window> make(Size contentSize, double titlebarHeight = 28);
  Window();

  std::shared_ptr<View> contentView() const { return content_; }
  // Puts view in place of the content view, sized to the content area.
  void setContentView(std::shared_ptr<View> view);
  const std::shared_ptr<View>& frameView() const { return frame_; }

 private:
  std::shared_ptr<View> frame_;
  std::shared_ptr<View> content_;
  Size contentSize_;
};

// The live view at this address, or none when no live view has it. The registry holds no
// reference: a view is registered from its construction to its destruction.
std::shared_ptr<View> liveView(std::uintptr_t address);

}  // namespace appkit
