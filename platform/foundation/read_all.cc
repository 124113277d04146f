/*
 * Drains a descriptor through a fixed stack buffer, appending each chunk and retrying when a
 * signal interrupts the read.
 */
#include "foundation/read_all.h"

#include <unistd.h>
#include <cerrno>

namespace foundation {

bool readAll(int fd, std::string& out) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

}  // namespace foundation
