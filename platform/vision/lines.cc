// Collecting the lines of a reading and putting them in reading order.
#include "vision/reading.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vision {
namespace {

// What makes a word doubtful (see Doubt): the engine is less sure of it than this, and it stands
// at least this many times as tall as the page's median word.
constexpr float DOUBTFUL_CONFIDENCE = 50;
constexpr double STACK_HEIGHT = 1.8;

// The height from which a word of the lines stands out as a stack of rows; 0 when they have no
// words.
int tallWordHeight(const std::vector<ReadLine>& lines) {
  std::vector<int> heights;
  for (const ReadLine& line : lines) {
    for (const tesseract::ResultIterator& word : line.words) {
      int left = 0, top = 0, right = 0, bottom = 0;
      if (word.BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) {
        heights.push_back(bottom - top);
      }
    }
  }
  if (heights.empty()) return 0;
  auto middle = heights.begin() + heights.size() / 2;
  std::nth_element(heights.begin(), middle, heights.end());
  return static_cast<int>(std::ceil(*middle * STACK_HEIGHT));
}

// The text of the line without the spaces around it; spelt again where it holds a "1" read as
// "l" or an "@". None when the line holds no text. The words are parted by one space, as the
// engine parts them.
std::optional<std::string> lineText(const ReadLine& line, const std::set<SymbolBox>& ones) {
  std::string s;
  for (const tesseract::ResultIterator& word : line.words) {
    std::unique_ptr<char[]> text(word.GetUTF8Text(tesseract::RIL_WORD));
    if (!s.empty()) s += ' ';
    s += text ? text.get() : "";
  }
  size_t end = s.find_last_not_of(" \n");
  size_t begin = s.find_first_not_of(" \n");
  if (end == std::string::npos) return std::nullopt;
  const SymbolBox& box = line.box;
  bool holdsOnes = std::any_of(ones.begin(), ones.end(), [&](const SymbolBox& one) {
    return one.left >= box.left && one.right <= box.right && one.top >= box.top &&
           one.bottom <= box.bottom;
  });
  std::string trimmed = s.substr(begin, end - begin + 1);
  if (holdsOnes || trimmed.find('@') != std::string::npos) return respelt(line.at, ones);
  return trimmed;
}

// Parts the words of the line at the iterator: those at least tall and doubtful, to be read again
// apart from the rest, and the box of the rest, none when there is no other word.
void splitDoubtful(const ReadLine& line, int tall, std::set<SymbolBox>& doubtful,
                   std::optional<SymbolBox>& rest) {
  for (const tesseract::ResultIterator& word : line.words) {
    SymbolBox b{};
    if (!word.BoundingBox(tesseract::RIL_WORD, &b.left, &b.top, &b.right, &b.bottom)) continue;
    if (b.bottom - b.top >= tall && word.Confidence(tesseract::RIL_WORD) < DOUBTFUL_CONFIDENCE) {
      doubtful.insert(b);
    } else {
      rest = rest ? unionOf(*rest, b) : b;
    }
  }
}

}  // namespace

Rect toRect(const SymbolBox& b, double w, double h) {
  // Engine boxes are pixels from the top-left; observations are fractions from the lower-left.
  Rect r;
  r.x = b.left / w;
  r.width = (b.right - b.left) / w;
  r.y = (h - b.bottom) / h;
  r.height = (b.bottom - b.top) / h;
  return r;
}

bool isBlankWord(const tesseract::ResultIterator& word) {
  // The engine drops such words from a finished reading, the spaces alone only in text blocks.
  std::unique_ptr<char[]> text(word.GetUTF8Text(tesseract::RIL_WORD));
  if (!text || text[0] == 0) return true;
  return std::string_view(text.get()).find_first_not_of(' ') == std::string_view::npos &&
         PTIsTextType(word.BlockType());
}

std::vector<ReadLine> linesOf(const Reading& reading) {
  std::vector<ReadLine> lines;
  for (const Share& share : reading) {
    std::unique_ptr<tesseract::ResultIterator> it(share.api->GetIterator());
    if (!it) continue;
    do {
      ReadLine line{*it, {}, {}};
      tesseract::ResultIterator word(*it);
      bool any = false;
      do {
        SymbolBox b{};
        if (isBlankWord(word)) continue;
        line.words.push_back(word);
        // The box of the words kept, which is the line's box in a finished reading.
        if (!word.BoundingBox(tesseract::RIL_WORD, &b.left, &b.top, &b.right, &b.bottom)) continue;
        line.box = any ? unionOf(line.box, b) : b;
        any = true;
      } while (!word.IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD) &&
               word.Next(tesseract::RIL_WORD));
      if (any && (!share.owns || share.owns(line.box))) lines.push_back(std::move(line));
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  return lines;
}

void collect(tesseract::TessBaseAPI& api, const std::vector<ReadLine>& lines, double w, double h,
             std::vector<Observation>& results, std::vector<Doubt>* doubts, int originX,
             int originY, float least) {
  std::set<SymbolBox> ones = onesReadAsEll(api, lines, originX, originY);
  int tall = doubts ? tallWordHeight(lines) : 0;
  for (const ReadLine& line : lines) {
    if (line.at.Confidence(tesseract::RIL_TEXTLINE) < least) continue;
    Observation o;
    o.topCandidate = lineText(line, ones);
    o.boundingBox = toRect(line.box, w, h);
    std::set<SymbolBox> doubtful;
    std::optional<SymbolBox> rest;
    if (tall > 0) splitDoubtful(line, tall, doubtful, rest);
    if (!doubtful.empty()) {
      doubts->push_back({results.size(), {doubtful.begin(), doubtful.end()}, o});
      o.topCandidate = rest ? std::optional(respelt(line.at, ones, doubtful)) : std::nullopt;
      if (rest) o.boundingBox = toRect(*rest, w, h);
    }
    results.push_back(std::move(o));
  }
}

// The engine gives its blocks in layout order, which reads a table column by column and may put
// a title bar after the menu beneath it. Two lines share a row when each one's vertical middle
// lies within the other's height, so a tall line beside a stack of short ones does not pull them
// all into one row.
void inReadingOrder(std::vector<Observation>& lines) {
  struct Line {
    double top, bottom, left;  // from the top of the image
    Observation* observation;
  };
  std::vector<Line> byTop;
  for (Observation& o : lines) {
    byTop.push_back({1.0 - o.boundingBox.maxY(), 1.0 - o.boundingBox.y, o.boundingBox.minX(), &o});
  }
  std::stable_sort(byTop.begin(), byTop.end(), [](const Line& a, const Line& b) {
    return a.top != b.top ? a.top < b.top : a.left < b.left;
  });
  auto middleWithin = [](const Line& a, const Line& b) {
    double middle = (a.top + a.bottom) / 2;
    return middle >= b.top && middle <= b.bottom;
  };
  std::vector<std::vector<Line>> rows;
  for (const Line& line : byTop) {
    std::vector<Line>* joined = nullptr;
    // Only rows whose first line still reaches down to this one can hold it.
    for (auto row = rows.rbegin(); row != rows.rend() && row->front().bottom >= line.top; ++row) {
      if (middleWithin(line, row->front()) && middleWithin(row->front(), line)) {
        joined = &*row;
        break;
      }
    }
    if (joined) {
      joined->push_back(line);
    } else {
      rows.push_back({line});
    }
  }
  std::vector<Observation> ordered;
  ordered.reserve(lines.size());
  for (std::vector<Line>& row : rows) {
    std::stable_sort(row.begin(), row.end(),
                     [](const Line& a, const Line& b) { return a.left < b.left; });
    for (const Line& line : row) ordered.push_back(std::move(*line.observation));
  }
  lines = std::move(ordered);
}

}  // namespace vision
