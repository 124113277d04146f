// Vision on Linux: Leptonica decodes the image, Tesseract's LSTM engine reads the lines.
#include "vision/vision.h"

#include "vision/bmp.h"
#include "vision/pix_ptr.h"
#include "vision/polarity.h"

#include "foundation/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

// From the OpenMP runtime Tesseract runs on (see CMakeLists.txt); declared here so that no
// compiler's own omp.h is needed.
extern "C" void omp_set_max_active_levels(int max_levels);

// Every parallel region of the engine runs on the calling thread (see the constructor below). The
// runtime still builds a team of one for each region and wakes it through a system call at the
// end, some fourteen thousand times a page, which costs a fifth of a fast reading. These entry
// points, which the engine's compiled regions call and the executable's own definitions take the
// place of, run a region's body directly instead: the same work in the same order, with the
// runtime's answers outside a team (thread 0 of 1). Sections are handed out one after another
// from a count kept per thread and saved around nested regions.
extern "C" {
namespace {
thread_local unsigned sectionsLeft = 0, nextSection = 0;
}
void GOMP_parallel(void (*body)(void*), void* data, unsigned, unsigned) { body(data); }
void GOMP_parallel_sections(void (*body)(void*), void* data, unsigned, unsigned count, unsigned) {
  unsigned savedLeft = sectionsLeft, savedNext = nextSection;
  sectionsLeft = count;
  nextSection = 1;
  body(data);
  sectionsLeft = savedLeft;
  nextSection = savedNext;
}
unsigned GOMP_sections_next() {
  if (sectionsLeft == 0) return 0;
  --sectionsLeft;
  return nextSection++;
}
void GOMP_sections_end_nowait() {}
}

namespace vision {
namespace {

// Limits that keep a hostile or broken file from taking the process down. Tesseract keeps
// coordinates in 16 bits; the pixel cap bounds the memory of one request (the gray bitmap, the
// engine's copies and, in accurate mode, the enlarged copy) to a few hundred megabytes.
constexpr size_t MAX_FILE_BYTES = size_t{256} << 20;
constexpr int MAX_SIDE = 32767;
constexpr int64_t MAX_PIXELS = int64_t{50} << 20;

// Accurate mode doubles an image as long as the doubled copy stays within this many pixels: small
// UI text reads far better at twice its size, and a larger screenshot is most likely from a
// high-density screen, whose text is large enough already.
constexpr int64_t ENLARGE_MAX_PIXELS = int64_t{6} << 20;
// Letters this tall or taller read as well at their own size; doubled, the line model splits and
// misreads wide monospace glyphs ("5. 4MB", "96:10:32" for "00:10:32").
constexpr int LARGE_GLYPH_HEIGHT = 18;

// Tesseract, Leptonica and the codecs beneath them (libpng, libjpeg) write warnings and progress
// straight to standard error, some with no switch to turn them off. The platform service being
// stood in for is silent, so standard error points at /dev/null while they run. Single-threaded
// callers only, as the whole Vision is.
class QuietStderr {
 public:
  QuietStderr() {
    fflush(stderr);
    saved_.reset(fcntl(2, F_DUPFD_CLOEXEC, 3));
    foundation::FileDescriptor null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (saved_ && null) dup2(null.get(), 2);
  }
  ~QuietStderr() {
    fflush(stderr);
    if (saved_) dup2(saved_.get(), 2);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  foundation::FileDescriptor saved_;
};

class PixBitmap : public Bitmap {
 public:
  explicit PixBitmap(PixPtr gray) : gray_(std::move(gray)) {}
  int width() const override { return pixGetWidth(gray_.get()); }
  int height() const override { return pixGetHeight(gray_.get()); }
  Pix* gray() const { return gray_.get(); }

 private:
  PixPtr gray_;  // 8 bits per pixel, no colour map, no alpha
};

bool withinLimits(int64_t w, int64_t h) {
  return w > 0 && h > 0 && w <= MAX_SIDE && h <= MAX_SIDE && w * h <= MAX_PIXELS;
}

// Any depth, colour map or alpha channel down to plain 8-bit gray; transparent areas count as
// white, as they show on a light window background.
PixPtr toGray(Pix* decoded) {
  PixPtr opaque;
  if (pixGetDepth(decoded) == 32 && pixGetSpp(decoded) == 4) {
    opaque.reset(pixAlphaBlendUniform(decoded, 0xffffff00));
    if (!opaque) return nullptr;
    decoded = opaque.get();
  }
  return PixPtr(pixConvertTo8(decoded, 0));
}

// Puts recognised lines in the order a person reads a screen: rows from top to bottom, the lines
// of one row from left to right. The engine gives its blocks in layout order, which reads a table
// column by column and may put a title bar after the menu beneath it. Two lines share a row when
// each one's vertical middle lies within the other's height, so a tall line beside a stack of
// short ones does not pull them all into one row.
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

// The typical height of the letters on a page of dark text on white: the median over dark shapes
// no wider than about twice their height; 0 when there are none.
int typicalGlyphHeight(Pix* gray) {
  PixPtr binary(pixThresholdToBinary(gray, 128));
  if (!binary) return 0;
  BoxaPtr boxes(pixConnComp(binary.get(), nullptr, 8));
  if (!boxes) return 0;
  std::vector<int> heights;
  for (int i = 0; i < boxaGetCount(boxes.get()); ++i) {
    l_int32 x = 0, y = 0, w = 0, h = 0;
    boxaGetBoxGeometry(boxes.get(), i, &x, &y, &w, &h);
    if (h >= 4 && h <= 120 && w <= 2 * h + 4) heights.push_back(h);
  }
  if (heights.empty()) return 0;
  auto middle = heights.begin() + heights.size() / 2;
  std::nth_element(heights.begin(), middle, heights.end());
  return *middle;
}

struct Setting {
  bool fast;
  bool correction;
  auto operator<=>(const Setting&) const = default;
};

class TesseractVision : public Vision {
 public:
  TesseractVision() {
    // Tesseract parallelises its line recogniser with OpenMP. With another process or two on a
    // small machine, the spinning worker threads make each page several times slower than one
    // thread; the thread limit cannot be set once the runtime is loaded, but the nesting depth
    // can, and a depth of 0 runs every parallel region on the calling thread. The entry points
    // above do the same more cheaply; the depth stays as the guard should a linker not let them
    // stand in for the runtime's.
    omp_set_max_active_levels(0);
    setMsgSeverity(L_SEVERITY_NONE);
  }

  std::unique_ptr<Bitmap> loadImage(const std::string& path) override {
    foundation::FileContents file = foundation::readRegularFile(path, MAX_FILE_BYTES);
    if (!file || file.text.empty()) return nullptr;
    const std::string& bytes = file.text;
    QuietStderr quiet;
    auto data = reinterpret_cast<const l_uint8*>(bytes.data());
    PixPtr decoded(decodeBmpVariant(data, bytes.size(), MAX_SIDE, MAX_PIXELS));
    if (!decoded) {
      l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
      if (pixReadHeaderMem(data, bytes.size(), &format, &w, &h, &bps, &spp, &cmap) != 0 ||
          !withinLimits(w, h)) {
        return nullptr;
      }
      decoded.reset(pixReadMem(data, bytes.size()));
    }
    if (!decoded || !withinLimits(pixGetWidth(decoded.get()), pixGetHeight(decoded.get()))) {
      return nullptr;
    }
    PixPtr gray = toGray(decoded.get());
    if (!gray) return nullptr;
    return std::make_unique<PixBitmap>(std::move(gray));
  }

  bool performTextRequest(const TextRequest& request, const Bitmap& bitmap,
                          std::vector<Observation>& results) override {
    results.clear();
    auto pixBitmap = dynamic_cast<const PixBitmap*>(&bitmap);
    if (!pixBitmap || !englishOnly(request.recognitionLanguages)) return false;
    bool fast = request.recognitionLevel == RecognitionLevel::fast;
    tesseract::TessBaseAPI* api;
    {
      QuietStderr quiet;
      api = engine({fast, request.usesLanguageCorrection});
    }
    if (!api) return false;

    Pix* gray = pixBitmap->gray();
    PixPtr prepared = evenPolarity(gray);
    if (!prepared) return false;
    double scale = 1.0;
    int64_t pixels = int64_t{pixBitmap->width()} * pixBitmap->height();
    // The doubled copy must still fit the engine's 16-bit coordinates, or nothing is read.
    if (!fast && pixels * 4 <= ENLARGE_MAX_PIXELS && pixBitmap->width() * 2 <= MAX_SIDE &&
        pixBitmap->height() * 2 <= MAX_SIDE &&
        typicalGlyphHeight(prepared.get()) < LARGE_GLYPH_HEIGHT) {
      PixPtr larger(pixScaleGrayLI(prepared.get(), 2.0f, 2.0f));
      if (!larger) return false;
      prepared = std::move(larger);
      scale = 2.0;
    }
    QuietStderr quiet;
    applyPasses(*api, fast);
    api->SetImage(prepared.get());
    // Screens are read at about 96 pixels per inch; saying so spares the engine a guess from
    // the glyph sizes that goes wrong on sparse pages.
    api->SetSourceResolution(static_cast<int>(96 * scale));
    bool ok = api->Recognize(nullptr) == 0;
    if (ok) {
      double w = pixBitmap->width() * scale, h = pixBitmap->height() * scale;
      std::vector<Doubt> doubts;
      collect(*api, w, h, results, &doubts);
      std::vector<SymbolBox> pictures = picturesWithoutText(*api);
      if (!doubts.empty()) readAgain(*api, w, h, doubts, results);
      if (!pictures.empty()) readPictures(*api, w, h, pictures, results);
      inReadingOrder(results);
    }
    // Nothing of one request may shape the next: drop the image and every result.
    api->Clear();
    if (!ok) results.clear();
    return ok;
  }

 private:
  static bool englishOnly(const std::vector<std::string>& languages) {
    for (const std::string& l : languages) {
      if (l != "en-US" && l != "en") return false;
    }
    return !languages.empty();
  }

  // Fast reading drops the passes that rarely change what a screen says: the retry of every
  // doubtful line in negative (polarity is evened out beforehand), the second look at small
  // marks such as accents, and the search for tables and vertical text. Some of these switches
  // are process-wide in the engine, whichever instance they are set on, so every request sets
  // all of them, to its own mode's values, before it reads; otherwise a fast request would
  // change how every later accurate one reads.
  static void applyPasses(tesseract::TessBaseAPI& api, bool fast) {
    const char* full = fast ? "0" : "1";
    for (const char* name : {"tessedit_do_invert", "enable_noise_removal",
                             "textord_tabfind_find_tables", "textord_tabfind_vertical_text"}) {
      api.SetVariable(name, full);
    }
  }

  // Engines are slow to start (the model and dictionaries are loaded), so one is kept per
  // setting. A failed start is remembered, so a missing model costs one attempt, not one per
  // request.
  tesseract::TessBaseAPI* engine(Setting setting) {
    auto found = engines_.find(setting);
    if (found != engines_.end()) return found->second.get();
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    std::vector<std::string> names, values;
    // Without the matrix the LSTM model's own dictionary is never loaded; the classic dictionary
    // switches alone leave it on.
    const char* dict = setting.correction ? "1" : "0";
    for (const char* name : {"lstm_use_matrix", "load_system_dawg", "load_freq_dawg"}) {
      names.emplace_back(name);
      values.emplace_back(dict);
    }
    if (api->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) !=
        0) {
      api.reset();
    } else {
      api->SetPageSegMode(tesseract::PSM_AUTO);
      // The engine would otherwise learn the words of each page into a document dictionary
      // that shapes the next one; here every request stands alone.
      api->SetVariable("tessedit_enable_doc_dict", "0");
      // Ended before the engine's own caches, which are made during Init, are torn down at
      // exit; otherwise they report the live engines as leaks on standard error. Handlers run
      // in reverse order of registration, so it is registered after the first start and again
      // only after the first start that loads the dictionaries, whose cache comes to life then.
      static bool endsBeforeCaches = false, endsBeforeDictionaryCache = false;
      if (!endsBeforeCaches || (setting.correction && !endsBeforeDictionaryCache)) {
        std::atexit([] { static_cast<TesseractVision&>(systemVision()).end(); });
        endsBeforeCaches = true;
        endsBeforeDictionaryCache = endsBeforeDictionaryCache || setting.correction;
      }
    }
    return engines_.emplace(setting, std::move(api)).first->second.get();
  }

  // A symbol's place on the page, as the engine boxes it.
  struct SymbolBox {
    int left, top, right, bottom;
    auto operator<=>(const SymbolBox&) const = default;
  };

  // The line model reads a "1" as "l" when letters stand beside it ("fl", "gll" for the function
  // names "f1", "g11"), though the same page shows the same glyph as "1" in its numbers, where
  // nothing else can be meant. One font draws one character one way: so an "l" outside the
  // words of the dictionary whose pixels are those of the "1"s in the page's numbers is a "1".
  // In a font whose "l" looks like its "1", the glyph also stands in real words; it is a "1" only
  // where it does so less often than it stands in numbers. Gives the boxes of the symbols to be
  // read as "1". The engine's reading is of the rectangle whose top-left corner is at origin.
  static std::set<SymbolBox> onesReadAsEll(tesseract::TessBaseAPI& api, int originX, int originY) {
    std::set<SymbolBox> ones;
    PixPtr binary(api.GetThresholdedImage());
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!binary || !it) return ones;
    struct Glyph {
      SymbolBox box;
      bool inNumber, inWord;  // a word of digits alone; a word of the dictionary
      bool isOne;             // read as "1", else as "l"
    };
    std::vector<Glyph> glyphs;
    bool inNumber = false, inWord = false;
    do {
      if (it->IsAtBeginningOf(tesseract::RIL_WORD)) {
        std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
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
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_SYMBOL));
      if (!text || (strcmp(text.get(), "1") != 0 && strcmp(text.get(), "l") != 0)) continue;
      SymbolBox b{};
      if (!it->BoundingBox(tesseract::RIL_SYMBOL, &b.left, &b.top, &b.right, &b.bottom)) continue;
      glyphs.push_back({b, inNumber, inWord, text.get()[0] == '1'});
    } while (it->Next(tesseract::RIL_SYMBOL));
    auto isCandidate = [](const Glyph& g) { return !g.isOne && !g.inWord; };
    auto isExemplar = [](const Glyph& g) { return g.isOne && g.inNumber; };
    if (std::none_of(glyphs.begin(), glyphs.end(), isCandidate) ||
        std::none_of(glyphs.begin(), glyphs.end(), isExemplar)) {
      return ones;
    }
    Pixa* rawPixa = nullptr;
    BoxaPtr boxes(pixConnComp(binary.get(), &rawPixa, 8));
    PixaPtr shapes(rawPixa);
    if (!boxes || !shapes) return ones;
    // The glyph of a symbol: the largest shape mostly within its box, which the line model
    // draws only roughly around it.
    auto shapeOf = [&](const SymbolBox& b) {
      int best = -1, bestArea = 0;
      for (int i = 0; i < boxaGetCount(boxes.get()); ++i) {
        l_int32 x, y, w, h;
        boxaGetBoxGeometry(boxes.get(), i, &x, &y, &w, &h);
        int cx = originX + x + w / 2, cy = originY + y + h / 2;
        if (cx < b.left || cx > b.right || cy < b.top || cy > b.bottom) continue;
        if (w * h > bestArea) bestArea = w * h, best = i;
      }
      return best >= 0 ? PixPtr(pixaGetPix(shapes.get(), best, L_CLONE)) : nullptr;
    };
    std::vector<PixPtr> shape;
    for (const Glyph& g : glyphs) shape.push_back(shapeOf(g.box));
    // Two glyphs are one when, at the best of a pixel's shift either way, the pixels where they
    // differ are under a twentieth of the ink of one.
    auto alike = [](Pix* a, Pix* b) {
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
          if (diff && pixCountPixels(diff.get(), &differ, nullptr) == 0 &&
              differ * 40 < inkA + inkB) {
            return true;
          }
        }
      }
      return false;
    };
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

  // Spells the line at the iterator again symbol by symbol, when what the page shows elsewhere
  // says better than the line model what some of its symbols are.
  //
  // The line model takes a slashed or dotted zero, as monospace and many UI fonts draw it, for
  // "@", the more so at the doubled size accurate mode reads at: "192.168.@.21", "8@8@". An "@"
  // in a word with digits becomes the zero it stands for unless a letter touches it, as in an
  // address ("bob@host", "admin@10.0.0.1"). The model sometimes reads one such zero twice, "0@"
  // over the same pixels; the second is dropped. The symbols boxed in ones are "1"; the words
  // boxed in leftOut are left out.
  static std::string respelt(const tesseract::ResultIterator& line, const std::set<SymbolBox>& ones,
                             const std::set<SymbolBox>& leftOut = {}) {
    struct Symbol {
      std::string text;
      int left, right;
      bool fromAt = false;
    };
    tesseract::ResultIterator it(line);
    std::vector<std::vector<Symbol>> words;
    bool skipped = false;
    do {
      if (words.empty() || it.IsAtBeginningOf(tesseract::RIL_WORD)) {
        SymbolBox w{};
        it.BoundingBox(tesseract::RIL_WORD, &w.left, &w.top, &w.right, &w.bottom);
        skipped = leftOut.count(w) > 0;
        words.emplace_back();
      }
      std::unique_ptr<char[]> text(it.GetUTF8Text(tesseract::RIL_SYMBOL));
      SymbolBox b{};
      it.BoundingBox(tesseract::RIL_SYMBOL, &b.left, &b.top, &b.right, &b.bottom);
      if (text && !skipped) {
        words.back().push_back({ones.count(b) ? "1" : text.get(), b.left, b.right});
      }
    } while (!it.IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_SYMBOL) &&
             it.Next(tesseract::RIL_SYMBOL));
    auto isDigit = [](const Symbol& s) { return s.text.size() == 1 && isdigit(s.text[0] & 0xff); };
    auto isLetter = [](const Symbol* s) {
      return s && s->text.size() == 1 && isalpha(s->text[0] & 0xff);
    };
    std::string out;
    for (const std::vector<Symbol>& word : words) {
      if (word.empty()) continue;
      if (!out.empty()) out += ' ';
      bool digits = std::any_of(word.begin(), word.end(), isDigit);
      std::vector<Symbol> kept;
      for (size_t i = 0; i < word.size(); ++i) {
        Symbol s = word[i];
        const Symbol* before = i > 0 ? &word[i - 1] : nullptr;
        const Symbol* after = i + 1 < word.size() ? &word[i + 1] : nullptr;
        if (digits && s.text == "@" && !isLetter(before) && !isLetter(after)) {
          s.text = "0";
          s.fromAt = true;
        }
        if (!kept.empty() && s.text == "0" && kept.back().text == "0" &&
            (s.fromAt || kept.back().fromAt)) {
          int overlap = std::min(s.right, kept.back().right) - std::max(s.left, kept.back().left);
          int narrower = std::min(s.right - s.left, kept.back().right - kept.back().left);
          if (overlap * 2 >= narrower) continue;
        }
        kept.push_back(std::move(s));
      }
      for (const Symbol& s : kept) out += s.text;
    }
    return out;
  }

  // A word of a line that the line model could hardly read, and that stands much taller than the
  // page's words, is most often a stack of rows of small text (a sidebar's entries) taken into
  // the line of a large neighbour (a document's title level with them) and read at the large
  // text's scale. Such a word is read again on its own, as a block of lines; the line keeps its
  // other words.
  static constexpr float DOUBTFUL_CONFIDENCE = 50;
  static constexpr double STACK_HEIGHT = 1.8;  // times the page's median word height
  // A new reading replaces the doubtful word only when the engine is this sure of it.
  static constexpr float SURE_CONFIDENCE = 70;

  struct Doubt {
    size_t line;                   // in the results
    std::vector<SymbolBox> words;  // the doubtful words of that line
    Observation whole;             // the line as first read, should a word read no better alone
  };

  static Rect toRect(const SymbolBox& b, double w, double h) {
    // Engine boxes are pixels from the top-left; observations are fractions from the lower-left.
    Rect r;
    r.x = b.left / w;
    r.width = (b.right - b.left) / w;
    r.y = (h - b.bottom) / h;
    r.height = (b.bottom - b.top) / h;
    return r;
  }

  // The lines of the engine's last reading, of a page of w x h pixels. With doubts, words that
  // should be read again on their own (above) are left out of their lines and listed there.
  // The reading may be of a rectangle whose top-left corner is at origin. Lines the engine is
  // less sure of than least are left out.
  static void collect(tesseract::TessBaseAPI& api, double w, double h,
                      std::vector<Observation>& results, std::vector<Doubt>* doubts = nullptr,
                      int originX = 0, int originY = 0, float least = 0) {
    std::set<SymbolBox> ones = onesReadAsEll(api, originX, originY);
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it) return;
    int tall = 0;
    if (doubts) {
      std::vector<int> heights;
      tesseract::ResultIterator words(*it);
      do {
        int left = 0, top = 0, right = 0, bottom = 0;
        if (words.BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) {
          heights.push_back(bottom - top);
        }
      } while (words.Next(tesseract::RIL_WORD));
      if (!heights.empty()) {
        auto middle = heights.begin() + heights.size() / 2;
        std::nth_element(heights.begin(), middle, heights.end());
        tall = static_cast<int>(std::ceil(*middle * STACK_HEIGHT));
      }
    }
    do {
      SymbolBox box{};
      if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &box.left, &box.top, &box.right, &box.bottom) ||
          it->Confidence(tesseract::RIL_TEXTLINE) < least) {
        continue;
      }
      Observation o;
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (text) {
        std::string s(text.get());
        size_t end = s.find_last_not_of(" \n");
        size_t begin = s.find_first_not_of(" \n");
        if (end != std::string::npos) o.topCandidate = s.substr(begin, end - begin + 1);
        bool holdsOnes = std::any_of(ones.begin(), ones.end(), [&](const SymbolBox& one) {
          return one.left >= box.left && one.right <= box.right && one.top >= box.top &&
                 one.bottom <= box.bottom;
        });
        if (o.topCandidate && (holdsOnes || o.topCandidate->find('@') != std::string::npos)) {
          o.topCandidate = respelt(*it, ones);
        }
      }
      o.boundingBox = toRect(box, w, h);
      // The line's words, those to be read again apart from the rest.
      std::set<SymbolBox> doubtful;
      std::optional<SymbolBox> rest;
      if (tall > 0) {
        tesseract::ResultIterator word(*it);
        do {
          SymbolBox b{};
          if (!word.BoundingBox(tesseract::RIL_WORD, &b.left, &b.top, &b.right, &b.bottom)) {
            continue;
          }
          if (b.bottom - b.top >= tall &&
              word.Confidence(tesseract::RIL_WORD) < DOUBTFUL_CONFIDENCE) {
            doubtful.insert(b);
          } else if (!rest) {
            rest = b;
          } else {
            rest = SymbolBox{std::min(rest->left, b.left), std::min(rest->top, b.top),
                             std::max(rest->right, b.right), std::max(rest->bottom, b.bottom)};
          }
        } while (!word.IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD) &&
                 word.Next(tesseract::RIL_WORD));
      }
      if (!doubtful.empty()) {
        doubts->push_back({results.size(), {doubtful.begin(), doubtful.end()}, o});
        o.topCandidate = rest ? std::optional(respelt(*it, ones, doubtful)) : std::nullopt;
        if (rest) o.boundingBox = toRect(*rest, w, h);
      }
      results.push_back(std::move(o));
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }

  // Reads the box of a page of w x h pixels again, in the given mode, adding its lines to found;
  // false when the box holds too little of the page to read. The engine's thresholding writes
  // through a null pointer on a box without width, as the layout analysis gives for a picture
  // now and then.
  static bool readWithin(tesseract::TessBaseAPI& api, SymbolBox b, double w, double h,
                         tesseract::PageSegMode mode, std::vector<Observation>& found,
                         float least = 0) {
    b = {std::max(b.left, 0), std::max(b.top, 0), std::min<int>(b.right, w),
         std::min<int>(b.bottom, h)};
    if (b.right - b.left < MIN_READ_SIDE || b.bottom - b.top < MIN_READ_SIDE) return false;
    api.SetPageSegMode(mode);
    api.SetRectangle(b.left, b.top, b.right - b.left, b.bottom - b.top);
    if (api.Recognize(nullptr) != 0) return false;
    collect(api, w, h, found, nullptr, b.left, b.top, least);
    return true;
  }
  static constexpr int MIN_READ_SIDE = 2;

  // Reads each doubtful word again as a block of its own and adds what it holds to the results;
  // a line whose words read no better alone is put back as it was first read.
  static void readAgain(tesseract::TessBaseAPI& api, double w, double h,
                        const std::vector<Doubt>& doubts, std::vector<Observation>& results) {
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
    api.SetPageSegMode(tesseract::PSM_AUTO);
    // Such a line now lives on in what its words read as.
    for (auto line = emptied.rbegin(); line != emptied.rend(); ++line) {
      results.erase(results.begin() + *line);
    }
    results.insert(results.end(), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
  }

  // The layout analysis takes a stretch of small text for a picture now and then (a table's column
  // of file names, the labels of an icon view), and what it takes for pictures is never read.
  // Gives the boxes of the pictures of the last reading that hold none of its lines.
  static std::vector<SymbolBox> picturesWithoutText(tesseract::TessBaseAPI& api) {
    std::vector<SymbolBox> pictures, lines;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it) return pictures;
    do {
      SymbolBox b{};
      if (!it->BoundingBox(tesseract::RIL_BLOCK, &b.left, &b.top, &b.right, &b.bottom)) continue;
      if (PTIsImageType(it->BlockType())) {
        pictures.push_back(b);
      } else {
        tesseract::ResultIterator line(*it);
        do {
          if (line.BoundingBox(tesseract::RIL_TEXTLINE, &b.left, &b.top, &b.right, &b.bottom)) {
            lines.push_back(b);
          }
        } while (!line.IsAtFinalElement(tesseract::RIL_BLOCK, tesseract::RIL_TEXTLINE) &&
                 line.Next(tesseract::RIL_TEXTLINE));
      }
    } while (it->Next(tesseract::RIL_BLOCK));
    std::erase_if(pictures, [&](const SymbolBox& p) {
      return std::any_of(lines.begin(), lines.end(), [&](const SymbolBox& l) {
        return l.left < p.right && l.right > p.left && l.top < p.bottom && l.bottom > p.top;
      });
    });
    return pictures;
  }

  // Looks for text in each picture as a page of scattered text, keeping the lines the engine is
  // sure of: a real picture reads as a few doubtful marks.
  static void readPictures(tesseract::TessBaseAPI& api, double w, double h,
                           const std::vector<SymbolBox>& pictures,
                           std::vector<Observation>& results) {
    for (const SymbolBox& b : pictures) {
      readWithin(api, b, w, h, tesseract::PSM_SPARSE_TEXT, results, SURE_CONFIDENCE);
    }
    api.SetPageSegMode(tesseract::PSM_AUTO);
  }

  void end() {
    QuietStderr quiet;
    engines_.clear();
  }

  std::map<Setting, std::unique_ptr<tesseract::TessBaseAPI>> engines_;
};

}  // namespace

Vision& systemVision() {
  static TesseractVision* vision = new TesseractVision();  // lives until the process ends
  return *vision;
}

}  // namespace vision
