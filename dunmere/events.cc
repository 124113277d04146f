#include <locale.h>
#include <cctype>
#include <clocale>
#include <cstdlib>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "dunmere.h"
#include "foundation/json_line.h"
#include "foundation/text.h"

namespace dunmere {

namespace {

constexpr double HOURS_BACK = 3;
constexpr size_t NOTES_CLUSTERS = 3000;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Records are filled key by key: an initializer list would copy every value once more.
nlohmann::json participantObject(const calendar::Participant& p) {
  nlohmann::json o(nlohmann::json::value_t::object);
  o["name"] = p.name.value_or("");
  o["email"] = email(p.URL);
  o["status"] = statusOf(p.participantStatus);
  return o;
}

// One value as compact JSON text.
std::string jsonText(const nlohmann::json& value) {
  std::string text = foundation::jsonLine(value);
  text.pop_back();
  return text;
}

bool sameParticipant(const calendar::Participant& a, const calendar::Participant& b) {
  return a.name == b.name && a.URL == b.URL && a.participantType == b.participantType &&
         a.participantStatus == b.participantStatus && a.isCurrentUser == b.isCurrentUser;
}

// Everything a record takes from an event but its times.
bool sameDescription(const calendar::Event& a, const calendar::Event& b) {
  return a.eventIdentifier == b.eventIdentifier &&
         a.calendarItemIdentifier == b.calendarItemIdentifier && a.title == b.title &&
         a.location == b.location && a.notes == b.notes && a.URL == b.URL &&
         a.availability == b.availability &&
         (a.calendar ? a.calendar->title : "") == (b.calendar ? b.calendar->title : "") &&
         a.organizer.has_value() == b.organizer.has_value() &&
         (!a.organizer || sameParticipant(*a.organizer, *b.organizer)) &&
         std::equal(a.attendees.begin(), a.attendees.end(), b.attendees.begin(), b.attendees.end(),
                    sameParticipant);
}

// The occurrences of a repeating event differ only in their times, so the rest of their record
// (attendees, notes, link search) is built and written once per event and shared.
class SharedRecords {
 public:
  // The JSON text of the record of e without "id", "start" and "end". The events given must
  // outlive this object: it compares later ones with them instead of keeping copies.
  const std::string& of(const calendar::Event& e, const foundation::ISO8601DateFormatter& iso,
                        const foundation::RegularExpression& linkRe) {
    std::deque<Entry>& entries =
        byIdentifier_[e.eventIdentifier ? *e.eventIdentifier : e.calendarItemIdentifier];
    for (const Entry& entry : entries)
      if (sameDescription(*entry.event, e)) return entry.text;
    nlohmann::json record = *eventRecord(e, iso, linkRe);
    for (const char* key : {"id", "start", "end"}) record.erase(key);
    entries.push_back(Entry{&e, jsonText(record)});
    return entries.back().text;
  }

 private:
  struct Entry {
    const calendar::Event* event;
    std::string text;
  };
  // A deque keeps the texts where they are while more are added: callers hold on to them.
  std::unordered_map<std::string, std::deque<Entry>> byIdentifier_;
};

}  // namespace

double windowLength(const std::vector<std::string>& args) {
  const std::string text = args.size() > 2 ? args[2] : "24";
  // strtod would skip leading white space; the argument must start with the number itself.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return 24 * 3600.0;
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  double hours = strtod_l(text.c_str(), &end, cLocale);
  if (end != text.c_str() + text.size()) return 24 * 3600.0;
  return hours * 3600;
}

std::string statusOf(int participantStatus) {
  switch (participantStatus) {
    case calendar::ParticipantStatusPending:
      return "pending";
    case calendar::ParticipantStatusAccepted:
      return "accepted";
    case calendar::ParticipantStatusDeclined:
      return "declined";
    case calendar::ParticipantStatusTentative:
      return "tentative";
    default:
      return "unknown";
  }
}

std::string email(std::string_view url) {
  if (url.size() < 7) return "";
  for (size_t i = 0; i < 7; ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != "mailto:"[i]) return "";
  std::string_view rest = url.substr(7);
  std::string decoded;
  decoded.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      decoded += rest[i];
      continue;
    }
    if (i + 2 >= rest.size()) return "";
    int hi = hexValue(rest[i + 1]), lo = hexValue(rest[i + 2]);
    if (hi < 0 || lo < 0) return "";
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (foundation::repairedUtf8(decoded) != decoded) return "";
  return decoded;
}

std::optional<std::string> findLink(const foundation::RegularExpression& linkRe,
                                    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::optional<std::string_view> match = linkRe.firstMatchInString(*text);
  if (!match) return std::nullopt;
  return std::string(*match);
}

std::optional<nlohmann::json> eventRecord(const calendar::Event& e,
                                          const foundation::ISO8601DateFormatter& iso,
                                          const foundation::RegularExpression& linkRe) {
  if (!e.startDate || !e.endDate) return std::nullopt;
  nlohmann::json attendees = nlohmann::json::array();
  std::string myStatus = "unknown";
  for (const calendar::Participant& p : e.attendees) {
    if (p.isCurrentUser) {
      myStatus = statusOf(p.participantStatus);
    } else if (p.participantType != calendar::ParticipantTypeRoom &&
               p.participantType != calendar::ParticipantTypeResource) {
      attendees.push_back(participantObject(p));
    }
  }
  const std::string notes = e.notes.value_or("");
  const std::string& identifier = e.eventIdentifier ? *e.eventIdentifier : e.calendarItemIdentifier;
  std::string start = iso.stringFromDate(*e.startDate);
  nlohmann::json record(nlohmann::json::value_t::object);
  record["id"] = identifier + "@" + start;
  record["title"] = e.title.value_or("");
  record["start"] = std::move(start);
  record["end"] = iso.stringFromDate(*e.endDate);
  record["calendar"] = e.calendar ? e.calendar->title : "";
  record["location"] = e.location.value_or("");
  record["notes"] = std::string(foundation::prefixOfGraphemeClusters(notes, NOTES_CLUSTERS));
  record["attendees"] = std::move(attendees);
  record["myStatus"] = std::move(myStatus);
  if (e.availability == calendar::EventAvailabilityFree) record["free"] = true;
  if (e.organizer) {
    nlohmann::json& organizer = record["organizer"];
    organizer["name"] = e.organizer->name.value_or("");
    organizer["email"] = email(e.organizer->URL);
    organizer["isMe"] = e.organizer->isCurrentUser;
  }
  std::optional<std::string> link = findLink(linkRe, e.URL);
  if (!link) link = findLink(linkRe, e.location);
  if (!link) link = findLink(linkRe, notes);
  if (link) record["link"] = *link;
  return record;
}

Reply eventsCommand(Tool& tool) {
  double length = windowLength(tool.args);
  if (!requestAccess(tool.store, tool.accessWaitSeconds))
    return {{{"status", statusName(tool.store)}, {"events", nlohmann::json::array()}}, 0};
  foundation::Date start = tool.clock() - HOURS_BACK * 3600;
  foundation::Date end = tool.clock() + length;
  const std::vector<calendar::Event> events =
      tool.store.eventsMatchingPredicate(tool.store.predicateForEvents(start, end));
  SharedRecords shared;
  // Each record is its own keys, then the shared rest without its opening brace. The line is put
  // together once its length is known: grown piece by piece, a listing of megabytes would be
  // copied over and over into fresh memory.
  struct Record {
    std::string own;
    const std::string* rest;
  };
  std::vector<Record> records;
  const std::string head = "{\"events\":[", tail = "],\"status\":\"granted\"}\n";
  size_t size = head.size() + tail.size();
  for (const calendar::Event& e : events) {
    if (e.isAllDay || !e.startDate || !e.endDate) continue;
    std::string start = tool.iso.stringFromDate(*e.startDate);
    const std::string& identifier =
        e.eventIdentifier ? *e.eventIdentifier : e.calendarItemIdentifier;
    std::string own = "{\"id\":" + jsonText(identifier + "@" + start) + ",\"start\":\"" + start +
                      "\",\"end\":\"" + tool.iso.stringFromDate(*e.endDate) + "\",";
    const std::string& rest = shared.of(e, tool.iso, tool.linkRe);
    size += own.size() + rest.size();  // the rest's brace makes room for the comma
    records.push_back(Record{std::move(own), &rest});
  }
  std::string line;
  line.reserve(size);
  line += head;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) line += ',';
    line += records[i].own;
    line.append(*records[i].rest, 1);
  }
  line += tail;
  return Reply::written(std::move(line), 0);
}

}  // namespace dunmere
