// The calendar store on Evolution Data Server (EDS), where GNOME desktops keep the user's
// calendars: every enabled calendar source of its registry, the components EDS stores expanded
// by the same reader as a vdir file (see ical_events.h), so that both stores list the same
// events alike; new events saved into the calendar EDS names as the default.
//
// EDS asks no consent: when its calendars are reachable the status is full access, and when they
// are not it is restricted (the user cannot grant access from here, and nothing prompts). The
// user's own addresses are what EDS knows for each calendar (its backend's e-mail address) plus
// the "addresses" file of the vdir store's default folder.
//
// The store lives in a module of its own, loaded only when it may be needed: the libraries of
// EDS cost a short run of a tool more than its whole work on a vdir.
#pragma once
#include <memory>

#include "calendar/event_store.h"

namespace calendar {

// The EDS store when a session bus is there and the registry on it answers with at least one
// enabled calendar; none otherwise (no bus, no registry, no calendar, or no module built).
std::unique_ptr<EventStore> openEdsEventStore();

// The module's entry, by which openEdsEventStore finds it; gives a new store or null, as above.
extern "C" EventStore* quorvaneOpenEdsEventStore();

}  // namespace calendar
