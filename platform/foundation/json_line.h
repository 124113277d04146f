// The one way the tools write a JSON reply: compact, UTF-8, one line.
#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace foundation {

// Compact JSON followed by one line feed. Bytes in strings that are not valid UTF-8 become
// U+FFFD instead of aborting the dump, so outside text can never break or end a reply.
std::string jsonLine(const nlohmann::json& value);

}  // namespace foundation
