// A private, headless Evolution Data Server for tests and benchmarks: its own home and XDG
// folders, its own session bus, its source registry and its calendar factory. The bus activates
// nothing, so what runs is only what was started here. This process's environment is pointed at
// it (HOME, XDG folders, DBUS_SESSION_BUS_ADDRESS; QUORVANE_CALENDARS unset), so the code under
// test and the tools it starts find it. The processes it starts end when it is destroyed, and
// with this process if that ends first.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace calendar::testing {

class HeadlessEds {
 public:
  // Makes the home folder, sets the environment and starts the bus, the registry and, when
  // withFactory, the calendar factory. ok() tells whether all came up.
  explicit HeadlessEds(bool withFactory = true);
  ~HeadlessEds();
  HeadlessEds(const HeadlessEds&) = delete;
  HeadlessEds& operator=(const HeadlessEds&) = delete;

  bool ok() const { return ok_; }
  const std::string& home() const { return home_; }
  // What the services wrote on their standard streams, for failure messages.
  std::string log() const;

  bool startFactory();
  void stopFactory();

  // A new enabled local calendar made through the registry; its source identifier, or "".
  std::string addCalendar(const std::string& title);
  // Removes a calendar made by addCalendar, with its events.
  bool removeCalendar(const std::string& uid);
  // Imports the events of iCalendar texts (each a VCALENDAR; overrides and time zones included)
  // into a calendar, in one request.
  bool addEvents(const std::string& uid, const std::vector<std::string>& icsTexts);

 private:
  pid_t spawn(const std::vector<std::string>& argv);
  bool waitForName(const char* name);

  std::string home_;
  std::string busAddress_;
  pid_t bus_ = -1, registry_ = -1, factory_ = -1;
  bool ok_ = false;
};

}  // namespace calendar::testing
