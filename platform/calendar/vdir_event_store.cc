#include "calendar/vdir_event_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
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
#include "foundation/text.h"

namespace calendar {
namespace {

Date now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// The whole of a regular file up to limit bytes, by its name in a folder (dirFd, or AT_FDCWD for a
// path). A FIFO, a device or a folder under an item's name gives nothing rather than a blocked or
// endless read; knownRegular spares the check when the folder listing already told.
std::optional<std::string> readFile(int dirFd, const char* name, size_t limit, bool knownRegular = false) {
  int fd = ::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  struct stat st;
  if (knownRegular || (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))) {
    // Calendar items are small: one read into a buffer kept for the purpose usually meets the end
    // of the file at once (a short read of a regular file is its end). Larger files are read on
    // in chunks, never past the limit.
    constexpr size_t kChunk = 64 << 10;
    thread_local std::unique_ptr<char[]> buffer(new char[kChunk]);
    std::string text;
    for (;;) {
      ssize_t n = ::read(fd, buffer.get(), kChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buffer.get(), static_cast<size_t>(n));
      if (text.size() > limit) break;
      if (static_cast<size_t>(n) < kChunk) {
        result = std::move(text);
        break;
      }
    }
  }
  ::close(fd);
  return result;
}

std::optional<std::string> readFile(const std::string& path, size_t limit) {
  return readFile(AT_FDCWD, path.c_str(), limit);
}

std::string trimmed(std::string s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

std::string settingOf(const std::string& root, const char* name) {
  std::optional<std::string> text = readFile(join(root, name), 4096);
  return text ? trimmed(*text) : std::string();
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
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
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
  if (*end || errno || value < INT32_MIN || value > INT32_MAX) return AuthorizationStatusNotDetermined;
  return static_cast<int>(value);
}

// Writes text as the file at path: a temporary file beside it, flushed, then renamed over, so a
// reader sees the whole file or none. On failure nothing is left behind and errno tells why.
bool writeAtomically(const std::string& dir, const std::string& name, const std::string& text) {
  std::string tmp = join(dir, "." + name + ".tmp");
  std::string path = join(dir, name);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR) ok = false;
  }
  ok = ok && ::fsync(fd) == 0;
  int savedErrno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    errno = savedErrno;
    return false;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

std::string newUUID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    else if (errno != EINTR) break;
  }
  if (got < sizeof b) {  // no kernel randomness: still unique enough from the clock and pid
    unsigned long long seed = static_cast<unsigned long long>(now() * 1e6) ^ (::getpid() * 0x9E3779B97F4A7C15ull);
    for (unsigned char& c : b) c = static_cast<unsigned char>(seed = seed * 6364136223846793005ull + 1442695040888963407ull, seed >> 56);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                b[13], b[14], b[15]);
  return out;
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
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) home = h;
    else if (passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
    data = home + "/.local/share";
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
    dispatch::async(queue, [completion = std::move(completion), granted] { completion(granted, nullptr); });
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
    if (isFolder(root)) writeAtomically(root, "authorization", word);
    Error refused{AuthorizationStatusDenied, "The user denied access to the calendar."};
    completion(granted, granted ? nullptr : &refused);
  });
}

Predicate VdirEventStore::predicateForEvents(Date startDate, Date endDate) const {
  return boundedPredicate(startDate, endDate);
}

std::vector<std::string> VdirEventStore::myAddresses() const {
  std::vector<std::string> out;
  std::optional<std::string> text = readFile(join(root_, "addresses"), 1 << 20);
  if (!text) return out;
  size_t pos = 0;
  while (pos <= text->size()) {
    size_t eol = text->find('\n', pos);
    std::string line = trimmed(text->substr(pos, eol == std::string::npos ? std::string::npos : eol - pos));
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
  for (const Calendar& cal : calendars()) {
    std::string dir = join(root_, cal.calendarIdentifier);
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) continue;
    for (const FolderEntry& entry : listFolder(dir)) {
      const std::string& name = entry.name;
      if (!endsWith(name, ".ics")) continue;
      std::optional<std::string> text = readFile(dirFd, name.c_str(), kMaxItemBytes, entry.type == DT_REG);
      if (!text) continue;
      ItemSource source{&cal, name.substr(0, name.size() - 4), &mine};
      appendOccurrences(*text, source, predicate.startDate, predicate.endDate, out);
    }
    ::close(dirFd);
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
  std::string uid = newUUID();
  std::string text = icsForNewEvent(event, uid, now());
  // The query skips larger files, so the event would be saved and never seen again.
  if (text.size() > kMaxItemBytes)
    return fail(error, 9, "The event is too large to be saved in the calendar \u201C" + cal.title + "\u201D.");
  if (!writeAtomically(dir, uid + ".ics", text))
    return fail(error, 8, "The event could not be saved in the calendar \u201C" + cal.title +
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
