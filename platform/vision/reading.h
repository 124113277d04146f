// The steps of a reading after the engines have recognised a page: collecting its lines, spelling
// some of them again, the second looks, and putting the lines in reading order. Each works on the
// engines' last reading and is shared by the engine (vision-tesseract.cc) and the second looks,
// which read parts of a page again.
#pragma once

#include "vision/vision.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

namespace vision {

// A symbol's place on the page, as the engine boxes it.
struct SymbolBox {
  int left, top, right, bottom;
  auto operator<=>(const SymbolBox&) const = default;
};

// The box that holds both boxes.
inline SymbolBox unionOf(const SymbolBox& a, const SymbolBox& b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
          std::max(a.bottom, b.bottom)};
}

// The last reading of a page by one engine, or by several that shared its lines (shares.h): each
// engine with the lines of its reading that count, every line when owns is empty. A reading that
// was stopped early may hold words without text, which count for nothing.
struct Share {
  tesseract::TessBaseAPI* api;
  std::function<bool(const SymbolBox& line)> owns;
};
using Reading = std::vector<Share>;

// A line of a reading that counts and holds text: an iterator at its first word, one at each
// word it keeps, and the box of those words. Valid until its engine reads again.
struct ReadLine {
  tesseract::ResultIterator at;
  std::vector<tesseract::ResultIterator> words;
  SymbolBox box;
};

// The lines of the reading that count and hold text; shares in turn, each in its engine's order.
std::vector<ReadLine> linesOf(const Reading& reading);

// Whether the word at the iterator holds nothing the engine keeps in a finished reading.
bool isBlankWord(const tesseract::ResultIterator& word);

// A box of a page of w x h pixels as an observation's rectangle.
Rect toRect(const SymbolBox& b, double w, double h);

// A word of a line that the line model could hardly read, and that stands much taller than the
// page's words, is most often a stack of rows of small text (a sidebar's entries) taken into
// the line of a large neighbour (a document's title level with them) and read at the large
// text's scale. Such a word is read again on its own, as a block of lines; the line keeps its
// other words.
struct Doubt {
  size_t line;                   // in the results
  std::vector<SymbolBox> words;  // the doubtful words of that line
  Observation whole;             // the line as first read, should a word read no better alone
};

// The observations of the lines of a reading (linesOf), of a page of w x h pixels, whose first
// engine is api. With doubts, words that should be read again on their own (above) are left out
// of their lines and listed there. The reading may be of a rectangle whose top-left corner is at
// origin. Lines the engine is less sure of than least are left out.
void collect(tesseract::TessBaseAPI& api, const std::vector<ReadLine>& lines, double w, double h,
             std::vector<Observation>& results, std::vector<Doubt>* doubts = nullptr,
             int originX = 0, int originY = 0, float least = 0);

// The boxes of the symbols of the lines of a reading (linesOf) that the line model read as "l"
// but that are "1"s (ones.cc tells how). The reading, whose first engine is api, is of the
// rectangle whose top-left corner is at origin.
std::set<SymbolBox> onesReadAsEll(tesseract::TessBaseAPI& api, const std::vector<ReadLine>& lines,
                                  int originX, int originY);

// Spells the line at the iterator again symbol by symbol, when what the page shows elsewhere
// says better than the line model what some of its symbols are: its slashed zeros, and the
// symbols boxed in ones, which are "1". The words boxed in leftOut are left out.
std::string respelt(const tesseract::ResultIterator& line, const std::set<SymbolBox>& ones,
                    const std::set<SymbolBox>& leftOut = {});

// Reads each doubtful word again as a block of its own and adds what it holds to the results;
// a line whose words read no better alone is put back as it was first read.
void readAgain(tesseract::TessBaseAPI& api, double w, double h, const std::vector<Doubt>& doubts,
               std::vector<Observation>& results);

// The layout analysis takes a stretch of small text for a picture now and then (a table's column
// of file names, the labels of an icon view), and what it takes for pictures is never read.
// Gives the boxes of the pictures of the reading that hold none of its lines (linesOf).
std::vector<SymbolBox> picturesWithoutText(const Reading& reading,
                                           const std::vector<ReadLine>& lines);

// Looks for text in each picture as a page of scattered text, keeping the lines the engine is
// sure of: a real picture reads as a few doubtful marks.
void readPictures(tesseract::TessBaseAPI& api, double w, double h,
                  const std::vector<SymbolBox>& pictures, std::vector<Observation>& results);

// Puts recognised lines in the order a person reads a screen: rows from top to bottom, the lines
// of one row from left to right.
void inReadingOrder(std::vector<Observation>& lines);

}  // namespace vision
