// The benchmark's screen-like images, drawn with Cairo so that their text is known exactly.
#pragma once
#include <string>
#include <vector>

namespace lumiskbench {

struct Screen {
  std::string name;                // file name without extension
  std::vector<std::string> items;  // every piece of text drawn, each on one line of its own
};

// Writes every screen as dir/<name>.png; returns them with their text. Empty when a file could
// not be written.
std::vector<Screen> renderScreens(const std::string& dir);

}  // namespace lumiskbench
