/*
 * Serialises a value without indentation; line feeds inside strings come out escaped, leaving one
 * real one.
 */
#include "foundation/json_line.h"

#include <nlohmann/json.hpp>

namespace foundation {

std::string jsonLine(const nlohmann::json& value) {
  std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

}  // namespace foundation
