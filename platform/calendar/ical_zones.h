// The VTIMEZONEs files carry. libical works out a zone's changes afresh for every file that holds
// it, and on a store where most files carry their zone (as those of the big calendar services
// do) that costs more than all the rest of a listing. So each definition is read and worked out
// once per process, and the files' texts are parsed without theirs.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include <libical/ical.h>

namespace calendar::ical {

// The zones lifted out of one file's text, by TZID. They belong to the process and live as long
// as it does.
struct FileZones {
  std::vector<std::pair<std::string, icaltimezone*>> byTzid;
};

// Takes the VTIMEZONE blocks of the VCALENDARs out of text and gives their zones, each made once
// per process for the same TZID and the same definition. Leaves the text as it is and gives no
// zone when it cannot be sure what libical would read (one TZID defined twice differently, a
// folded TZID, a definition libical does not take, more distinct definitions than a store holds).
FileZones liftZones(std::string& text);

// While one lives on a thread, zoneNamed looks in these zones first.
class ZoneScope {
 public:
  explicit ZoneScope(const FileZones& zones);
  ~ZoneScope();
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  const FileZones* previous_;
};

// The lifted zone of that TZID in the current scope, or none.
icaltimezone* liftedZone(const char* tzid);

}  // namespace calendar::ical
