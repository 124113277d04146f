// Feeds arbitrary bytes to what dunmere reads from outside: standard input of "create" (dry run
// and real run on an in-memory store), and event text for the record (title, notes, location,
// attendee addresses). Every reply must be one of the known shapes and serialise to one line.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "../tests/fake_event_store.h"
#include "dunmere.h"
#include "foundation/json_line.h"
#include "foundation/text.h"

namespace {

const foundation::ISO8601DateFormatter iso;
const foundation::RegularExpression linkRe{dunmere::LINK_PATTERN,
                                           foundation::RegularExpression::caseInsensitive};

void check(bool ok) {
  if (!ok) abort();
}

void oneLine(const std::string& line) { check(line.find('\n') == line.size() - 1); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);

  for (bool dryRun : {true, false}) {
    dunmere::testing::FakeEventStore store;
    store.status = calendar::AuthorizationStatusFullAccess;
    std::vector<std::string> args{"dunmere", "create"};
    if (dryRun) args.push_back("--dry-run");
    dunmere::Tool tool{
        store, iso, linkRe, args, "create", 0, [] { return 0.0; }, [&] { return input; }};
    dunmere::Reply r = dunmere::createCommand(tool);
    oneLine(r.line);
    const nlohmann::json body = r.body();
    if (r.exitCode == 1) {
      check(body["ok"] == false && (body["error"] == "bad input" || body["error"] == "bad time"));
      check(store.saved.empty());
    } else {
      check(r.exitCode == 0 && body["ok"] == true);
      check(dryRun ? body.contains("dryRun") : store.saved.size() == 1);
      if (!dryRun) check(*store.saved[0].endDate > *store.saved[0].startDate);
    }
  }

  // The same bytes as the text of an event, repaired as the store repairs what it reads.
  std::string text = foundation::repairedUtf8(input);
  calendar::Event e;
  e.eventIdentifier = text;
  e.title = text;
  e.location = text;
  e.notes = text;
  e.URL = text;
  e.startDate = 0;
  e.endDate = 60;
  calendar::Participant p;
  p.URL = text;
  p.name = text;
  e.attendees = {p};
  e.organizer = p;
  std::optional<nlohmann::json> record = dunmere::eventRecord(e, iso, linkRe);
  check(record.has_value());
  oneLine(foundation::jsonLine(*record));
  if (record->contains("link"))
    check(text.find((*record)["link"].get<std::string>()) != std::string::npos);
  std::string notes = (*record)["notes"];
  check(text.compare(0, notes.size(), notes) == 0);
  std::string address = dunmere::email(input);
  check(foundation::repairedUtf8(address) == address);
  dunmere::windowLength({"dunmere", "events", input.substr(0, input.find('\0'))});
  return 0;
}
