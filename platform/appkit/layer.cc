/*
 * Builds filters with a fixed key set and a layer tree in which parents own their sublayers and
 * sublayers point back weakly. A layer sees filter values only as the key maps copied in
 * setFilters. Moving a layer goes through removeFromSuperlayer, which keeps it in one list at a
 * time. No locks are taken, so callers must serialize changes to a tree.
 */
#include "appkit/layer.h"

#include <cstring>
#include <string_view>

namespace appkit {

Filter::Filter(std::map<std::string, Value> keys)
    : Object({"CAFilter", "NSObject"}), keys_(std::move(keys)) {}

std::shared_ptr<Filter> Filter::make(std::map<std::string, Value> keys) {
  return std::make_shared<Filter>(std::move(keys));
}

std::shared_ptr<Filter> Filter::named(const std::string& name) {
  std::map<std::string, Value> keys{{"name", Value::string(name)}};
  // The empty entry makes the key exist: a gaussianBlur filter accepts inputRadius later but
  // raises for inputAmount.
  if (name == "gaussianBlur") keys["inputRadius"] = Value();
  if (name == "colorSaturate") keys["inputAmount"] = Value();
  return make(std::move(keys));
}

Exception Filter::unknownKey(const std::string& key, const char* op) const {
  static constexpr std::string_view middle =
      "]: this class is not key value coding-compliant for the key ";
  std::string object = description();
  std::string reason;
  // The three 1s count the opening bracket, the space and the final full stop, so the appends fit
  // without reallocating.
  reason.reserve(1 + object.size() + 1 + std::strlen(op) + middle.size() + key.size() + 1);
  reason.append("[").append(object).append(" ").append(op).append(middle).append(key).append(".");
  return Exception(UNKNOWN_KEY_EXCEPTION, std::move(reason));
}

Value Filter::valueForKey(const std::string& key) const {
  auto it = keys_.find(key);
  if (it == keys_.end()) throw unknownKey(key, "valueForUndefinedKey:");
  return it->second;
}

void Filter::setValueForKey(Value value, const std::string& key) {
  auto it = keys_.find(key);
  if (it == keys_.end()) throw unknownKey(key, "setValue:forUndefinedKey:");
  it->second = std::move(value);
}

Layer::Layer(std::string className)
    : Object(classChain(std::move(className), {"CALayer", "NSObject"})) {}

std::shared_ptr<Layer> Layer::make(std::string className) {
  return std::make_shared<Layer>(std::move(className));
}

void Layer::addSublayer(std::shared_ptr<Layer> layer) {
  if (!layer || layer.get() == this) return;
  for (auto up = superlayer(); up; up = up->superlayer())
    if (up == layer) return;  // a layer above this one cannot move below it
  // Must come before superlayer_ is set, since it resets that pointer. Re-adding a present
  // sublayer moves it to the end.
  layer->removeFromSuperlayer();
  layer->superlayer_ = std::static_pointer_cast<Layer>(shared_from_this());
  sublayers_.push_back(std::move(layer));
}

void Layer::removeFromSuperlayer() {
  auto parent = superlayer();
  superlayer_.reset();
  // The parent's list may hold the last reference, so touch no member after this erase.
  if (parent) std::erase_if(parent->sublayers_, [this](const auto& l) { return l.get() == this; });
}

void Layer::setFilters(std::vector<std::shared_ptr<Filter>> filters) {
  filters_ = std::move(filters);
  applied_.clear();
  // A null filter gets an empty map, keeping applied_ index for index with filters_.
  for (const auto& f : filters_) applied_.push_back(f ? f->keys() : std::map<std::string, Value>{});
  ++filtersSet_;
}

Value Layer::valueForKey(const std::string& key) const {
  auto it = stored_.find(key);
  return it == stored_.end() ? Value() : it->second;
}

void Layer::setValueForKey(Value value, const std::string& key) {
  if (value.isNone())
    stored_.erase(key);
  else
    stored_[key] = std::move(value);
}

}  // namespace appkit
