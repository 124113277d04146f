// The calendar store as the tools see it: access, the query over all calendars, new events.
// Abstract so that the tool runs on the vdir store here, on the system's store elsewhere, and on
// fakes in tests. Values and status numbers are the system store's own.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace calendar {

// Seconds since 1970-01-01T00:00:00Z.
using Date = double;

enum EntityType : int { EntityTypeEvent = 0 };

// The authorization status for an entity type; other values may appear and mean no access.
enum AuthorizationStatus : int {
  AuthorizationStatusNotDetermined = 0,
  AuthorizationStatusRestricted = 1,
  AuthorizationStatusDenied = 2,
  AuthorizationStatusFullAccess = 3,
  AuthorizationStatusWriteOnly = 4,
};

enum ParticipantType : int {
  ParticipantTypeUnknown = 0,
  ParticipantTypePerson = 1,
  ParticipantTypeRoom = 2,
  ParticipantTypeResource = 3,
  ParticipantTypeGroup = 4,
};

enum ParticipantStatus : int {
  ParticipantStatusUnknown = 0,
  ParticipantStatusPending = 1,
  ParticipantStatusAccepted = 2,
  ParticipantStatusDeclined = 3,
  ParticipantStatusTentative = 4,
  ParticipantStatusDelegated = 5,
  ParticipantStatusCompleted = 6,
  ParticipantStatusInProcess = 7,
};

enum EventAvailability : int {
  EventAvailabilityNotSupported = -1,
  EventAvailabilityBusy = 0,
  EventAvailabilityFree = 1,
  EventAvailabilityTentative = 2,
  EventAvailabilityUnavailable = 3,
};

enum Span : int { SpanThisEvent = 0, SpanFutureEvents = 1 };

struct Calendar {
  std::string calendarIdentifier;
  std::string title;
};

struct Participant {
  std::optional<std::string> name;
  std::string URL;  // its absolute string, usually "mailto:..."
  ParticipantType participantType = ParticipantTypeUnknown;
  ParticipantStatus participantStatus = ParticipantStatusUnknown;
  bool isCurrentUser = false;
};

// One occurrence of an event as the query gives it, or a new event being filled for saving.
// All text is valid UTF-8.
struct Event {
  std::optional<std::string> eventIdentifier;
  std::string calendarItemIdentifier;
  std::optional<std::string> title;
  std::optional<Date> startDate;
  std::optional<Date> endDate;
  bool isAllDay = false;
  std::optional<Calendar> calendar;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::optional<std::string> URL;  // absolute string
  EventAvailability availability = EventAvailabilityBusy;
  std::optional<Participant> organizer;
  std::vector<Participant> attendees;
};

// A store's refusal, worded for people.
struct Error {
  int code = 0;
  std::string localizedDescription;
};

struct Predicate {
  Date startDate = 0;
  Date endDate = 0;
};

// Called once with the user's answer, on a thread of the store's choosing (never the caller's);
// the error, when there is one, is only informative.
using AccessCompletion = std::function<void(bool granted, const Error* error)>;

class EventStore {
 public:
  virtual ~EventStore() = default;

  // Read fresh on every call.
  virtual int authorizationStatusForEntityType(EntityType type) = 0;

  // Asks the user when undecided; a decision is remembered and later requests do not ask again.
  virtual void requestFullAccessToEvents(AccessCompletion completion) = 0;
  // The request of systems before full and write-only access existed; the same answer.
  virtual void requestAccessToEntityType(EntityType type, AccessCompletion completion) = 0;

  // The query over every calendar. Like the system's, it reaches at most four years past its
  // start; a window whose end is not after its start matches nothing.
  virtual Predicate predicateForEvents(Date startDate, Date endDate) const = 0;
  // Every occurrence that starts before the window's end and ends after its start, repeating
  // events expanded, ordered by start and then identifier.
  virtual std::vector<Event> eventsMatchingPredicate(const Predicate& predicate) = 0;

  virtual std::optional<Calendar> defaultCalendarForNewEvents() = 0;

  // Saves a new event into its calendar; on success fills in eventIdentifier. On failure gives
  // false and the error, and leaves the calendar as it was.
  [[nodiscard]] virtual bool saveEvent(Event& event, Span span, bool commit, Error* error) = 0;
};

// Whether the running system has the full-access request (and write-only access). The tool
// picks its access request by it.
bool systemHasFullAccessRequest();

// The user's store as configured for this machine; creating it never asks the user.
std::unique_ptr<EventStore> makeEventStore();

}  // namespace calendar
