// dunmere, the calendar reader: one command per process, one JSON line out. The routines take the
// process-wide values that start-up makes, so tests run them on fakes and shorter waits.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calendar/event_store.h"
#include "foundation/iso8601.h"
#include "foundation/regular_expression.h"

namespace dunmere {

// How long a run waits for the user to answer the calendar access prompt.
inline constexpr double ACCESS_WAIT_SECONDS = 120;

// The meeting-link pattern, compiled case-insensitively: a scheme, an unbroken run (anything but
// white space, "<", ">" and the double quote), a video-meeting host name somewhere in it, and
// the rest of the run. White space is what ICU-style expressions call it: tab, line feed, form
// feed, carriage return and the Unicode space separators.
inline constexpr std::string_view LINK_PATTERN =
    R"(https?://[^\t\n\f\r\p{Z}<>"]*)"
    R"((?:zoom\.us|meet\.google\.com|teams\.microsoft\.com|teams\.live\.com|webex\.com|whereby\.com|meet\.jit\.si))"
    R"([^\t\n\f\r\p{Z}<>"]*)";

// What start-up makes, once per process.
struct Tool {
  calendar::EventStore& store;
  const foundation::ISO8601DateFormatter& iso;
  const foundation::RegularExpression& linkRe;
  std::vector<std::string> args;
  std::string cmd;
  // Seams: the wait for the access answer, the clock, and standard input to its end.
  double accessWaitSeconds = ACCESS_WAIT_SECONDS;
  std::function<foundation::Date()> clock;
  std::function<std::string()> readInput;
};

// The reply of a run: its one JSON line, with the line feed, and the exit status.
struct Reply {
  Reply(const nlohmann::json& body, int exitCode);
  // A reply the command wrote as its JSON line while building it (the event listing, whose
  // occurrences share most of their text).
  static Reply written(std::string line, int exitCode);
  // The line read back as JSON, for checks.
  nlohmann::json body() const;

  std::string line;
  int exitCode = 0;

 private:
  Reply() = default;
};

// The store's authorization status for events as a reply word; read fresh on every call.
std::string statusName(calendar::EventStore& store);
std::string statusName(int authorizationStatus);

// True when events may be read and written. Asks the user only when undecided, and then waits at
// most waitSeconds for the answer; a later answer is not waited for.
[[nodiscard]] bool requestAccess(calendar::EventStore& store,
                                 double waitSeconds = ACCESS_WAIT_SECONDS);

// The reply to the whole invocation, by tool.cmd.
Reply run(Tool& tool);
Reply statusCommand(Tool& tool);
Reply eventsCommand(Tool& tool);
Reply createCommand(Tool& tool);

// The listing window's length in seconds from the hours argument (args[2]), read as strtod reads
// in the C locale; 24 hours when it is absent or not entirely one number.
double windowLength(const std::vector<std::string>& args);

std::string statusOf(int participantStatus);
// The address of a mailto: URL (scheme in any letter case), percent-escapes decoded as UTF-8;
// "" for any other URL or a malformed escape.
std::string email(std::string_view url);
// The first meeting link in text, exactly as it stands there.
std::optional<std::string> findLink(const foundation::RegularExpression& linkRe,
                                    const std::optional<std::string>& text);
// The record of one listed occurrence; none for an occurrence that lacks a start or an end.
std::optional<nlohmann::json> eventRecord(const calendar::Event& event,
                                          const foundation::ISO8601DateFormatter& iso,
                                          const foundation::RegularExpression& linkRe);

// True for text that is an absolute URL: a scheme, ":", then only characters a URL may hold,
// with every "%" starting an escape.
bool isAbsoluteURL(std::string_view text);

// Writes the reply as one compact JSON line on standard output.
void out(const nlohmann::json& reply);
void out(const Reply& reply);

}  // namespace dunmere
