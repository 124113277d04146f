// Where the kit writes what it does: the system log by default. Replace it in the Context to
// silence the kit or to capture its messages in a test.
#pragma once

namespace aspl {

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Called from control paths only, never from the IO cycle. printf-style.
  virtual void Message(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace aspl
