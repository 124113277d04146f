// Layers and their filters (QuartzCore).
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appkit/graphics.h"
#include "appkit/object.h"

namespace appkit {

// A layer filter (a CAFilter). It has a fixed set of keys, given when it is made ("name" and the
// input keys of its kind); reading or writing any other key raises UNKNOWN_KEY_EXCEPTION, as the
// real filter does.
class Filter : public Object {
 public:
  // keys: every key the filter has, with its value (a key may hold nothing).
  static std::shared_ptr<Filter> make(std::map<std::string, Value> keys);
  // The usual filter of a kind: "name" set, plus inputRadius (gaussianBlur) or inputAmount
  // (colorSaturate) holding nothing.
  static std::shared_ptr<Filter> named(const std::string& name);

  Value valueForKey(const std::string& key) const;
  void setValueForKey(Value value, const std::string& key);
  bool hasKey(const std::string& key) const { return keys_.count(key) != 0; }
  const std::map<std::string, Value>& keys() const { return keys_; }

  explicit Filter(std::map<std::string, Value> keys);

 private:
  // The exception raised for key by the method op. Callers probe filters for keys they may lack,
  // so it is made cheaply and returned for the method to throw: neither a frame of its own nor a
  // temporary lies between the raise and the catch, each of which would cost the unwinder.
  Exception unknownKey(const std::string& key, const char* op) const;
  std::map<std::string, Value> keys_;
};

// A layer (a CALayer or one of its subclasses, by run-time class name). Layers own their
// sublayers; the superlayer is not owned.
class Layer : public Object {
 public:
  static std::shared_ptr<Layer> make(std::string className = "CALayer");
  explicit Layer(std::string className);

  // A copy, so callers may change the tree while they iterate.
  std::vector<std::shared_ptr<Layer>> sublayers() const { return sublayers_; }
  // Moves layer here from wherever it was, as the last sublayer.
  void addSublayer(std::shared_ptr<Layer> layer);
  void removeFromSuperlayer();
  std::shared_ptr<Layer> superlayer() const { return superlayer_.lock(); }

  float opacity() const { return opacity_; }
  void setOpacity(float v) { opacity_ = v; }
  const std::shared_ptr<Color>& backgroundColor() const { return background_; }
  void setBackgroundColor(std::shared_ptr<Color> c) { background_ = std::move(c); }
  // A filter name (string) or a filter object; nothing when the layer composites normally.
  const Value& compositingFilter() const { return compositing_; }
  void setCompositingFilter(Value v) { compositing_ = std::move(v); }

  // The filter objects, in order.
  std::vector<std::shared_ptr<Filter>> filters() const { return filters_; }
  // Replacing the list is what hands the filters' current values to the layer: values written
  // into a filter object later stay in that object until the list is set again.
  void setFilters(std::vector<std::shared_ptr<Filter>> filters);
  // The filter values the layer took at the last setFilters, in list order.
  const std::vector<std::map<std::string, Value>>& appliedFilters() const { return applied_; }
  // How many times setFilters was called.
  int filtersSetCount() const { return filtersSet_; }

  // Layers keep values under keys of the caller's choosing; nothing is there until stored, and
  // storing nothing removes the key. Never raises.
  Value valueForKey(const std::string& key) const;
  void setValueForKey(Value value, const std::string& key);
  const std::map<std::string, Value>& storedValues() const { return stored_; }

 private:
  std::vector<std::shared_ptr<Layer>> sublayers_;
  std::weak_ptr<Layer> superlayer_;
  float opacity_ = 1.0f;
  std::shared_ptr<Color> background_;
  Value compositing_;
  std::vector<std::shared_ptr<Filter>> filters_;
  std::vector<std::map<std::string, Value>> applied_;
  int filtersSet_ = 0;
  std::map<std::string, Value> stored_;
};

}  // namespace appkit
