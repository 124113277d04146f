// Test-only add-on: builds windows from a JSON description on the shared appkit library, hands
// out their views' handles, and reads back what the module changed. Holds the windows it built
// until they are closed.
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <node_api.h>
#include <nlohmann/json.hpp>

#include "appkit/appkit.h"

namespace {

using nlohmann::json;
using namespace appkit;

// One window with its views and layers by their JSON id, and the way back from an object's address
// to its id for the dumps. The shared pointers keep each object with an id alive even after it
// leaves the tree, so its address cannot pass to another object while the record stands.
struct Built {
  std::shared_ptr<Window> window;
  std::map<std::string, std::shared_ptr<View>> views;
  std::map<std::string, std::shared_ptr<Layer>> layers;
  std::map<const void*, std::string> ids;
};
// The index is the window number scripts hold. Closing therefore blanks an entry instead of
// erasing it, which would shift all later numbers.
std::vector<Built> built;

// An object with a "float" member asks for a single-precision number. Null, arrays and other
// objects give the none value.
Value valueFrom(const json& j) {
  if (j.is_number() || j.is_boolean()) return Value::number(j.get<double>());
  if (j.is_string()) return Value::string(j.get<std::string>());
  if (j.is_object() && j.contains("float")) return Value::singleNumber(j["float"].get<float>());
  return Value();
}

// The reverse of valueFrom for none, numbers and strings. Single precision is tested before
// isNumber, so a value that passes both tests keeps its "float" mark. The "object" form is for
// reading only: valueFrom would turn it into none.
json valueTo(const Value& v) {
  if (v.isNone()) return nullptr;
  if (v.isSingle()) return {{"float", static_cast<float>(v.asDouble())}};
  if (v.isNumber()) return v.asDouble();
  if (v.isString()) return v.asString();
  return {{"object", v.description()}};
}

std::shared_ptr<Filter> filterFrom(const json& j) {
  std::map<std::string, Value> keys;
  // A member set to null still makes a key, one that holds none; only leaving the member out gives
  // a filter without that key.
  for (auto& [k, v] : j.items()) keys[k] = valueFrom(v);
  return Filter::make(std::move(keys));
}

std::shared_ptr<Layer> layerFrom(const json& j, Built& b) {
  auto l = Layer::make(j.value("class", "CALayer"));
  if (j.contains("opacity")) l->setOpacity(j["opacity"].get<float>());
  if (j.contains("bg")) {
    // true picks a fixed colour for tests that just need some background. Other values that are
    // not arrays, false included, leave the layer as it was made.
    auto c = j["bg"];
    if (c.is_array())
      l->setBackgroundColor(Color::make(c[0], c[1], c[2], c[3]));
    else if (c == true)
      l->setBackgroundColor(Color::make(1, 1, 1, 0.5));
  }
  if (j.contains("comp")) {
    auto c = j["comp"];
    // Any object here is taken as a filter, so {"float": 2} becomes a filter with a key named
    // float, not a single-precision number.
    l->setCompositingFilter(c.is_object() ? Value::object(filterFrom(c)) : valueFrom(c));
  }
  if (j.contains("filters")) {
    std::vector<std::shared_ptr<Filter>> fs;
    for (auto& f : j["filters"]) fs.push_back(filterFrom(f));
    l->setFilters(std::move(fs));
  }
  if (j.contains("keys"))
    for (auto& [k, v] : j["keys"].items()) l->setValueForKey(valueFrom(v), k);
  for (auto& s : j.value("sublayers", json::array())) l->addSublayer(layerFrom(s, b));
  if (j.contains("id")) {
    // Sublayers were recorded before their parent, so when two layers share an id, the one
    // finished last is found by it, while ids still names both.
    b.layers[j["id"]] = l;
    b.ids[l.get()] = j["id"];
  }
  return l;
}

// Anything but a list of four gives the fallback. A list of four with an entry that is no number
// throws, and Build turns that into a script error.
Rect rectFrom(const json& j, Rect fallback) {
  if (!j.is_array() || j.size() != 4) return fallback;
  return {j[0], j[1], j[2], j[3]};
}

// Works on a view that already exists, so the content view, the frame view and each subview go
// through the same steps. A child is attached before its own subtree is filled, whereas a layer
// tree is complete before the view receives it.
void fillView(const std::shared_ptr<View>& v, const json& j, Built& b) {
  if (j.contains("flipped")) v->setFlipped(j["flipped"]);
  if (j.contains("layer")) v->setLayer(layerFrom(j["layer"], b));
  for (auto& s : j.value("subviews", json::array())) {
    std::string cls = s.value("class", "NSView");
    Rect frame = rectFrom(s.value("frame", json()), {0, 0, 100, 100});
    std::shared_ptr<View> child;
    // The class name decides unless "effect" overrides it: an effect view under another name needs
    // true, and false makes a plain view that merely bears the name NSVisualEffectView.
    if (s.value("effect", cls == "NSVisualEffectView")) {
      auto e = VisualEffectView::make(frame, cls);
      e->setMaterial(s.value("material", 0L));
      e->setState(s.value("state", 0L));
      child = e;
    } else {
      child = View::make(frame, cls);
    }
    v->addSubview(child);
    fillView(child, s, b);
  }
  if (j.contains("id")) {
    b.views[j["id"]] = v;
    b.ids[v.get()] = j["id"];
  }
}

// "bg" tells only whether a colour is set. Opacity is a float widened to double, so 0.3 reads back
// as about 0.30000001 and needs a tolerance when compared.
json dumpLayer(const Layer& l, const Built& b) {
  json j{{"class", l.className()},
         {"opacity", static_cast<double>(l.opacity())},
         {"bg", static_cast<bool>(l.backgroundColor())},
         {"comp", valueTo(l.compositingFilter())},
         {"filtersSet", l.filtersSetCount()}};
  json fs = json::array(), applied = json::array(), keys = json::object();
  for (auto& f : l.filters()) {
    json k = json::object();
    for (auto& [name, v] : f->keys()) k[name] = valueTo(v);
    fs.push_back(k);
  }
  for (auto& a : l.appliedFilters()) {
    json k = json::object();
    for (auto& [name, v] : a) k[name] = valueTo(v);
    applied.push_back(k);
  }
  for (auto& [name, v] : l.storedValues()) keys[name] = valueTo(v);
  j["filters"] = fs;
  j["applied"] = applied;
  j["keys"] = keys;
  json subs = json::array();
  for (auto& s : l.sublayers()) subs.push_back(dumpLayer(*s, b));
  j["sublayers"] = subs;
  // Found by address; a layer that had no id in the description dumps without one.
  if (auto it = b.ids.find(&l); it != b.ids.end()) j["id"] = it->second;
  return j;
}

json dumpView(const View& v, const Built& b) {
  auto f = v.frame();
  json j{{"class", v.className()}, {"frame", {f.x, f.y, f.width, f.height}}};
  // Goes by the C++ type, not the class name, so a plain view named like an effect view gets none
  // of these three members.
  if (auto* e = dynamic_cast<const VisualEffectView*>(&v)) {
    j["material"] = e->material();
    j["state"] = e->state();
    j["mask"] = static_cast<bool>(e->maskImage());
  }
  if (v.layer()) j["layer"] = dumpLayer(*v.layer(), b);
  json subs = json::array();
  for (auto& s : v.subviews()) subs.push_back(dumpView(*s, b));
  j["subviews"] = subs;
  if (auto it = b.ids.find(&v); it != b.ids.end()) j["id"] = it->second;
  return j;
}

// ---- Node-API glue ----

napi_value undefined(napi_env env) {
  napi_value u;
  napi_get_undefined(env, &u);
  return u;
}

// The first call only measures, without the terminator. For "abc" n is 3, and the second call gets
// room for 4 because it also writes the closing zero, which lands on the string's own. A value
// that is not a string gives an empty result.
std::string stringArg(napi_env env, napi_value v) {
  size_t n = 0;
  if (napi_get_value_string_utf8(env, v, nullptr, 0, &n) != napi_ok) return {};
  std::string s(n, '\0');
  napi_get_value_string_utf8(env, v, s.data(), n + 1, &n);
  return s;
}

// argc goes in as the room available and comes back as the number of arguments passed, so after
// the resize a.size() tells callers what they were given. Entries past the fourth are null.
std::vector<napi_value> args(napi_env env, napi_callback_info info) {
  size_t argc = 4;
  std::vector<napi_value> argv(4);
  napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr);
  argv.resize(argc);
  return argv;
}

// Null for a missing, out-of-range or closed window number. The pointer leads into built and is
// good only until the next build, whose push_back may move the records.
Built* record(napi_env env, const std::vector<napi_value>& a) {
  int32_t i = -1;
  if (a.empty() || napi_get_value_int32(env, a[0], &i) != napi_ok) return nullptr;
  if (i < 0 || static_cast<size_t>(i) >= built.size() || !built[i].window) return nullptr;
  return &built[i];
}

// Throwing only marks the exception as pending in the engine and C++ runs on, so callers must
// return this result at once.
napi_value fail(napi_env env, const char* message) {
  napi_throw_error(env, nullptr, message);
  return nullptr;
}

// build(json) -> window number
napi_value Build(napi_env env, napi_callback_info info) {
  auto a = args(env, info);
  if (a.empty()) return fail(env, "build(json)");
  // A C++ exception must not unwind into the engine; bad JSON or a wrong member type becomes a
  // script error here.
  try {
    json j = json::parse(stringArg(env, a[0]));
    Built b;
    auto size = j.value("size", json::array({800, 600}));
    b.window = Window::make({size[0], size[1]}, j.value("titlebar", 28.0));
    auto content = b.window->contentView();
    if (j.contains("content")) {
      auto c = j["content"];
      // The class name is given when a view is made, so naming one means swapping in a new view
      // with the old frame. That comes before filling, so the subviews land in the view the window
      // shows.
      if (c.contains("class")) {
        content = View::make(content->frame(), c["class"]);
        b.window->setContentView(content);
      }
      fillView(content, c, b);
    }
    if (j.contains("titlebar_views"))
      fillView(b.window->frameView(), json{{"subviews", j["titlebar_views"]}}, b);
    // Stored only once complete: a description that throws halfway leaves built unchanged and uses
    // up no window number.
    built.push_back(std::move(b));
  } catch (const std::exception& e) {
    return fail(env, e.what());
  }
  napi_value n;
  napi_create_int32(env, static_cast<int32_t>(built.size() - 1), &n);
  return n;
}

// Without a second argument the content view is meant; an unknown id gives null, which callers
// must check.
std::shared_ptr<View> viewArg(napi_env env, Built& b, const std::vector<napi_value>& a) {
  if (a.size() < 2) return b.window->contentView();
  auto it = b.views.find(stringArg(env, a[1]));
  return it == b.views.end() ? nullptr : it->second;
}

// handle(window, viewId = content view) -> Buffer holding the view's address
napi_value Handle(napi_env env, napi_callback_info info) {
  auto a = args(env, info);
  Built* b = record(env, a);
  if (!b) return fail(env, "no such window");
  auto v = viewArg(env, *b, a);
  if (!v) return fail(env, "no such view");
  // The bare address holds no reference. The script must keep the window open for as long as it
  // wants the handle to name this view.
  std::uint64_t address = reinterpret_cast<std::uintptr_t>(v.get());
  napi_value buf;
  napi_create_buffer_copy(env, 8, &address, nullptr, &buf);
  return buf;
}

// dump(window) -> JSON text of the frame view's tree
napi_value Dump(napi_env env, napi_callback_info info) {
  auto a = args(env, info);
  Built* b = record(env, a);
  if (!b) return fail(env, "no such window");
  std::string text = dumpView(*b->window->frameView(), *b).dump();
  napi_value s;
  napi_create_string_utf8(env, text.c_str(), text.size(), &s);
  return s;
}

// Null covers a bad window, an unknown or plain view and an effect view without a mask alike.
// DrawMask then answers null, WriteMask false, and TimeMask throws.
std::shared_ptr<Image> maskOf(napi_env env, const std::vector<napi_value>& a) {
  Built* b = record(env, a);
  if (!b) return nullptr;
  auto e = std::dynamic_pointer_cast<VisualEffectView>(viewArg(env, *b, a));
  return e ? e->maskImage() : nullptr;
}

// drawMask(window, viewId) -> {width, height, alpha: Buffer of width*height bytes} or null
napi_value DrawMask(napi_env env, napi_callback_info info) {
  auto a = args(env, info);
  auto img = maskOf(env, a);
  napi_value out;
  if (!img) {
    napi_get_null(env, &out);
    return out;
  }
  Bitmap bm = img->draw();
  std::vector<std::uint8_t> alpha(bm.pixels.size());
  // Alpha is the top byte of a pixel: 0x80102030 gives 0x80, or 128.
  for (size_t i = 0; i < alpha.size(); ++i)
    alpha[i] = static_cast<std::uint8_t>(bm.pixels[i] >> 24);
  napi_value w, h, buf;
  napi_create_object(env, &out);
  napi_create_int32(env, bm.width, &w);
  napi_create_int32(env, bm.height, &h);
  napi_create_buffer_copy(env, alpha.size(), alpha.data(), nullptr, &buf);
  napi_set_named_property(env, out, "width", w);
  napi_set_named_property(env, out, "height", h);
  napi_set_named_property(env, out, "alpha", buf);
  return out;
}

// timeMask(window, viewId, n) -> microseconds per draw of the view's mask, drawn n times here
napi_value TimeMask(napi_env env, napi_callback_info info) {
  auto a = args(env, info);
  auto img = maskOf(env, a);
  int32_t n = 0;
  if (!img || a.size() < 3 || napi_get_value_int32(env, a[2], &n) != napi_ok || n < 1)
    return fail(env, "timeMask(window, viewId, n)");
  // The steady clock cannot be set back during the run. n is at least 1 here, so the mean can be
  // taken: 100 draws in 5 ms give 50.
  auto start = std::chrono::steady_clock::now();
  for (int32_t i = 0; i < n; ++i) img->draw();
  std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  napi_value r;
  napi_create_double(env, spent.count() / n, &r);
  return r;
}

// writeMask(window, viewId, path) -> true when written
napi_value WriteMask(napi_env env, napi_callback_info info) {
  auto a = args(env, info);
  auto img = maskOf(env, a);
  // The order matters: the path is read only after the count shows that it was passed.
  bool ok = img && a.size() >= 3 && img->writePNG(stringArg(env, a[2]));
  napi_value r;
  napi_get_boolean(env, ok, &r);
  return r;
}

// setFrame(window, viewId, [x, y, width, height])
napi_value SetFrame(napi_env env, napi_callback_info info) {
  auto a = args(env, info);
  Built* b = record(env, a);
  auto v = b ? viewArg(env, *b, a) : nullptr;
  if (!v || a.size() < 3) return fail(env, "setFrame(window, viewId, [x, y, w, h])");
  Rect r;
  double* parts[] = {&r.x, &r.y, &r.width, &r.height};
  for (uint32_t i = 0; i < 4; ++i) {
    napi_value e;
    napi_get_element(env, a[2], i, &e);
    napi_get_value_double(env, e, parts[i]);
  }
  v->setFrame(r);
  return undefined(env);
}

// close(window): the window and every view and layer it built are released.
napi_value Close(napi_env env, napi_callback_info info) {
  auto a = args(env, info);
  // The empty record drops the references and its null window marks the number as closed, so
  // closing twice does nothing.
  if (Built* b = record(env, a)) *b = Built{};
  return undefined(env);
}

// apiVersion(path) -> what the add-on at path answers to the version query, or -1
napi_value ApiVersion(napi_env env, napi_callback_info info) {
  auto a = args(env, info);
  int32_t version = -1;
  if (!a.empty()) {
    // RTLD_NOLOAD finds only a library already loaded in this process, so the copy in use answers
    // and none is brought in. dlclose gives back just the reference taken here.
    if (void* h = dlopen(stringArg(env, a[0]).c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
      using Query = int32_t (*)();
      if (auto q = reinterpret_cast<Query>(dlsym(h, "node_api_module_get_api_version_v1")))
        version = q();
      dlclose(h);
    }
  }
  napi_value r;
  napi_create_int32(env, version, &r);
  return r;
}

}  // namespace

NAPI_MODULE_INIT() {
  struct {
    const char* name;
    napi_callback cb;
  } fns[] = {{"build", Build},       {"handle", Handle},       {"dump", Dump},
             {"drawMask", DrawMask}, {"writeMask", WriteMask}, {"close", Close},
             {"setFrame", SetFrame}, {"timeMask", TimeMask},   {"apiVersion", ApiVersion}};
  for (auto& f : fns) {
    napi_value fn;
    napi_create_function(env, f.name, NAPI_AUTO_LENGTH, f.cb, nullptr, &fn);
    napi_set_named_property(env, exports, f.name, fn);
  }
  return exports;
}
