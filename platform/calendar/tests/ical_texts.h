// iCalendar texts and a reader for the calendar's tests: a VCALENDAR around events, an event
// around its lines, and the reader's occurrences in a window.
#pragma once
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calendar/ical_events.h"
#include "test_dates.h"

namespace calendar::tests {

inline std::string vcalendar(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

inline std::string vevent(const std::string& lines) {
  return "BEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\n";
}

struct Reader {
  Calendar cal{"work", "Work"};
  std::vector<std::string> mine{"me@example.com"};
  std::vector<Event> read(const std::string& ics, const char* from, const char* to) {
    std::vector<Event> out;
    appendOccurrences(ics, ItemSource{&cal, "item", &mine}, at(from), at(to), out);
    return out;
  }
};

inline std::vector<std::string> starts(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(iso.stringFromDate(*e.startDate));
  std::sort(out.begin(), out.end());
  return out;
}

class IcalEvents : public ::testing::Test {
 protected:
  // Floating times are the user's local time; pin it so expectations hold on any machine.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  Reader r;
};

}  // namespace calendar::tests
