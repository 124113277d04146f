// Owning pointers for the GLib values the Evolution Data Server store holds, so every reference
// it takes is given back once, on every path, when the pointer goes out of scope.
#pragma once
#include <glib-object.h>

#include <memory>

namespace calendar {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
// A reference to a GObject (or to anything derived from one) that the holder owns.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// A list that owns a reference to each of its objects, as the source registry's lists do.
struct GObjectListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using GObjectList = std::unique_ptr<GList, GObjectListFree>;

// Fills an owning pointer through the out-parameter of a GLib call:
//   GErrorPtr error; call(..., OutPtr(error));
template <class Ptr>
class OutPtr {
 public:
  explicit OutPtr(Ptr& owner) : owner_(owner) {}
  ~OutPtr() { owner_.reset(raw_); }
  operator typename Ptr::pointer *() { return &raw_; }

 private:
  Ptr& owner_;
  typename Ptr::pointer raw_ = nullptr;
};

}  // namespace calendar
