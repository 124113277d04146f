// The object runtime as the window code sees it: objects that know their run-time class name,
// values held under keys, and the framework's exception.
#pragma once
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace appkit {

// The framework's exception (an NSException): a name such as "NSUnknownKeyException" and a
// reason. Raised where the real framework raises; callers catch it where they expect it.
class Exception : public std::exception {
 public:
  Exception(std::string name, std::string reason);
  ~Exception() override;
  const std::string& name() const { return name_; }
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string name_;
  std::string reason_;
};

inline constexpr const char* UNKNOWN_KEY_EXCEPTION = "NSUnknownKeyException";

// Base of every object of the model. Objects are always owned by shared_ptr; the class chain
// holds the run-time class name first, then its superclasses, so is-kind-of tests work on
// subclasses that exist only as names (private framework classes).
class Object : public std::enable_shared_from_this<Object> {
 public:
  explicit Object(std::vector<std::string> classChain);
  virtual ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // NSStringFromClass([obj class]).
  const std::string& className() const { return chain_.front(); }
  bool isKindOf(std::string_view name) const;
  // What -description gives: "<ClassName: 0x…>" unless a class says otherwise.
  virtual std::string description() const;

 private:
  std::vector<std::string> chain_;
};

// The chain of a class named name whose superclasses are supers, name first; name may be one
// of supers (the class itself rather than a subclass).
std::vector<std::string> classChain(std::string name, std::vector<std::string> supers);

// An object reference as keyed storage holds it: nothing (nil), a number (an NSNumber made from
// a double or from a float), a string, or any other object.
class Value {
 public:
  Value() = default;
  static Value number(double v) { return Value(Number{v, false}); }
  static Value singleNumber(float v) { return Value(Number{v, true}); }
  static Value string(std::string s) { return Value(std::move(s)); }
  static Value object(std::shared_ptr<Object> o);

  bool isNone() const { return std::holds_alternative<std::monostate>(v_); }
  bool isNumber() const { return std::holds_alternative<Number>(v_); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isObject() const { return std::holds_alternative<std::shared_ptr<Object>>(v_); }
  // True when the number was made from a float (numberWithFloat:).
  bool isSingle() const { return isNumber() && std::get<Number>(v_).single; }

  // 0 unless a number.
  double asDouble() const { return isNumber() ? std::get<Number>(v_).v : 0.0; }
  // Empty unless a string.
  const std::string& asString() const;
  std::shared_ptr<Object> asObject() const;

  // -description: a string unchanged, a number in its shortest decimal form (30, 1.8, 0.7 for
  // the float 0.7f), an object by its own description, nothing as "(null)".
  std::string description() const;

  bool operator==(const Value& o) const;

 private:
  struct Number {
    double v;
    bool single;
    bool operator==(const Number&) const = default;
  };
  template <class T>
  explicit Value(T v) : v_(std::move(v)) {}
  std::variant<std::monostate, Number, std::string, std::shared_ptr<Object>> v_;
};

// Shortest decimal text that reads back as the same number.
std::string shortestDecimal(double v);
std::string shortestDecimal(float v);

}  // namespace appkit
