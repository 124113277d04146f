#include "calendar/ical_edges.h"

#include <algorithm>
#include <cstring>

#include "calendar/ical_prefilter.h"

namespace calendar::ical {
namespace {

// Calls f with each unfolded content line (a line break followed by a space or a tab continues
// the line); the view lasts until the next call. Lines that are not folded, nearly all of them,
// are handed over where they stand.
template <typename F>
void forEachUnfolded(std::string_view text, F&& f) {
  auto continues = [&](size_t pos) {
    return pos < text.size() && (text[pos] == ' ' || text[pos] == '\t');
  };
  std::string joined;
  size_t pos = 0;
  while (pos < text.size()) {
    std::string_view line = physicalLine(text, pos);
    if (!continues(pos)) {
      f(line);
      continue;
    }
    joined.assign(line);
    while (continues(pos)) joined.append(physicalLine(text, pos).substr(1));
    f(std::string_view(joined));
  }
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
  out.reserve(line.size() - std::min(line.size(), colon + 1));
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

// The edges parameter of a content line, decoded into what goes before and after its value;
// false when the line has none or one that is not of that form.
bool edgesParameterOf(std::string_view line, std::string& before, std::string& after) {
  static const std::string key = [] {  // in lower case, as startsWithNoCase takes it
    std::string k = ";" + std::string(kEdgesParameter) + "=";
    for (char& c : k) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return k;
  }();
  bool quoted = false;
  for (size_t i = 0; i < line.size() && (quoted || line[i] != ':'); ++i) {
    if (line[i] == '"') quoted = !quoted;
    std::string_view rest = line.substr(i);
    if (quoted || rest.size() <= key.size() || !startsWithNoCase(rest, key)) continue;
    std::string* into = &before;
    for (char c : rest.substr(key.size())) {
      if (c == ':' || c == ';') return into == &after;
      if (c == '.' && into == &before) {
        into = &after;
      } else if (c == 's' || c == 't') {
        *into += c == 's' ? ' ' : '\t';
      } else {
        return false;
      }
    }
    return false;
  }
  return false;
}

// The raw value of a content line, with the edges its parameter names where it has lost them.
std::string rawValueOf(std::string_view line) {
  std::string value = valueOf(line);
  std::string before, after;
  if (!edgesParameterOf(line, before, after)) return value;
  if (!value.empty() && isEdgeSpace(value.front())) before.clear();
  if (!value.empty() && isEdgeSpace(value.back())) after.clear();
  return before + value + after;
}

}  // namespace

std::string edgesOf(std::string_view text) {
  size_t first = 0, last = text.size();
  while (first < last && isEdgeSpace(text[first])) ++first;
  while (last > first && isEdgeSpace(text[last - 1])) --last;
  if (first == last || (first == 0 && last == text.size())) return "";
  std::string code;
  auto name = [&code](char c) { code += c == ' ' ? 's' : 't'; };
  for (char c : text.substr(0, first)) name(c);
  code += '.';
  for (char c : text.substr(last)) name(c);
  return code;
}

std::vector<RawTexts> rawTextsOf(std::string_view text) {
  std::vector<RawTexts> out;
  std::vector<std::string> open;  // the components the line is in, outermost first
  forEachUnfolded(text, [&](std::string_view line) {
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
        if (!*field && isPropertyLine(line, name)) *field = rawValueOf(line);
    }
  });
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
