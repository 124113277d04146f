// Sharing the reading of a page's lines among engines on threads of their own. The engine reads a
// page on one thread; most of that time goes to reading its lines one after another, each on its
// own. So every engine analyses the layout of the whole page, which comes out the same on each,
// and reads only its share of the lines: the page reads exactly as it does on one engine.
//
// An engine is kept to its share in two ways. It is given the page's pixels only from its share's
// first row down, so that a line above falls outside the image and is passed over at no cost;
// and it is stopped after the last line of its share, in the layout's order. The lines it reads
// besides, below its share's last row but before its last line, are left to their owners.
#pragma once

#include <cstddef>
#include <vector>

#include "vision/reading.h"

namespace vision {

// A text line of a page's layout: its box, and the rows [reach, end) of the image the line model
// is given of it, which take in the row's ascenders and descenders and a margin.
struct LayoutLine {
  SymbolBox box;
  int reach, end;
  // The stretches of the line the model reads one at a time (the engine joins the words of a line
  // that lie close together) and their width in all, or the box's width when unknown. A line of a
  // block the engine holds for no text, such as a rule or a picture, has none: it is never read,
  // and neither costs time nor needs an owner.
  int stretches = 1;
  int width = -1;
  bool read() const { return stretches > 0; }
  bool operator==(const LayoutLine&) const = default;
};

struct SharePlan {
  // For each share, the row of the page from which its engine is given the pixels.
  std::vector<int> firstRow;
  // For each share, the last line in the layout's order its engine reads; the last share's
  // engine reads to the end.
  std::vector<size_t> lastLine;
  // For each line of the layout, the share whose reading of it counts; a line that is not read
  // goes to the share whose rows it starts in.
  std::vector<int> owner;
  size_t shares() const { return firstRow.size(); }
};

// Shares the lines of a layout (in the layout's order, in page pixels) among up to most
// engines so that the longest share reads as little as it can, counting the lines each engine
// reads besides its own. A share more is taken only where it saves a good part of the time; one
// share of all is the plan of a page with no such cut.
SharePlan planShares(const std::vector<LayoutLine>& lines, int most);

// The share that owns the line a reading boxes as line: the owner of the layout's line it
// overlaps most, or else the share whose rows it lies in.
int ownerOf(const SharePlan& plan, const std::vector<LayoutLine>& layout, const SymbolBox& line);

}  // namespace vision
