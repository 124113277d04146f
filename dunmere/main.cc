// dunmere: reports calendar access, lists the events around now, or creates one event, as one
// JSON line on standard output per run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "calendar/eds_event_store.h"
#include "dunmere.h"
#include "foundation/read_all.h"

namespace {

// The vdir when QUORVANE_CALENDARS names one; else the desktop's own calendars in Evolution Data
// Server when it has any; else the vdir in its default folder.
std::unique_ptr<calendar::EventStore> chooseStore() {
  const char* vdir = std::getenv("QUORVANE_CALENDARS");
  if (!vdir || !*vdir)
    if (std::unique_ptr<calendar::EventStore> eds = calendar::openEdsEventStore()) return eds;
  return calendar::makeEventStore();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::unique_ptr<calendar::EventStore> store = chooseStore();
  foundation::ISO8601DateFormatter iso;
  foundation::RegularExpression linkRe(dunmere::LINK_PATTERN,
                                       foundation::RegularExpression::caseInsensitive);
  if (!linkRe.ok()) std::abort();  // the pattern is a constant of the program
  std::vector<std::string> args(argv, argv + argc);
  std::string cmd = args.size() >= 2 ? args[1] : "status";

  auto clock = [] {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  };
  auto readInput = [] {
    std::string input;
    if (!foundation::readAll(STDIN_FILENO, input)) input.clear();
    return input;
  };
  dunmere::Tool tool{
      *store, iso,      linkRe, std::move(args), std::move(cmd), dunmere::ACCESS_WAIT_SECONDS,
      clock,  readInput};
  dunmere::Reply reply = dunmere::run(tool);
  dunmere::out(reply);
  // The store's answer thread may still be running; exit ends it with the process.
  std::exit(reply.exitCode);
}
