#include "calendar/vdir_event_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <libical/ical.h>

#include "calendar/ical_events.h"
#include "calendar/store_rules.h"
#include "dispatch/dispatch.h"
#include "foundation/files.h"
#include "foundation/text.h"

namespace calendar {
namespace {

Date now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

std::string settingOf(const std::string& root, const char* name) {
  foundation::FileContents file = foundation::readRegularFile(join(root, name), 4096);
  return std::string(foundation::trimmedAscii(file.text));
}

struct FolderEntry {
  std::string name;
  unsigned char type;  // DT_REG, DT_DIR, ... or DT_UNKNOWN when the file system does not tell

  bool operator<(const FolderEntry& other) const { return name < other.name; }
};

// Entries of a folder, sorted by name, hidden ones left out; empty when it cannot be read.
std::vector<FolderEntry> listFolder(const std::string& dir) {
  std::vector<FolderEntry> entries;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return entries;
  while (dirent* entry = ::readdir(d))
    if (entry->d_name[0] != '.') entries.push_back(FolderEntry{entry->d_name, entry->d_type});
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int statusFromText(const std::string& text) {
  static const char* const words[] = {"notDetermined", "restricted", "denied", "fullAccess",
                                      "writeOnly"};
  for (int i = 0; i < 5; ++i)
    if (text == words[i]) return i;
  if (text.empty()) return AuthorizationStatusNotDetermined;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  if (*end || errno || value < INT32_MIN || value > INT32_MAX)
    return AuthorizationStatusNotDetermined;
  return static_cast<int>(value);
}

}  // namespace

VdirEventStore::VdirEventStore(std::string root) : root_(std::move(root)) {
  // libical only reports through its error state; it must never end the process.
  icalerror_set_errors_are_fatal(0);
}

std::string VdirEventStore::defaultRoot() {
  if (const char* dir = std::getenv("QUORVANE_CALENDARS"); dir && *dir) return dir;
  std::string data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    data = xdg;
  } else {
    data = foundation::homeFolder() + "/.local/share";
  }
  return data + "/quorvane/calendars";
}

int VdirEventStore::authorizationStatusForEntityType(EntityType) {
  return statusFromText(settingOf(root_, "authorization"));
}

void VdirEventStore::requestFullAccessToEvents(AccessCompletion completion) {
  requestAccess(std::move(completion));
}

void VdirEventStore::requestAccessToEntityType(EntityType, AccessCompletion completion) {
  requestAccess(std::move(completion));
}

void VdirEventStore::requestAccess(AccessCompletion completion) {
  auto queue = dispatch::globalQueue();
  int status = authorizationStatusForEntityType(EntityTypeEvent);
  if (status != AuthorizationStatusNotDetermined) {
    bool granted = status == AuthorizationStatusFullAccess;
    dispatch::async(
        queue, [completion = std::move(completion), granted] { completion(granted, nullptr); });
    return;
  }
  // The prompt: the consent file stands for the user in front of it.
  std::string consent = settingOf(root_, "consent");
  std::string answer = consent.substr(0, consent.find_first_of(" \t"));
  double delay = 0;
  if (answer.size() < consent.size()) {
    char* end = nullptr;
    delay = std::strtod(consent.c_str() + answer.size(), &end);
    if (!std::isfinite(delay) || delay < 0) delay = 0;
  }
  if (answer == "none") return;  // nobody answers while this process lives
  bool granted = answer != "deny";
  // The answer thread owns copies of what it needs: it may run after the caller gave up waiting
  // and while the process is ending.
  dispatch::after(delay, queue, [root = root_, granted, completion = std::move(completion)] {
    std::string word = granted ? "fullAccess\n" : "denied\n";
    // An answer that cannot be recorded still stands for this run; the next one asks again.
    if (isFolder(root)) (void)foundation::writeFileAtomically(join(root, "authorization"), word);
    Error refused{AuthorizationStatusDenied, "The user denied access to the calendar."};
    completion(granted, granted ? nullptr : &refused);
  });
}

Predicate VdirEventStore::predicateForEvents(Date startDate, Date endDate) const {
  return boundedPredicate(startDate, endDate);
}

std::vector<std::string> VdirEventStore::myAddresses() const {
  std::vector<std::string> out;
  foundation::FileContents file = foundation::readRegularFile(join(root_, "addresses"), 1 << 20);
  if (!file) return out;
  std::string_view text = file.text;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    std::string line(foundation::trimmedAscii(
        text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos)));
    if (!line.empty()) out.push_back(addressKey(line));
    if (eol == std::string::npos) break;
    pos = eol + 1;
  }
  return out;
}

std::vector<Calendar> VdirEventStore::calendars() const {
  std::vector<Calendar> out;
  for (const FolderEntry& entry : listFolder(root_)) {
    const std::string& name = entry.name;
    std::string dir = join(root_, name);
    if (entry.type != DT_DIR && !isFolder(dir)) continue;
    std::string title = foundation::repairedUtf8(settingOf(dir, "displayname"));
    out.push_back(Calendar{name, title.empty() ? foundation::repairedUtf8(name) : title});
  }
  return out;
}

std::vector<Event> VdirEventStore::eventsMatchingPredicate(const Predicate& predicate) {
  std::vector<Event> out;
  if (!std::isfinite(predicate.startDate) || !(predicate.endDate > predicate.startDate)) return out;
  std::vector<std::string> mine = myAddresses();
  std::string buffer, text;  // for every file read, allocated once
  for (const Calendar& cal : calendars()) {
    std::string dir = join(root_, cal.calendarIdentifier);
    foundation::FileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) continue;
    for (const FolderEntry& entry : listFolder(dir)) {
      const std::string& name = entry.name;
      if (!endsWith(name, ".ics")) continue;
      // The listing tells a regular file, which spares asking each one what it is: a store is
      // thousands of small files, and a question to the system per file is felt.
      if (entry.type == DT_REG) {
        if (foundation::readListedRegularFile(dirFd.get(), name.c_str(), kMaxItemBytes, buffer,
                                              text) != foundation::ReadStatus::ok)
          continue;
      } else {
        foundation::FileContents item =
            foundation::readRegularFile(dirFd.get(), name.c_str(), kMaxItemBytes);
        if (!item) continue;
        text = std::move(item.text);
      }
      ItemSource source{&cal, name.substr(0, name.size() - 4), &mine};
      appendOccurrences(text, source, predicate.startDate, predicate.endDate, out);
    }
  }
  sortInQueryOrder(out);
  return out;
}

std::optional<Calendar> VdirEventStore::defaultCalendarForNewEvents() {
  std::string name = settingOf(root_, "default_calendar");
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) return std::nullopt;
  for (Calendar& cal : calendars())
    if (cal.calendarIdentifier == name) return cal;
  return std::nullopt;
}

bool VdirEventStore::saveEvent(Event& event, Span, bool, Error* error) {
  int status = authorizationStatusForEntityType(EntityTypeEvent);
  if (status != AuthorizationStatusFullAccess && status != AuthorizationStatusWriteOnly)
    return fail(error, 1, "Access to the calendar has not been granted.");
  if (!savable(event, error)) return false;
  const Calendar& cal = *event.calendar;
  std::string dir = join(root_, cal.calendarIdentifier);
  struct stat st;
  if (cal.calendarIdentifier.empty() || cal.calendarIdentifier.find('/') != std::string::npos ||
      ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(error, 6, "The calendar \u201C" + cal.title + "\u201D could not be found.");
  // A folder without write bits is a read-only calendar even for a user the system lets write.
  if ((st.st_mode & 0222) == 0)
    return fail(error, 7, "The calendar \u201C" + cal.title + "\u201D is read-only.");
  std::string uid = foundation::newUuid();
  std::string text = icsForNewEvent(event, uid, now());
  // The query skips larger files, so the event would be saved and never seen again.
  if (text.size() > kMaxItemBytes)
    return fail(
        error, 9,
        "The event is too large to be saved in the calendar \u201C" + cal.title + "\u201D.");
  if (!foundation::writeFileAtomically(join(dir, uid + ".ics"), text))
    return fail(error, 8,
                "The event could not be saved in the calendar \u201C" + cal.title +
                    "\u201D: " + std::strerror(errno) + ".");
  event.eventIdentifier = uid;
  event.calendarItemIdentifier = uid;
  return true;
}

// This store has write-only access, so it stands for a system with the full-access request.
bool systemHasFullAccessRequest() { return true; }

std::unique_ptr<EventStore> makeEventStore() {
  return std::make_unique<VdirEventStore>(VdirEventStore::defaultRoot());
}

}  // namespace calendar
