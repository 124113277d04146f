// Which engine reads which lines of a page.
#include "vision/shares.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vision {
namespace {

// The margin, in pixels, the engine pads each stretch it reads with.
constexpr int STRETCH_PADDING = 4;
// The time the model takes over a stretch besides its length, in the time it takes over a length
// of its own height.
constexpr double STRETCH_COST = 0.5;

// The time the line model takes over a line goes with the length of what it reads once scaled to
// the model's height, the rows [reach, end) of it, and a little besides for each stretch.
double costOf(const LayoutLine& line) {
  if (!line.read()) return 0;
  int width = line.width >= 0 ? line.width : line.box.right - line.box.left;
  return double(width + 2 * STRETCH_PADDING * line.stretches) / std::max(1, line.end - line.reach) +
         STRETCH_COST * line.stretches;
}

// A share more is taken only when it shortens the longest share's reading by at least this
// part: each share costs a layout analysis of the whole page besides.
constexpr double LEAST_GAIN = 0.15;
// The rows a cut is looked for at: the first rows of lines, thinned out on a page of very many.
constexpr size_t MOST_CANDIDATES = 64;
constexpr int SWEEPS = 3;

struct Lines {
  std::vector<int> reach, end;  // the first and last row (exclusive) the model reads of each
  std::vector<double> cost;
  std::vector<bool> read;
  explicit Lines(const std::vector<LayoutLine>& layout) {
    for (const LayoutLine& l : layout) {
      reach.push_back(l.reach);
      end.push_back(l.end);
      cost.push_back(costOf(l));
      read.push_back(l.read());
    }
  }
  size_t size() const { return cost.size(); }
};

// The plan for the given first rows (the first 0), and the time its longest share takes; none
// (infinite time) when a share would own nothing or be given a sliver of a line.
double plan(const Lines& lines, const std::vector<int>& firstRow, SharePlan& p) {
  constexpr double NONE = std::numeric_limits<double>::infinity();
  const size_t n = lines.size(), shares = firstRow.size();
  p.firstRow = firstRow;
  p.owner.assign(n, 0);
  p.lastLine.assign(shares, 0);
  std::vector<bool> owns(shares, false);
  // Each line goes to the share of the lowest first row it lies below.
  for (size_t i = 0; i < n; ++i) {
    size_t k = 0;
    while (k + 1 < shares && lines.reach[i] >= firstRow[k + 1]) ++k;
    p.owner[i] = int(k);
    if (!lines.read[i]) continue;
    p.lastLine[k] = i;
    owns[k] = true;
  }
  if (std::find(owns.begin(), owns.end(), false) != owns.end()) return NONE;
  p.lastLine.back() = n - 1;
  double longest = 0;
  for (size_t k = 0; k < shares; ++k) {
    double work = 0;
    for (size_t i = 0; i <= p.lastLine[k]; ++i) {
      // The first share's engine is given the whole page.
      if (!lines.read[i]) continue;
      if (k == 0 || lines.reach[i] >= firstRow[k]) {
        work += lines.cost[i];
      } else if (lines.end[i] > firstRow[k]) {
        // The engine reads the part of the line below its first row, scaled up to the model's
        // height: it takes as many times longer as the part is smaller, far too long for a
        // sliver.
        double inside = lines.end[i] - firstRow[k], whole = lines.end[i] - lines.reach[i];
        if (inside * 2 < whole) return NONE;
        work += lines.cost[i] * whole / inside;
      }
    }
    longest = std::max(longest, work);
  }
  return longest;
}

// The rows a share's engine may start at, in order, a sample of them on a page of very many
// lines.
std::vector<int> candidates(const Lines& lines) {
  std::vector<int> rows;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines.read[i]) continue;
    // Where a line starts, and the middle of it, where the line above may end.
    for (int r : {lines.reach[i], (lines.reach[i] + lines.end[i]) / 2}) {
      if (r > 0) rows.push_back(r);
    }
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  // A row that would leave an engine a sliver of a line is never a cut, whichever lines the
  // engine comes to read.
  std::erase_if(rows, [&](int row) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines.read[i] && lines.reach[i] < row && lines.end[i] > row &&
          2 * (lines.end[i] - row) < lines.end[i] - lines.reach[i]) {
        return true;
      }
    }
    return false;
  });
  if (rows.size() > MOST_CANDIDATES) {
    std::vector<int> sample;
    for (size_t i = 0; i < MOST_CANDIDATES; ++i) {
      sample.push_back(rows[i * rows.size() / MOST_CANDIDATES]);
    }
    rows = std::move(sample);
  }
  return rows;
}

// The best plan of the given number of shares, found by moving one cut at a time to where the
// longest share is shortest; the time of its longest share, infinite when there is none.
double bestOf(const Lines& lines, const std::vector<int>& rows, size_t shares, SharePlan& best) {
  std::vector<int> cuts = {0};
  // Start from cuts spread evenly over the candidates.
  for (size_t k = 1; k < shares; ++k) cuts.push_back(rows[k * rows.size() / shares]);
  SharePlan p;
  double longest = plan(lines, cuts, p);
  best = std::move(p);
  for (int sweep = 0; sweep < SWEEPS; ++sweep) {
    for (size_t k = 1; k < shares; ++k) {
      for (int row : rows) {
        if (row <= cuts[k - 1] || (k + 1 < shares && row >= cuts[k + 1])) continue;
        std::vector<int> tried = cuts;
        tried[k] = row;
        if (double t = plan(lines, tried, p); t < longest) {
          longest = t;
          cuts = tried;
          best = p;
        }
      }
    }
  }
  return longest;
}

int64_t overlap(const SymbolBox& a, const SymbolBox& b) {
  int64_t w = std::min(a.right, b.right) - std::max(a.left, b.left);
  int64_t h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

SharePlan planShares(const std::vector<LayoutLine>& layout, int most) {
  Lines lines(layout);
  SharePlan chosen;
  double longest = plan(lines, {0}, chosen);
  std::vector<int> rows = candidates(lines);
  for (size_t shares = 2; shares <= size_t(std::max(most, 1)) && shares <= rows.size() + 1;
       ++shares) {
    SharePlan p;
    double t = bestOf(lines, rows, shares, p);
    if (t > longest * (1 - LEAST_GAIN)) break;
    longest = t;
    chosen = std::move(p);
  }
  return chosen;
}

int ownerOf(const SharePlan& plan, const std::vector<LayoutLine>& layout, const SymbolBox& line) {
  int owner = -1;
  int64_t most = 0;
  for (size_t i = 0; i < layout.size() && i < plan.owner.size(); ++i) {
    if (!layout[i].read()) continue;
    if (int64_t o = overlap(layout[i].box, line); o > most) {
      most = o;
      owner = plan.owner[i];
    }
  }
  // A line the reading boxes apart from every line of the layout goes by where it lies.
  for (size_t k = 0; owner < 0 && k < plan.shares(); ++k) {
    if (k + 1 == plan.shares() || line.top < plan.firstRow[k + 1]) owner = int(k);
  }
  return owner;
}

}  // namespace vision
