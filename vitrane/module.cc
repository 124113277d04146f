// The module's Node-API face: registration, the three script functions, and turning their
// arguments into views, tuning values and rectangles. No state outlives a call.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <node_api.h>

#include "vitrane/traverse.h"
#include "vitrane/tune.h"

namespace vitrane {
namespace {

// The view a window handle names: a buffer whose first 8 bytes hold a view's address. Only an
// address that names a live view is taken; any other bytes give none instead of a crash.
ViewRef viewFromHandle(napi_env env, napi_value value) {
  void* data = nullptr;
  size_t length = 0;
  if (napi_get_buffer_info(env, value, &data, &length) != napi_ok) return nullptr;
  if (length < 8 || !data) return nullptr;
  std::uint64_t address = 0;
  std::memcpy(&address, data, 8);  // buffers need not be aligned
  return appkit::liveView(static_cast<std::uintptr_t>(address));
}

// napi_get_element, and when it fails, the exception it may leave behind cleared: a throwing
// getter, or an element that is null or undefined, must neither reach the script nor make every
// later read fail.
bool getElement(napi_env env, napi_value object, std::uint32_t index, napi_value* out) {
  if (napi_get_element(env, object, index, out) == napi_ok) return true;
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
  *out = nullptr;
  return false;
}

// The five numbers of one mask rectangle; an entry that cannot be read, or is not a number, is
// 0. Only objects (arrays, array-likes) have entries worth reading: asking null or undefined for
// an entry raises a TypeError each time, and a number, string or boolean has no numeric entries,
// so any other element gives five zeros at the cost of one look at its type.
MaskRect rectFrom(napi_env env, napi_value element) {
  double v[5] = {0, 0, 0, 0, 0};
  napi_valuetype type = napi_undefined;
  if (element) napi_typeof(env, element, &type);
  if (type == napi_object || type == napi_function) {
    for (std::uint32_t k = 0; k < 5; ++k) {
      napi_value entry = nullptr;
      if (getElement(env, element, k, &entry)) napi_get_value_double(env, entry, &v[k]);
    }
  }
  return {v[0], v[1], v[2], v[3], v[4]};
}

// Longer lists are not read: a sparse array can claim four billion elements, and reading them
// would stall the window thread for minutes. Real masks have a handful.
constexpr std::uint32_t MAX_RECTS = 65536;

napi_value str(napi_env env, const std::string& text) {
  napi_value out = nullptr;
  napi_create_string_utf8(env, text.c_str(), NAPI_AUTO_LENGTH, &out);
  return out;
}

napi_value number(napi_env env, std::int32_t n) {
  napi_value out = nullptr;
  napi_create_int32(env, n, &out);
  return out;
}

// Nothing may unwind into the engine. The framework exceptions we expect are caught where they
// arise; this catches what is left (out of memory, say) and gives the early result.
template <class F>
napi_value guarded(napi_value early, F&& work) {
  try {
    return work();
  } catch (...) {
    return early;
  }
}

napi_value Inspect(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1] = {nullptr};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  return guarded(str(env, "no view"), [&]() -> napi_value {
    if (argc < 1) return str(env, "no view");
    ViewRef view = viewFromHandle(env, argv[0]);
    if (!view) return str(env, "no view");
    return str(env, report(view));
  });
}

napi_value Set(napi_env env, napi_callback_info info) {
  size_t argc = 4;
  napi_value argv[4] = {nullptr, nullptr, nullptr, nullptr};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  napi_value zero = number(env, 0);
  return guarded(zero, [&]() -> napi_value {
    if (argc < 4) return zero;
    ViewRef view = viewFromHandle(env, argv[0]);
    Tuning t;
    napi_get_value_double(env, argv[1], &t.radius);
    napi_get_value_double(env, argv[2], &t.saturation);
    napi_get_value_bool(env, argv[3], &t.hideTint);
    if (!view) return zero;
    return number(env, tune(view, t));
  });
}

napi_value SetMask(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2] = {nullptr, nullptr};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  napi_value zero = number(env, 0);
  return guarded(zero, [&]() -> napi_value {
    if (argc < 2) return zero;
    ViewRef view = viewFromHandle(env, argv[0]);
    bool isArray = false;
    napi_is_array(env, argv[1], &isArray);
    if (!view || !isArray) return zero;

    std::uint32_t length = 0;
    napi_get_array_length(env, argv[1], &length);
    if (length > MAX_RECTS) return zero;
    std::vector<MaskRect> rects;
    rects.reserve(length);
    for (std::uint32_t i = 0; i < length; ++i) {
      napi_value element = nullptr;
      getElement(env, argv[1], i, &element);
      rects.push_back(rectFrom(env, element));
    }
    return number(env, mask(view, rects));
  });
}

napi_value Init(napi_env env, napi_value exports) {
  napi_value inspect = nullptr, set = nullptr, setMask = nullptr;
  napi_create_function(env, "inspect", NAPI_AUTO_LENGTH, Inspect, nullptr, &inspect);
  napi_create_function(env, "set", NAPI_AUTO_LENGTH, Set, nullptr, &set);
  napi_create_function(env, "setMask", NAPI_AUTO_LENGTH, SetMask, nullptr, &setMask);
  napi_set_named_property(env, exports, "inspect", inspect);
  napi_set_named_property(env, exports, "set", set);
  napi_set_named_property(env, exports, "setMask", setMask);
  return exports;
}

}  // namespace
}  // namespace vitrane

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return NAPI_VERSION; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return vitrane::Init(env, exports);
}
}
