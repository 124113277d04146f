// Dates written as ISO 8601 text in the calendar tests, made once per test program.
#pragma once
#include "calendar/event_store.h"
#include "foundation/iso8601.h"

namespace calendar::tests {

inline const foundation::ISO8601DateFormatter iso;
inline Date at(const char* text) { return *iso.dateFromString(text); }

}  // namespace calendar::tests
