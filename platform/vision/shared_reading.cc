// Reading a page with several engines at once, each on a thread of its own.
#include "vision/shared_reading.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <tesseract/ocrclass.h>

#include "vision/pix_ptr.h"

namespace vision {
namespace {

// A page is read by up to this many engines together (shares.h), each on a thread of its own,
// and by no more than the process may run at once. More would seldom read a screen sooner, as
// the lines of one column can only be shared out in the layout's order, while each engine costs
// a layout analysis of the page and its memory.
constexpr int MOST_SHARES = 2;
// Each engine analyses the layout of the whole page, which takes some of the time the page's
// lines would; a share of fewer rows than this would not pay for it.
constexpr int LEAST_SHARE_ROWS = 120;
// Set by tests (setSharingEngines), and what they read back.
std::atomic<int> forcedShares{0}, lastShares{0};

// The cores this process may run on.
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}


// The line model is given a word's box grown to the height of its row's ascenders and the depth
// of its descenders, padded by this many pixels; one more allows for the engine's rounding.
constexpr int LINE_PADDING = 4 + 1;

// The engine reads the words of a row together while each is no taller than this many times the
// row's height, and the gap to the next is no wider than so many.
constexpr double JOINED_HEIGHT = 1.25;
constexpr double JOINED_GAP = 2.0;

// Counts the stretches of the iterator's line the model reads at once and their width, moving
// the iterator to the line's last word.
void measureStretches(tesseract::PageIterator& it, float rowHeight, LayoutLine& line) {
  line.stretches = 0;
  line.width = 0;
  SymbolBox stretch{};
  bool joining = false;
  for (;;) {
    SymbolBox w{};
    if (it.BoundingBox(tesseract::RIL_WORD, &w.left, &w.top, &w.right, &w.bottom)) {
      bool fits = w.bottom - w.top <= rowHeight * JOINED_HEIGHT;
      SymbolBox joined = unionOf(stretch, w);
      if (joining && fits && joined.bottom - joined.top <= rowHeight * JOINED_HEIGHT &&
          w.left <= stretch.right + rowHeight * JOINED_GAP) {
        line.width += joined.right - stretch.right;
        stretch = joined;
      } else {
        ++line.stretches;
        line.width += w.right - w.left;
        stretch = w;
      }
      joining = fits;
    }
    if (it.IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD) ||
        !it.Next(tesseract::RIL_WORD)) {
      break;
    }
  }
  // A line of a text block whose words could not be measured is still read: it counts as one
  // stretch of its box's width.
  if (line.stretches == 0) {
    line.stretches = 1;
    line.width = -1;
  }
}

// The text lines of the layout of the engine's image, in the engine's order, each with the rows
// the line model will be given of it and the stretches it reads of it.
std::vector<LayoutLine> layoutLines(tesseract::TessBaseAPI& api) {
  std::vector<LayoutLine> lines;
  std::unique_ptr<tesseract::PageIterator> it(api.AnalyseLayout());
  if (!it) return lines;
  it->SetBoundingBoxComponents(true, true);  // with the dots above and below the letters
  do {
    LayoutLine l{};
    SymbolBox& b = l.box;
    if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &b.left, &b.top, &b.right, &b.bottom)) continue;
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    float height = 0, descenders = 0, ascenders = 0;
    l.reach = b.top - LINE_PADDING;
    l.end = b.bottom + LINE_PADDING;
    if (it->Baseline(tesseract::RIL_TEXTLINE, &x1, &y1, &x2, &y2)) {
      it->RowAttributes(&height, &descenders, &ascenders);
      // The row's height spans its ascenders and descenders; descenders count below zero.
      l.reach = std::min(l.reach, int(std::floor(std::min(y1, y2) - (height + descenders))) -
                                      LINE_PADDING);
      l.end = std::max(l.end, int(std::ceil(std::max(y1, y2) - descenders)) + LINE_PADDING);
    }
    if (PTIsTextType(it->BlockType())) {
      measureStretches(*it, height, l);
    } else {
      l.stretches = 0;
    }
    lines.push_back(l);
  } while (it->Next(tesseract::RIL_TEXTLINE));
  return lines;
}

// Follows an engine's reading word by word and stops it on the first word of a line of the
// layout after the last of its share. Words come in the layout's order, so each word's line is
// looked for from the line of the word before; a word found in none leaves it there.
class StopAfterShare {
 public:
  StopAfterShare(const std::vector<LayoutLine>& layout, size_t lastLine, int imageRows)
      : layout_(layout), last_(lastLine), rows_(imageRows) {
    monitor_.cancel = &StopAfterShare::pastShare;
    monitor_.cancel_this = this;
    monitor_.progress_callback2 = &StopAfterShare::onWord;
  }
  StopAfterShare(const StopAfterShare&) = delete;
  StopAfterShare& operator=(const StopAfterShare&) = delete;
  tesseract::ETEXT_DESC* monitor() { return &monitor_; }
  bool stopped() const { return stopped_; }

 private:
  static bool onWord(tesseract::ETEXT_DESC* monitor, int left, int right, int top, int bottom) {
    auto* self = static_cast<StopAfterShare*>(monitor->cancel_this);
    // The engine counts its rows here from the image's bottom.
    int x = (left + right) / 2, y = self->rows_ - (top + bottom) / 2;
    for (size_t i = self->line_; i < self->layout_.size(); ++i) {
      const SymbolBox& l = self->layout_[i].box;
      if (x >= l.left && x <= l.right && y >= l.top && y <= l.bottom) {
        self->line_ = i;
        break;
      }
    }
    return true;
  }
  static bool pastShare(void* data, int) {
    auto* self = static_cast<StopAfterShare*>(data);
    self->stopped_ = self->stopped_ || self->line_ > self->last_;
    return self->stopped_;
  }

  tesseract::ETEXT_DESC monitor_;
  const std::vector<LayoutLine>& layout_;
  size_t last_, line_ = 0;
  int rows_;
  bool stopped_ = false;
};

// Analyses the layout of the whole image and reads the lines of this engine's share of it. Touches
// nothing of the other engines': the image is only read, and every engine takes its own copy.
void readShare(ShareReading& r, Pix* image, int resolution) {
  tesseract::TessBaseAPI& api = *r.api;
  // The second looks read parts of a page in modes of their own; each request starts afresh.
  api.SetPageSegMode(tesseract::PSM_AUTO);
  api.SetImage(image);
  api.SetSourceResolution(resolution);
  // An engine alone needs no plan: it reads every line, with no layout analysis beforehand.
  r.layout = r.engines > 1 ? layoutLines(api) : std::vector<LayoutLine>{};
  r.plan = planShares(r.layout, r.engines);
  const int shares = static_cast<int>(r.plan.shares());
  if (r.index >= shares) {  // too few lines to go round
    r.ok = true;
    return;
  }
  if (r.index > 0) {
    const int top = r.plan.firstRow[r.index];
    BoxPtr rows(boxCreate(0, top, pixGetWidth(image), pixGetHeight(image) - top));
    // The engine takes the rows over; without them it reads the lines above as well, to no end.
    if (Pix* below = rows ? pixClipRectangle(image, rows.get(), nullptr) : nullptr) {
      api.SetInputImage(below);
    }
  }
  if (r.index + 1 < shares) {
    StopAfterShare stop(r.layout, r.plan.lastLine[r.index], pixGetHeight(image));
    r.ok = api.Recognize(stop.monitor()) == 0 || stop.stopped();
  } else {
    r.ok = api.Recognize(nullptr) == 0;
  }
}

// Reads the image with every engine, the first on the calling thread and each other on a thread
// of its own, or on the calling thread too when the system has no thread to give.
void readShares(std::vector<ShareReading>& readings, Pix* image, int resolution) {
  std::vector<std::thread> threads;
  for (size_t i = 1; i < readings.size(); ++i) {
    try {
      threads.emplace_back(readShare, std::ref(readings[i]), image, resolution);
    } catch (const std::system_error&) {
      readShare(readings[i], image, resolution);
    }
  }
  readShare(readings[0], image, resolution);
  for (std::thread& t : threads) t.join();
}

}  // namespace

int sharesFor(int pageRows) {
  if (forcedShares > 0) return forcedShares;
  return std::max(1, std::min({MOST_SHARES, usableCores(), pageRows / LEAST_SHARE_ROWS}));
}

bool readShared(std::vector<ShareReading>& readings, Pix* image, int resolution) {
  for (size_t i = 0; i < readings.size(); ++i) {
    readings[i].index = static_cast<int>(i);
    readings[i].engines = static_cast<int>(readings.size());
  }
  readShares(readings, image, resolution);
  // The layout comes out the same on every engine; should it ever not, the shares would not fit
  // together, and the first engine reads the page alone.
  bool agree = std::all_of(readings.begin(), readings.end(), [&](const ShareReading& r) {
    return r.layout == readings.front().layout;
  });
  if (!agree) {
    for (size_t i = 1; i < readings.size(); ++i) readings[i].api->Clear();
    readings.resize(1);
    readings.front().engines = 1;
    readShare(readings.front(), image, resolution);
  }
  lastShares = static_cast<int>(readings.front().plan.shares());
  return std::all_of(readings.begin(), readings.end(),
                     [](const ShareReading& r) { return r.ok; });
}

Reading sharedReading(const std::vector<ShareReading>& readings) {
  Reading reading;
  for (const ShareReading& r : readings) {
    if (r.index >= static_cast<int>(r.plan.shares())) break;
    Share share{r.api, {}};
    if (r.plan.shares() > 1) {
      share.owns = [&r](const SymbolBox& line) {
        return ownerOf(r.plan, r.layout, line) == r.index;
      };
    }
    reading.push_back(std::move(share));
  }
  return reading;
}

void setSharingEngines(int engines) { forcedShares = std::clamp(engines, 0, 8); }

int sharingEnginesOfLastPage() { return lastShares; }

}  // namespace vision
