// Vision on Linux: Leptonica decodes the image, Tesseract's LSTM engine reads the lines. This file
// holds the engines and their settings; what a reading goes through after that is in reading.h.
#include "vision/vision.h"

#include "vision/bmp.h"
#include "vision/engine_threads.h"
#include "vision/pix_ptr.h"
#include "vision/polarity.h"
#include "vision/reading.h"
#include "vision/shared_reading.h"

#include "foundation/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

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
// stood in for is silent, so standard error points at /dev/null while they run: one request's
// threads run within it. Single-threaded callers only, as the whole Vision is.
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
// white, as they show on a light window background. A screenshot's alpha channel is often
// opaque throughout; blending it would only copy the image, since the gray conversion reads
// the colours alone.
PixPtr toGray(Pix* decoded) {
  PixPtr opaque;
  l_int32 allOpaque = 0;
  if (pixGetDepth(decoded) == 32 && pixGetSpp(decoded) == 4 &&
      (pixAlphaIsOpaque(decoded, &allOpaque) != 0 || !allOpaque)) {
    opaque.reset(pixAlphaBlendUniform(decoded, 0xffffff00));
    if (!opaque) return nullptr;
    decoded = opaque.get();
  }
  return PixPtr(pixConvertTo8(decoded, 0));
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
  int share;  // which engine of those that share a page (shares.h)
  auto operator<=>(const Setting&) const = default;
};

bool englishOnly(const std::vector<std::string>& languages) {
  for (const std::string& l : languages) {
    if (l != "en-US" && l != "en") return false;
  }
  return !languages.empty();
}

// Fast reading drops the passes that rarely change what a screen says: the retry of every
// doubtful line in negative (polarity is evened out beforehand), the second look at small
// marks such as accents, the search for tables and vertical text, and the test of every row
// for letters of one width, which only moves where the line model's stretches of words start
// and end. Some of these switches are process-wide in the engine, whichever instance they are
// set on, so every request sets all of them, to its own mode's values, before it reads;
// otherwise a fast request would change how every later accurate one reads.
void applyPasses(tesseract::TessBaseAPI& api, bool fast) {
  const char* full = fast ? "0" : "1";
  for (const char* name : {"tessedit_do_invert", "enable_noise_removal",
                           "textord_tabfind_find_tables", "textord_tabfind_vertical_text"}) {
    api.SetVariable(name, full);
  }
  api.SetVariable("textord_all_prop", fast ? "1" : "0");
}

class TesseractVision : public Vision {
 public:
  TesseractVision() {
    readOnCallingThread();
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
    QuietStderr quiet;
    std::vector<ShareReading> readings(sharesFor(pixBitmap->height()));
    for (size_t i = 0; i < readings.size(); ++i) {
      readings[i].api = engine({fast, request.usesLanguageCorrection, int(i)});
      if (!readings[i].api) readings.resize(i);
    }
    if (readings.empty()) return false;
    PixPtr prepared = evenPolarity(pixBitmap->gray());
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
    // Some of the switches are process-wide: all are set before any engine reads.
    for (ShareReading& r : readings) applyPasses(*r.api, fast);
    // Screens are read at about 96 pixels per inch; saying so spares the engine a guess from
    // the glyph sizes that goes wrong on sparse pages.
    bool ok = readShared(readings, prepared.get(), static_cast<int>(96 * scale));
    if (ok) {
      double w = pixGetWidth(prepared.get()), h = pixGetHeight(prepared.get());
      std::vector<Doubt> doubts;
      Reading reading = sharedReading(readings);
      tesseract::TessBaseAPI& first = *readings[0].api;
      // The lines live in the engines' readings, which the second looks below replace.
      std::vector<ReadLine> lines = linesOf(reading);
      collect(first, lines, w, h, results, &doubts);
      std::vector<SymbolBox> pictures = picturesWithoutText(reading, lines);
      lines.clear();
      if (!doubts.empty()) readAgain(first, w, h, doubts, results);
      if (!pictures.empty()) readPictures(first, w, h, pictures, results);
      inReadingOrder(results);
    }
    // Nothing of one request may shape the next: drop the image and every result.
    for (ShareReading& r : readings) r.api->Clear();
    if (!ok) results.clear();
    return ok;
  }

 private:
  // Engines are slow to start (the model and dictionaries are loaded), so one is kept per
  // setting and share. A failed start is remembered, so a missing model costs one attempt, not
  // one per request.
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
