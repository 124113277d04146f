#include "calendar/ical_zones.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "calendar/ical_prefilter.h"
#include "calendar/ical_twin_zones.h"

namespace calendar::ical {
namespace {

// Enough for every zone of a real store; a hostile one gets no further than its own file.
constexpr size_t kMaxCachedZones = 256;
constexpr size_t kMaxZoneText = 64 * 1024;

thread_local const FileZones* currentZones = nullptr;

// A zone by its definition's text, made on first use.
icaltimezone* cachedZone(std::string_view definition) {
  static std::mutex lock;
  // Lives as long as the process; looked up by the text where it stands in the file.
  static auto* cache = new std::map<std::string, icaltimezone*, std::less<>>;
  std::lock_guard<std::mutex> hold(lock);
  if (auto it = cache->find(definition); it != cache->end()) return it->second;
  if (cache->size() >= kMaxCachedZones) return nullptr;
  std::string text(definition);
  icalcomponent* c = icalparser_parse_string(text.c_str());
  icaltimezone* zone = nullptr;
  if (c && icalcomponent_isa(c) == ICAL_VTIMEZONE_COMPONENT) {
    zone = icaltimezone_new();
    if (!icaltimezone_set_component(zone, c)) {
      icaltimezone_free(zone, 1);
      zone = nullptr;
    }
    c = nullptr;  // the zone owns it, or has freed it with itself
  }
  if (c) icalcomponent_free(c);
  cache->emplace(std::move(text), zone);
  return withTwin(zone);
}

struct Block {
  size_t begin = 0, end = 0;  // byte range in the text, whole lines
  std::string tzid;
};

// The VTIMEZONE blocks directly inside a top-level component; false when one is not clear.
bool zoneBlocks(std::string_view text, std::vector<Block>& blocks) {
  int depth = 0;
  size_t pos = 0;
  Block current;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(pos, next - pos);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    bool continued = next < text.size() && (text[next] == ' ' || text[next] == '\t');
    if (startsWithNoCase(line, "begin:")) {
      if (depth == 1 && startsWithNoCase(line, "begin:vtimezone")) current = Block{pos, 0, ""};
      ++depth;
    } else if (startsWithNoCase(line, "end:")) {
      --depth;
      if (depth == 1 && startsWithNoCase(line, "end:vtimezone")) {
        if (current.tzid.empty()) return false;
        current.end = next;
        blocks.push_back(current);
      }
    } else if (depth == 2 && isPropertyLine(line, "tzid")) {
      if (continued || !current.tzid.empty()) return false;
      current.tzid = std::string(line.substr(line.find(':') + 1));
      if (current.tzid.empty()) return false;
    }
    pos = next;
  }
  return true;
}

}  // namespace

FileZones liftZones(std::string& text) {
  std::vector<Block> blocks;
  if (!zoneBlocks(text, blocks) || blocks.empty()) return {};
  FileZones zones;
  for (const Block& b : blocks) {
    if (b.end - b.begin > kMaxZoneText) return {};
    icaltimezone* zone = cachedZone(std::string_view(text).substr(b.begin, b.end - b.begin));
    if (!zone) return {};
    const char* tzid = icaltimezone_get_tzid(zone);
    if (!tzid || b.tzid != tzid) return {};
    for (const auto& [name, known] : zones.byTzid)
      if (name == b.tzid && known != zone) return {};
    zones.byTzid.emplace_back(b.tzid, zone);
  }
  // Cut out in place, the last first, so the text keeps its buffer.
  for (auto b = blocks.rbegin(); b != blocks.rend(); ++b) text.erase(b->begin, b->end - b->begin);
  return zones;
}

ZoneScope::ZoneScope(const FileZones& zones) : previous_(currentZones) { currentZones = &zones; }
ZoneScope::~ZoneScope() { currentZones = previous_; }

icaltimezone* liftedZone(const char* tzid) {
  if (!currentZones || !tzid) return nullptr;
  for (const auto& [name, zone] : currentZones->byTzid)
    if (name == tzid) return zone;
  return nullptr;
}

}  // namespace calendar::ical
