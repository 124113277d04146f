#include "calendar/ical_edges.h"

#include <cstring>

#include "calendar/ical_prefilter.h"

namespace calendar::ical {
namespace {

// Unfolded content lines: a line break followed by a space or a tab continues the line.
std::vector<std::string> unfolded(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(pos, (eol == std::string_view::npos ? next : eol) - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!lines.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      lines.back().append(line.substr(1));
    } else {
      lines.emplace_back(line);
    }
    pos = next;
  }
  return lines;
}

// The value of a content line: after the first colon outside a quoted parameter, unescaped.
std::string valueOf(std::string_view line) {
  bool quoted = false;
  size_t colon = 0;
  while (colon < line.size() && (quoted || line[colon] != ':')) {
    if (line[colon] == '"') quoted = !quoted;
    ++colon;
  }
  std::string out;
  for (size_t i = colon + 1; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      char c = line[++i];
      out += c == 'n' || c == 'N' ? '\n' : c;
    } else {
      out += line[i];
    }
  }
  return out;
}

bool isEdgeSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<RawTexts> rawTextsOf(std::string_view text) {
  std::vector<RawTexts> out;
  std::vector<std::string> open;  // the components the line is in, outermost first
  for (const std::string& line : unfolded(text)) {
    if (isPropertyLine(line, "begin")) {
      std::string name = valueOf(line);
      for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      if (name == "VEVENT" && open.size() == 1 && open[0] == "VCALENDAR") out.emplace_back();
      open.push_back(std::move(name));
    } else if (isPropertyLine(line, "end")) {
      if (!open.empty()) open.pop_back();
    } else if (open.size() == 2 && open[1] == "VEVENT" && !out.empty()) {
      RawTexts& texts = out.back();
      for (auto [name, field] :
           {std::pair{"summary", &texts.summary}, std::pair{"location", &texts.location},
            std::pair{"description", &texts.description}})
        if (!*field && isPropertyLine(line, name)) *field = valueOf(line);
    }
  }
  return out;
}

const char* withEdges(const char* parsed, const std::optional<std::string>& raw) {
  if (!raw) return parsed;
  std::string_view r(*raw);
  size_t first = 0, last = r.size();
  while (first < last && isEdgeSpace(r[first])) ++first;
  while (last > first && isEdgeSpace(r[last - 1])) --last;
  // A value of spaces alone leaves libical nothing at all.
  return r.substr(first, last - first) == (parsed ? parsed : "") && (parsed || !r.empty())
             ? raw->c_str()
             : parsed;
}

}  // namespace calendar::ical
