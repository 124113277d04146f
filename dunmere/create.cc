/*
 * Creates one calendar event from a JSON object read from input. Title, start and end are checked
 * first, and a dry run stops there and echoes them back. Otherwise calendar access is obtained,
 * optional notes and link are added, and the event is saved to the default calendar. Invalid input
 * exits with 1, while refusals by the calendar side exit with 0, so a caller has to read "ok" as
 * well as the exit status.
 */
#include <cmath>
#include <nlohmann/json.hpp>

#include "dunmere.h"

namespace dunmere {

namespace {

Reply failure(const char* error) { return {{{"ok", false}, {"error", error}}, 1}; }

// A time as the host writes it: with a fraction of a second, or else without one.
std::optional<foundation::Date> parseTime(const foundation::ISO8601DateFormatter& fractional,
                                          const foundation::ISO8601DateFormatter& iso,
                                          const std::string& text) {
  if (std::optional<foundation::Date> d = fractional.dateFromString(text)) return d;
  return iso.dateFromString(text);
}

// 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
bool writable(foundation::Date d) { return d >= -62135596800.0 && d <= 253402300799.0; }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool isAbsoluteURL(std::string_view text) {
  size_t colon = text.find(':');
  // Empty text has no colon and returns here before text[0] is read.
  if (colon == 0 || colon == std::string_view::npos || !isAlpha(text[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=";
  for (size_t i = colon + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "a:%4" the escape starts at 2 and index 4 is past
      // the end, so it is refused, while "a:%41" passes.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
    } else if (!isAlpha(c) && !isDigit(c) && allowed.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

Reply createCommand(Tool& tool) {
  bool dryRun = false;
  for (const std::string& a : tool.args) dryRun = dryRun || a == "--dry-run";

  // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
  // fails the next check.
  nlohmann::json input =
      nlohmann::json::parse(tool.readInput(), nullptr, /*allow_exceptions=*/false);
  if (!input.is_object()) return failure("bad input");
  // These point into input, as does title below, so input must stay alive and unmodified while
  // they are used.
  const nlohmann::json* fields[3];
  const char* const required[3] = {"title", "start", "end"};
  for (int i = 0; i < 3; ++i) {
    auto it = input.find(required[i]);
    if (it == input.end() || !it->is_string()) return failure("bad input");
    fields[i] = &*it;
  }
  const std::string& title = fields[0]->get_ref<const std::string&>();

  foundation::ISO8601DateFormatter fractional(
      foundation::ISO8601DateFormatter::withInternetDateTime |
      foundation::ISO8601DateFormatter::withFractionalSeconds);
  std::optional<foundation::Date> start =
      parseTime(fractional, tool.iso, fields[1]->get_ref<const std::string&>());
  if (!start) return failure("bad time");
  std::optional<foundation::Date> end =
      parseTime(fractional, tool.iso, fields[2]->get_ref<const std::string&>());
  if (!end) return failure("bad time");
  // What is saved and echoed is the whole second, so that is what has to be in order, and in
  // the years RFC 3339 can write.
  *start = std::floor(*start);
  *end = std::floor(*end);
  if (!writable(*start) || !writable(*end) || !(*end > *start)) return failure("bad time");

  // Returns before the access request, so a dry run neither prompts the user nor touches the
  // store.
  if (dryRun)
    return {{{"ok", true},
             {"dryRun", true},
             {"title", title},
             {"start", tool.iso.stringFromDate(*start)},
             {"end", tool.iso.stringFromDate(*end)}},
            0};

  // The status is read again after the wait, so a prompt left unanswered can be told apart from a
  // denial.
  if (!requestAccess(tool.store, tool.accessWaitSeconds))
    return {{{"ok", false}, {"error", "no calendar access"}, {"status", statusName(tool.store)}},
            0};

  calendar::Event event;
  event.title = title;
  event.startDate = *start;
  event.endDate = *end;
  if (auto it = input.find("notes"); it != input.end() && it->is_string())
    event.notes = it->get<std::string>();
  // A missing, non-string or malformed link is dropped and the event is still created; only the
  // three required fields can make the input bad.
  if (auto it = input.find("url");
      it != input.end() && it->is_string() && isAbsoluteURL(it->get_ref<const std::string&>()))
    event.URL = it->get<std::string>();

  std::optional<calendar::Calendar> cal = tool.store.defaultCalendarForNewEvents();
  if (!cal) return {{{"ok", false}, {"error", "no default calendar"}}, 0};
  event.calendar = cal;
  calendar::Error error;
  if (!tool.store.saveEvent(event, calendar::SpanThisEvent, true, &error))
    return {{{"ok", false}, {"error", error.localizedDescription}}, 0};
  return {{{"ok", true}, {"id", event.eventIdentifier.value_or("")}, {"calendar", cal->title}}, 0};
}

}  // namespace dunmere
