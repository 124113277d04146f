/*
 * Formats printf-style messages and sends them to syslog at debug priority.
 */
#include "aspl/Tracer.hpp"

#include <syslog.h>

#include <cstdarg>

namespace aspl {

void Tracer::Message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(LOG_DEBUG, format, args);
  va_end(args);
}

}  // namespace aspl
