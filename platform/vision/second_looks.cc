// The second looks after a reading: doubtful tall words and pictures, each read again on its own.
#include "vision/reading.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

namespace vision {
namespace {

// A new reading replaces the doubtful word only when the engine is this sure of it.
constexpr float SURE_CONFIDENCE = 70;
constexpr int MIN_READ_SIDE = 2;

// Reads the box of a page of w x h pixels again, in the given mode, adding its lines to found;
// false when the box holds too little of the page to read. The engine's thresholding writes
// through a null pointer on a box without width, as the layout analysis gives for a picture
// now and then.
[[nodiscard]] bool readWithin(tesseract::TessBaseAPI& api, SymbolBox b, double w, double h,
                              tesseract::PageSegMode mode, std::vector<Observation>& found,
                              float least = 0) {
  b = {std::max(b.left, 0), std::max(b.top, 0), std::min<int>(b.right, w),
       std::min<int>(b.bottom, h)};
  if (b.right - b.left < MIN_READ_SIDE || b.bottom - b.top < MIN_READ_SIDE) return false;
  api.SetPageSegMode(mode);
  api.SetRectangle(b.left, b.top, b.right - b.left, b.bottom - b.top);
  if (api.Recognize(nullptr) != 0) return false;
  collect(api, linesOf({{&api, {}}}), w, h, found, nullptr, b.left, b.top, least);
  return true;
}

}  // namespace

void readAgain(tesseract::TessBaseAPI& api, double w, double h, const std::vector<Doubt>& doubts,
               std::vector<Observation>& results) {
  std::vector<Observation> found;
  std::vector<size_t> emptied;  // lines that were nothing but doubtful words
  for (const Doubt& doubt : doubts) {
    std::vector<Observation> lines;
    bool sure = true;
    for (const SymbolBox& b : doubt.words) {
      size_t before = lines.size();
      sure = readWithin(api, b, w, h, tesseract::PSM_SINGLE_BLOCK, lines) &&
             lines.size() > before && api.MeanTextConf() >= SURE_CONFIDENCE;
      if (!sure) break;
    }
    if (sure) {
      found.insert(found.end(), std::make_move_iterator(lines.begin()),
                   std::make_move_iterator(lines.end()));
      if (!results[doubt.line].topCandidate) emptied.push_back(doubt.line);
    } else {
      results[doubt.line] = doubt.whole;
    }
  }
  // Such a line now lives on in what its words read as.
  for (auto line = emptied.rbegin(); line != emptied.rend(); ++line) {
    results.erase(results.begin() + *line);
  }
  results.insert(results.end(), std::make_move_iterator(found.begin()),
                 std::make_move_iterator(found.end()));
}

std::vector<SymbolBox> picturesWithoutText(const Reading& reading,
                                           const std::vector<ReadLine>& lines) {
  std::vector<SymbolBox> pictures, textBoxes;
  if (reading.empty()) return pictures;
  // Every engine of a shared reading found the same blocks.
  std::unique_ptr<tesseract::ResultIterator> it(reading.front().api->GetIterator());
  if (!it) return pictures;
  do {
    SymbolBox b{};
    if (it->BoundingBox(tesseract::RIL_BLOCK, &b.left, &b.top, &b.right, &b.bottom) &&
        PTIsImageType(it->BlockType())) {
      pictures.push_back(b);
    }
  } while (it->Next(tesseract::RIL_BLOCK));
  // A picture's own lines are the picture's pixels taken for a line of nothing.
  for (const ReadLine& line : lines) {
    if (!PTIsImageType(line.at.BlockType())) textBoxes.push_back(line.box);
  }
  std::erase_if(pictures, [&](const SymbolBox& p) {
    return std::any_of(textBoxes.begin(), textBoxes.end(), [&](const SymbolBox& l) {
      return l.left < p.right && l.right > p.left && l.top < p.bottom && l.bottom > p.top;
    });
  });
  return pictures;
}

void readPictures(tesseract::TessBaseAPI& api, double w, double h,
                  const std::vector<SymbolBox>& pictures, std::vector<Observation>& results) {
  for (const SymbolBox& b : pictures) {
    // A picture too small to read holds no text to add.
    (void)readWithin(api, b, w, h, tesseract::PSM_SPARSE_TEXT, results, SURE_CONFIDENCE);
  }
}

}  // namespace vision
