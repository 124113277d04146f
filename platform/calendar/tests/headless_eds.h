// A private, headless Evolution Data Server for tests and benchmarks: its own home and XDG
// folders, its own session bus, its source registry and its calendar factory. The bus activates
// nothing, so what runs is only what was started here. This process's environment is pointed at
// it (HOME, XDG folders, DBUS_SESSION_BUS_ADDRESS; QUORVANE_CALENDARS unset), so the code under
// test and the tools it starts find it. The processes it starts end when it is destroyed, and
// with this process if that ends first.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_folder.h"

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
  // into a calendar as they are written: the zones first, then every event in one request.
  bool addEvents(const std::string& uid, const std::vector<std::string>& icsTexts);

 private:
  using Service = std::unique_ptr<testing_support::ChildProcess>;
  // Starts a service with its standard streams in the log; null when it cannot run.
  Service spawn(const std::vector<std::string>& argv);
  bool waitForName(const char* name);

  testing_support::TempFolder folder_{"headless-eds"};  // goes after the services are stopped
  std::string home_ = folder_.path();
  std::string busAddress_;
  Service bus_, registry_, factory_;
  bool ok_ = false;
};

}  // namespace calendar::testing
