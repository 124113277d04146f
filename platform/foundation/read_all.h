// Reading a whole stream, as Foundation's "read to end of file" does.
#pragma once
#include <string>

namespace foundation {

// Appends everything readable from fd up to end of file to out. Grows geometrically, so any size
// reads in linear time. Returns false on a read error (what was read before it stays in out).
[[nodiscard]] bool readAll(int fd, std::string& out);

}  // namespace foundation
