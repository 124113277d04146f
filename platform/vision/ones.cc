// The "1"s that the line model reads as "l", found by comparing glyphs.
//
// The line model reads a "1" as "l" when letters stand beside it ("fl", "gll" for the function
// names "f1", "g11"), though the same page shows the same glyph as "1" in its numbers, where
// nothing else can be meant. One font draws one character one way: so an "l" outside the
// words of the dictionary whose pixels are those of the "1"s in the page's numbers is a "1".
// In a font whose "l" looks like its "1", the glyph also stands in real words; it is a "1" only
// where it does so less often than it stands in numbers.
#include "vision/reading.h"

#include "vision/pix_ptr.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <leptonica/allheaders.h>

namespace vision {
namespace {

struct Glyph {
  SymbolBox box;
  bool inNumber, inWord;  // a word of digits alone; a word of the dictionary
  bool isOne;             // read as "1", else as "l"
};

bool isCandidate(const Glyph& g) { return !g.isOne && !g.inWord; }
bool isExemplar(const Glyph& g) { return g.isOne && g.inNumber; }

// Whether the word at the iterator is a number (digits alone, with the marks numbers are written
// with) and whether it is a word of the dictionary.
void kindOfWord(tesseract::TessBaseAPI& api, const tesseract::ResultIterator& it, bool& inNumber,
                bool& inWord) {
  std::unique_ptr<char[]> word(it.GetUTF8Text(tesseract::RIL_WORD));
  std::string letters, text = word ? word.get() : "";
  bool digit = false, other = false;
  for (char c : text) {
    if (isdigit(c & 0xff)) {
      digit = true;
    } else if (isalpha(c & 0xff)) {
      letters += c;
      other = true;
    } else if (!strchr(".,:;()[]%+-", c)) {
      other = true;
    }
  }
  inNumber = digit && !other;
  inWord = !digit && letters.size() >= 3 && api.IsValidWord(letters.c_str());
}

// The symbols of the lines that are read as "1" or "l", each with the kind of its word.
std::vector<Glyph> onesAndElls(tesseract::TessBaseAPI& api, const std::vector<ReadLine>& lines) {
  std::vector<Glyph> glyphs;
  for (const ReadLine& line : lines) {
    for (const tesseract::ResultIterator& word : line.words) {
      bool inNumber = false, inWord = false;
      kindOfWord(api, word, inNumber, inWord);
      tesseract::ResultIterator it(word);
      do {
        std::unique_ptr<char[]> text(it.GetUTF8Text(tesseract::RIL_SYMBOL));
        if (!text || (strcmp(text.get(), "1") != 0 && strcmp(text.get(), "l") != 0)) continue;
        SymbolBox b{};
        if (!it.BoundingBox(tesseract::RIL_SYMBOL, &b.left, &b.top, &b.right, &b.bottom)) continue;
        glyphs.push_back({b, inNumber, inWord, text.get()[0] == '1'});
      } while (!it.IsAtFinalElement(tesseract::RIL_WORD, tesseract::RIL_SYMBOL) &&
               it.Next(tesseract::RIL_SYMBOL));
    }
  }
  return glyphs;
}

// The dark shapes of the engine's thresholded image, of the rectangle whose top-left corner is at
// originX, originY of the page.
struct Shapes {
  BoxaPtr boxes;
  PixaPtr pixes;
  int originX, originY;
};

// The glyph of a symbol: the largest shape mostly within its box, which the line model
// draws only roughly around it.
PixPtr shapeOf(const Shapes& shapes, const SymbolBox& b) {
  int best = -1, bestArea = 0;
  for (int i = 0; i < boxaGetCount(shapes.boxes.get()); ++i) {
    l_int32 x, y, w, h;
    boxaGetBoxGeometry(shapes.boxes.get(), i, &x, &y, &w, &h);
    int cx = shapes.originX + x + w / 2, cy = shapes.originY + y + h / 2;
    if (cx < b.left || cx > b.right || cy < b.top || cy > b.bottom) continue;
    if (w * h > bestArea) bestArea = w * h, best = i;
  }
  return best >= 0 ? PixPtr(pixaGetPix(shapes.pixes.get(), best, L_CLONE)) : nullptr;
}

// Two glyphs are one when, at the best of a pixel's shift either way, the pixels where they
// differ are under a twentieth of the ink of one.
bool alike(Pix* a, Pix* b) {
  int aw = pixGetWidth(a), ah = pixGetHeight(a), bw = pixGetWidth(b), bh = pixGetHeight(b);
  if (std::abs(aw - bw) > 1 || std::abs(ah - bh) > 1) return false;
  l_int32 inkA = 0, inkB = 0;
  pixCountPixels(a, &inkA, nullptr);
  pixCountPixels(b, &inkB, nullptr);
  int w = std::max(aw, bw) + 2, h = std::max(ah, bh) + 2;
  PixPtr canvasA(pixCreate(w, h, 1)), canvasB(pixCreate(w, h, 1));
  if (!canvasA || !canvasB) return false;
  pixRasterop(canvasA.get(), 1, 1, aw, ah, PIX_SRC, a, 0, 0);
  for (int dy = 0; dy <= 2; ++dy) {
    for (int dx = 0; dx <= 2; ++dx) {
      pixClearAll(canvasB.get());
      pixRasterop(canvasB.get(), dx, dy, bw, bh, PIX_SRC, b, 0, 0);
      PixPtr diff(pixXor(nullptr, canvasA.get(), canvasB.get()));
      l_int32 differ = 0;
      if (diff && pixCountPixels(diff.get(), &differ, nullptr) == 0 && differ * 40 < inkA + inkB) {
        return true;
      }
    }
  }
  return false;
}

// The boxes of the candidates whose glyph (shape, in the order of glyphs) is more often that of
// a "1" in a number than that of an "l" in a word of the dictionary.
std::set<SymbolBox> moreOftenOnes(const std::vector<Glyph>& glyphs,
                                  const std::vector<PixPtr>& shape) {
  std::set<SymbolBox> ones;
  for (size_t i = 0; i < glyphs.size(); ++i) {
    if (!isCandidate(glyphs[i]) || !shape[i]) continue;
    int asOne = 0, asEll = 0;
    for (size_t j = 0; j < glyphs.size(); ++j) {
      bool wordEll = !glyphs[j].isOne && glyphs[j].inWord;
      if (j == i || !shape[j] || !(wordEll || isExemplar(glyphs[j]))) continue;
      if (alike(shape[i].get(), shape[j].get())) ++(wordEll ? asEll : asOne);
    }
    if (asOne > asEll) ones.insert(glyphs[i].box);
  }
  return ones;
}

}  // namespace

std::set<SymbolBox> onesReadAsEll(tesseract::TessBaseAPI& api, const std::vector<ReadLine>& lines,
                                  int originX, int originY) {
  // Every engine of a shared reading thresholded the same page and has the same dictionary.
  PixPtr binary(api.GetThresholdedImage());
  if (!binary) return {};
  std::vector<Glyph> glyphs = onesAndElls(api, lines);
  if (std::none_of(glyphs.begin(), glyphs.end(), isCandidate) ||
      std::none_of(glyphs.begin(), glyphs.end(), isExemplar)) {
    return {};
  }
  Pixa* rawPixa = nullptr;
  Shapes shapes{BoxaPtr(pixConnComp(binary.get(), &rawPixa, 8)), nullptr, originX, originY};
  shapes.pixes.reset(rawPixa);
  if (!shapes.boxes || !shapes.pixes) return {};
  std::vector<PixPtr> shape;
  for (const Glyph& g : glyphs) shape.push_back(shapeOf(shapes, g.box));
  return moreOftenOnes(glyphs, shape);
}

}  // namespace vision
