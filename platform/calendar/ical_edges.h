// libical trims the spaces at both edges of every value it parses, but a title is what the user
// typed, spaces and all, and other programs read them back. They are recovered from the raw text.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calendar::ical {

// The first SUMMARY, LOCATION and DESCRIPTION of one VEVENT as they stand in the raw text,
// unfolded and unescaped, with the edges their parameter names.
struct RawTexts {
  std::optional<std::string> summary, location, description;
};

// A store that keeps what it is sent as libical parsed it (EDS does) loses the edges whatever
// the text said, but keeps the parameters of a property. This one carries them: its value names
// the spaces and tabs before and after the rest of the text, "ss.t" for two spaces before and one
// tab after. The raw texts below take the edges back from it when the value has lost them.
inline constexpr char kEdgesParameter[] = "X-QUORVANE-EDGES";

// That parameter's value for a text; "" when it has no spaces or tabs at its edges, or nothing
// between them, which no parse keeps as a value at all.
std::string edgesOf(std::string_view text);

// One entry per VEVENT of a VCALENDAR at the top of the text, in order: the VEVENTs libical's
// tree of the same text holds.
std::vector<RawTexts> rawTextsOf(std::string_view text);

// The raw value, when libical's is that value with its edge spaces trimmed (or nothing, for
// spaces alone); else libical's, as it is (libical may have read the text differently, and then its
// reading holds).
const char* withEdges(const char* parsed, const std::optional<std::string>& raw);

}  // namespace calendar::ical
