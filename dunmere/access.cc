#include <atomic>
#include <memory>

#include "dispatch/dispatch.h"
#include "dunmere.h"

namespace dunmere {

std::string statusName(int authorizationStatus) {
  switch (authorizationStatus) {
    case calendar::AuthorizationStatusNotDetermined:
      return "notDetermined";
    case calendar::AuthorizationStatusRestricted:
      return "restricted";
    case calendar::AuthorizationStatusFullAccess:
      return "granted";
    // Write-only access counts as none: events are never read or written with it.
    default:
      return "denied";
  }
}

std::string statusName(calendar::EventStore& store) {
  return statusName(store.authorizationStatusForEntityType(calendar::EntityTypeEvent));
}

bool requestAccess(calendar::EventStore& store, double waitSeconds) {
  if (statusName(store) == "granted") return true;
  if (statusName(store) != "notDetermined") return false;
  // Shared with the completion, which may run after the wait gave up and while the process ends:
  // both live as long as either side holds them.
  struct Answer {
    std::atomic<bool> granted{false};
    dispatch::Semaphore answered{0};
  };
  auto answer = std::make_shared<Answer>();
  auto completion = [answer](bool granted, const calendar::Error*) {
    answer->granted.store(granted);
    answer->answered.signal();
  };
  if (calendar::systemHasFullAccessRequest())
    store.requestFullAccessToEvents(completion);
  else
    store.requestAccessToEntityType(calendar::EntityTypeEvent, completion);
  answer->answered.wait(waitSeconds);
  return answer->granted.load();
}

}  // namespace dunmere
