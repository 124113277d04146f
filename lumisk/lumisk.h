// The screen-text service: one request line in, one JSON line out, until standard input ends.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vision/vision.h"

namespace lumisk {

struct Request {
  std::string id;
  std::string mode;
  std::string path;
};

// Cuts a request line at single spaces into identifier, mode and path. Empty pieces are dropped
// while the first two are collected; the path is everything after the space that ends the mode,
// spaces kept. None when the line has fewer than three pieces.
std::optional<Request> splitRequest(std::string_view line);

// One recognised line: its text and its box as fractions of the image, from the top-left corner.
struct Block {
  std::string t;
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Block&) const = default;
};

struct Reading {
  int64_t ms = 0;  // time spent recognising, truncated
  std::vector<Block> blocks;
};

// Recognises the text of the image at path. An image that cannot be loaded gives 0 ms and no
// blocks; a failed recognition gives the measured ms and no blocks.
Reading read(vision::Vision& vision, const std::string& path, bool fast);

// Answers every request line of in on out, in order, and returns the exit status (0 at end of
// input). Writes nothing else, anywhere.
int serve(vision::Vision& vision, FILE* in, FILE* out);

}  // namespace lumisk
