/*
 * Gives objects their run-time class names and printable identity, and keyed storage its variant
 * values. Class tests search a chain of names, while a value's description dispatches on the kind
 * it holds, down to the shortest number text.
 */
#include "appkit/object.h"

#include <charconv>
#include <cstdint>

namespace appkit {

Exception::Exception(std::string name, std::string reason)
    : name_(std::move(name)), reason_(std::move(reason)) {}

// Out of line so the type's identity lives in this library and every add-on that shares it
// catches the same type.
Exception::~Exception() = default;

std::vector<std::string> classChain(std::string name, std::vector<std::string> supers) {
  std::vector<std::string> chain{std::move(name)};
  // Skips a super equal to the name: CALayer with supers CALayer, NSObject yields CALayer,
  // NSObject.
  for (auto& s : supers)
    if (s != chain.front()) chain.push_back(std::move(s));
  return chain;
}

Object::Object(std::vector<std::string> classChain) : chain_(std::move(classChain)) {
  // className() reads the front element, so the chain must never be empty.
  if (chain_.empty()) chain_.push_back("NSObject");
}

Object::~Object() = default;

bool Object::isKindOf(std::string_view name) const {
  for (const auto& c : chain_)
    if (c == name) return true;
  return false;
}

std::string Object::description() const {
  // Written by hand rather than with "%p": every unknown-key exception carries a description.
  char addr[2 * sizeof(void*)];
  auto end =
      std::to_chars(addr, addr + sizeof addr, reinterpret_cast<std::uintptr_t>(this), 16).ptr;
  std::string out;
  // The 6 covers the opening bracket, the four characters between name and digits, and the closing
  // bracket.
  out.reserve(className().size() + sizeof addr + 6);
  out.append("<").append(className()).append(": 0x").append(addr, end).append(">");
  return out;
}

Value Value::object(std::shared_ptr<Object> o) {
  // Null becomes nothing, so description() can dereference a held object.
  if (!o) return Value();
  return Value(std::move(o));
}

const std::string& Value::asString() const {
  static const std::string empty;
  return isString() ? std::get<std::string>(v_) : empty;
}

std::shared_ptr<Object> Value::asObject() const {
  return isObject() ? std::get<std::shared_ptr<Object>>(v_) : nullptr;
}

std::string Value::description() const {
  if (isNone()) return "(null)";
  if (isString()) return asString();
  if (isObject()) return asObject()->description();
  const auto& n = std::get<Number>(v_);
  // Narrowing first matters: 0.7f widened to double would print as 0.699999988079071.
  return n.single ? shortestDecimal(static_cast<float>(n.v)) : shortestDecimal(n.v);
}

// Kinds must match, numbers also compare the single flag, and objects compare by pointer.
bool Value::operator==(const Value& o) const { return v_ == o.v_; }

namespace {
template <class F>
std::string shortest(F v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "nan";
  return std::string(buf, end);
}
}  // namespace

std::string shortestDecimal(double v) { return shortest(v); }
std::string shortestDecimal(float v) { return shortest(v); }

}  // namespace appkit
