// The calendar store on a vdir, as vdirsyncer and khal keep one: a root folder with one folder per
// calendar (its title in a "displayname" file) and one .ics file per event, overrides of a
// repeating event in the same file. Files of the store itself sit in the root beside the
// calendar folders:
//   authorization     the status for events: a word (notDetermined, restricted, denied,
//                     fullAccess, writeOnly) or its number; none means notDetermined
//   consent           the answer the user gives when asked: "grant", "deny" or "none" (never
//                     answers), optionally followed by the seconds the user takes; none means grant
//   addresses         the user's own addresses, one a line, "mailto:" optional, any letter case
//   default_calendar  the folder name of the calendar for new events
// A decision at the consent prompt is written to "authorization", as the system remembers it; the
// prompt lives in the asking process, so an answer that comes after that process ended is lost.
#pragma once
#include <string>
#include <vector>

#include "calendar/event_store.h"

namespace calendar {

class VdirEventStore : public EventStore {
 public:
  // Files larger than this are not calendar items anybody wrote by hand or by sync; skipped.
  static constexpr size_t kMaxItemBytes = 16 << 20;

  explicit VdirEventStore(std::string root);

  // QUORVANE_CALENDARS when set, else the calendars folder under the XDG data home
  // ($XDG_DATA_HOME, else ~/.local/share) in "quorvane/calendars".
  static std::string defaultRoot();

  const std::string& root() const { return root_; }

  int authorizationStatusForEntityType(EntityType type) override;
  void requestFullAccessToEvents(AccessCompletion completion) override;
  void requestAccessToEntityType(EntityType type, AccessCompletion completion) override;
  Predicate predicateForEvents(Date startDate, Date endDate) const override;
  std::vector<Event> eventsMatchingPredicate(const Predicate& predicate) override;
  std::optional<Calendar> defaultCalendarForNewEvents() override;
  [[nodiscard]] bool saveEvent(Event& event, Span span, bool commit, Error* error) override;

  // The calendars in the order of their folder names.
  std::vector<Calendar> calendars() const;
  // The user's own addresses from the "addresses" file, in the form addressKey gives.
  std::vector<std::string> myAddresses() const;

 private:
  void requestAccess(AccessCompletion completion);

  std::string root_;
};

}  // namespace calendar
