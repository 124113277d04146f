#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vision/shares.h"

namespace {

using vision::LayoutLine;
using vision::SharePlan;

// A line of the given box, whose image reaches margin rows beyond it.
LayoutLine line(int top, int height = 16, int left = 10, int right = 600, int margin = 6) {
  return {{left, top, right, top + height}, top - margin, top + height + margin};
}

// A line of a block the engine holds for no text: a rule, a frame or a picture.
LayoutLine unread(int top, int bottom, int left = 0, int right = 640) {
  LayoutLine l{{left, top, right, bottom}, top - 6, bottom + 6};
  l.stretches = 0;
  return l;
}

// A column of lines from top down, spaced by step.
std::vector<LayoutLine> column(int count, int top, int step, int left = 10, int right = 600) {
  std::vector<LayoutLine> lines;
  for (int i = 0; i < count; ++i) lines.push_back(line(top + i * step, 16, left, right));
  return lines;
}

// What every plan must hold to read a page whole: each line that is read owned by a share whose
// engine reads it whole, each share owning such a line, and no engine given a sliver of one.
void expectSound(const SharePlan& plan, const std::vector<LayoutLine>& layout) {
  ASSERT_GE(plan.shares(), 1u);
  ASSERT_EQ(plan.firstRow.front(), 0);
  ASSERT_EQ(plan.owner.size(), layout.size());
  ASSERT_EQ(plan.lastLine.size(), plan.shares());
  for (size_t k = 1; k < plan.shares(); ++k) EXPECT_GT(plan.firstRow[k], plan.firstRow[k - 1]);
  if (!layout.empty()) {
    EXPECT_EQ(plan.lastLine.back(), layout.size() - 1);
  }
  std::vector<int> owned(plan.shares(), 0);
  for (size_t i = 0; i < layout.size(); ++i) {
    int k = plan.owner[i];
    ASSERT_GE(k, 0);
    ASSERT_LT(size_t(k), plan.shares());
    if (!layout[i].read()) continue;
    ++owned[k];
    EXPECT_LE(i, plan.lastLine[k]) << "line " << i << " is past its share's end";
    if (k > 0) {
      EXPECT_GE(layout[i].reach, plan.firstRow[k]) << "line " << i << " is cut";
    }
  }
  for (size_t k = 0; k < plan.shares(); ++k) {
    if (!layout.empty()) {
      EXPECT_GT(owned[k], 0) << "share " << k << " owns nothing";
    }
    for (size_t i = 0; k > 0 && i <= plan.lastLine[k]; ++i) {
      const LayoutLine& l = layout[i];
      if (l.read() && l.reach < plan.firstRow[k] && l.end > plan.firstRow[k]) {
        EXPECT_GE(2 * (l.end - plan.firstRow[k]), l.end - l.reach) << "a sliver of line " << i;
      }
    }
  }
}

struct Case {
  std::string name;
  std::vector<LayoutLine> layout;
  int most;
  size_t shares;
};

std::vector<Case> cases() {
  std::vector<LayoutLine> titleLast = column(30, 60, 24);
  titleLast.push_back(line(10));  // a title bar the layout lists after the window's text
  std::vector<LayoutLine> sidebarFirst = column(10, 60, 70, 10, 150);
  for (const LayoutLine& l : column(30, 60, 24, 200, 900)) sidebarFirst.push_back(l);
  // Lines so close that the image of each reaches into the next one's.
  std::vector<LayoutLine> dense = column(40, 10, 18);
  // A window's frame and rules, listed after its text, across every row of it and between its
  // lines, and a picture beside the text whose rows reach over the whole page: the engine reads
  // none of them, so they keep no engine reading on, cost nothing and bar no cut.
  std::vector<LayoutLine> framed = column(30, 10, 24);
  framed.insert(framed.begin() + 3, unread(20, 700, 620, 700));
  for (int top : {120, 300, 500}) framed.push_back(unread(top - 11, top - 10));
  framed.push_back(unread(0, 740, 0, 2));
  return {
      {"an empty page", {}, 2, 1},
      {"one engine", column(30, 10, 24), 1, 1},
      {"a column", column(30, 10, 24), 2, 2},
      {"a column in three", column(30, 10, 24), 3, 3},
      {"a column listed with its title last", titleLast, 2, 1},
      {"a sidebar listed before its content", sidebarFirst, 2, 2},
      {"dense lines", dense, 2, 2},
      {"a column within a frame and rules", framed, 2, 2},
  };
}

TEST(SharePlan, SharesWhatCanBeSharedAndReadsEveryLineWhole) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    SharePlan plan = vision::planShares(c.layout, c.most);
    EXPECT_EQ(plan.shares(), c.shares);
    expectSound(plan, c.layout);
  }
}

// A shared column parts about evenly: no share reads much more than its part.
TEST(SharePlan, PartsAColumnEvenly) {
  std::vector<LayoutLine> layout = column(30, 10, 24);
  SharePlan plan = vision::planShares(layout, 2);
  ASSERT_EQ(plan.shares(), 2u);
  size_t first = std::count(plan.owner.begin(), plan.owner.end(), 0);
  EXPECT_GE(first, 12u);
  EXPECT_LE(first, 18u);
}

// What a line costs is what the model reads of it: a line of short words far apart costs far
// less than its box's width, so the cut leaves more such lines to one share.
TEST(SharePlan, WeighsALineByTheStretchesReadOfIt) {
  std::vector<LayoutLine> layout = column(30, 10, 24);
  for (size_t i = 0; i < 15; ++i) {
    layout[i].stretches = 2;  // two words of 40 pixels at the ends of the line
    layout[i].width = 80;
  }
  SharePlan plan = vision::planShares(layout, 2);
  ASSERT_EQ(plan.shares(), 2u);
  size_t first = std::count(plan.owner.begin(), plan.owner.end(), 0);
  EXPECT_GE(first, 20u);
}

TEST(SharePlan, OwnerOfAReadLineIsTheOwnerOfItsLayoutLine) {
  std::vector<LayoutLine> layout = column(30, 10, 24);
  SharePlan plan = vision::planShares(layout, 2);
  ASSERT_EQ(plan.shares(), 2u);
  for (size_t i = 0; i < layout.size(); ++i) {
    vision::SymbolBox read = layout[i].box;
    read.left += 3;  // the reading boxes a line a little differently from the layout
    read.bottom -= 2;
    EXPECT_EQ(vision::ownerOf(plan, layout, read), plan.owner[i]) << i;
  }
  // A line apart from every line of the layout goes by its rows.
  EXPECT_EQ(vision::ownerOf(plan, layout, {700, 12, 750, 26}), 0);
  EXPECT_EQ(vision::ownerOf(plan, layout, {700, 700, 750, 716}), 1);
}

}  // namespace
