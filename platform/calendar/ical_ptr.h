// Ownership of libical's component trees.
#pragma once
#include <memory>

#include <libical/ical.h>

namespace calendar::ical {

struct IcalFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, IcalFree>;

}  // namespace calendar::ical
