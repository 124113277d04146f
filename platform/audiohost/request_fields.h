// Reading a request's fields. A missing or mistyped field throws BadRequest, which the request
// table turns into a "malformed request" reply; nothing else ever sees it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "plugin/AudioHardwareBase.h"

namespace audiohost {
namespace request {

using nlohmann::json;

struct BadRequest {};

inline const json& field(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) throw BadRequest{};
  return *it;
}
inline uint64_t u64(const json& j, const char* key) {
  const json& v = field(j, key);
  if (!v.is_number_unsigned()) throw BadRequest{};
  return v.get<uint64_t>();
}
inline uint32_t u32(const json& j, const char* key) {
  uint64_t v = u64(j, key);
  if (v > 0xFFFFFFFFull) throw BadRequest{};
  return uint32_t(v);
}
inline double number(const json& j, const char* key) {
  const json& v = field(j, key);
  if (!v.is_number()) throw BadRequest{};
  return v.get<double>();
}
inline std::string text(const json& j, const char* key) {
  const json& v = field(j, key);
  if (!v.is_string()) throw BadRequest{};
  return v.get<std::string>();
}
inline bool flag(const json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (!it->is_boolean()) throw BadRequest{};
  return it->get<bool>();
}
inline AudioObjectPropertyAddress address(const json& j) {
  return {u32(j, "sel"), u32(j, "scope"), u32(j, "elem")};
}

}  // namespace request
}  // namespace audiohost
