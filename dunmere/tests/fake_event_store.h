// An in-memory calendar store whose access answer, events and saves a test sets up.
#pragma once
#include <atomic>
#include <chrono>
#include <thread>

#include "calendar/event_store.h"

namespace dunmere::testing {

// Access requests are answered from a separate thread after a set delay, while the other calls
// answer at once from the public fields. Set those fields before the call they should affect.
class FakeEventStore : public calendar::EventStore {
 public:
  // With none, the completion is never called, as when a prompt stays unanswered.
  enum class Answer { grant, deny, none };

  // Atomic because an answer thread writes it while other threads may read it.
  std::atomic<int> status{calendar::AuthorizationStatusNotDetermined};
  Answer answer = Answer::grant;
  double answerDelaySeconds = 0;
  // Both counters also count requests that get no answer.
  std::atomic<int> fullAccessRequests{0};
  std::atomic<int> olderRequests{0};
  std::vector<calendar::Event> events;
  calendar::Predicate lastPredicate{};
  std::optional<calendar::Calendar> defaultCalendar = calendar::Calendar{"work", "Work"};
  std::optional<calendar::Error> refuseSave;
  std::vector<calendar::Event> saved;
  std::string nextIdentifier = "NEW-ID-1";

  // The threads use this object, so they must finish before its members go; destroying a joinable
  // std::thread would also end the program. This can wait as long as the answer delay.
  ~FakeEventStore() override {
    for (auto& t : answerThreads_) t.join();
  }

  int authorizationStatusForEntityType(calendar::EntityType) override { return status.load(); }
  void requestFullAccessToEvents(calendar::AccessCompletion completion) override {
    ++fullAccessRequests;
    respond(std::move(completion));
  }
  void requestAccessToEntityType(calendar::EntityType,
                                 calendar::AccessCompletion completion) override {
    ++olderRequests;
    respond(std::move(completion));
  }
  calendar::Predicate predicateForEvents(calendar::Date s, calendar::Date e) const override {
    return {s, e};
  }
  // Records the window and returns the events unfiltered.
  std::vector<calendar::Event> eventsMatchingPredicate(const calendar::Predicate& p) override {
    lastPredicate = p;
    return events;
  }
  std::optional<calendar::Calendar> defaultCalendarForNewEvents() override {
    return defaultCalendar;
  }
  // A refusal leaves the event and the saved list unchanged. Otherwise the identifier is set
  // first, so the saved copy carries it too.
  bool saveEvent(calendar::Event& event, calendar::Span, bool, calendar::Error* error) override {
    if (refuseSave) {
      *error = *refuseSave;
      return false;
    }
    event.eventIdentifier = nextIdentifier;
    saved.push_back(event);
    return true;
  }

 private:
  void respond(calendar::AccessCompletion completion) {
    if (status != calendar::AuthorizationStatusNotDetermined || answer == Answer::none) return;
    // Copied now, so later changes to the fields do not alter an answer under way.
    bool granted = answer == Answer::grant;
    double delay = answerDelaySeconds;
    answerThreads_.emplace_back([this, completion = std::move(completion), granted, delay] {
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      // Set before the completion runs, so that code called from it already sees the new status.
      status =
          granted ? calendar::AuthorizationStatusFullAccess : calendar::AuthorizationStatusDenied;
      completion(granted, nullptr);
    });
  }
  std::vector<std::thread> answerThreads_;
};

}  // namespace dunmere::testing
