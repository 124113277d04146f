// Vision on Linux: Leptonica decodes the image, Tesseract's LSTM engine reads the lines.
#include "vision/vision.h"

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

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

// From the OpenMP runtime Tesseract runs on (see CMakeLists.txt); declared here so that no
// compiler's own omp.h is needed.
extern "C" void omp_set_max_active_levels(int max_levels);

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

struct PixFree {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixFree>;

// Tesseract, Leptonica and the codecs beneath them (libpng, libjpeg) write warnings and progress
// straight to standard error, some with no switch to turn them off. The platform service being
// stood in for is silent, so standard error points at /dev/null while they run. Single-threaded
// callers only, as the whole Vision is.
class QuietStderr {
 public:
  QuietStderr() {
    fflush(stderr);
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, 2);
    if (null >= 0) close(null);
  }
  ~QuietStderr() {
    fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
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

// Reads a regular file whole. Opening without blocking and checking the type first means a FIFO,
// a device or a folder gives no image instead of a hang or an endless read.
bool readRegularFile(const std::string& path, std::string& out) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            static_cast<uint64_t>(st.st_size) <= MAX_FILE_BYTES;
  if (ok) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = read(fd, out.data() + got, out.size() - got);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    out.resize(got);  // a file that shrank meanwhile is decoded as far as it goes
    ok = got > 0;
  }
  close(fd);
  return ok;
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

// Turns light-on-dark regions (dark title bars, dark themes, coloured buttons) into dark text on
// white, which is what the layout analysis and the line recogniser are trained on.
//
// Which areas are dark is decided coarsely: where the median around a pixel, over a window much
// larger than a text stroke, is dark. The median is the background as long as text covers less
// than half the window, where a mean is pulled over the line by bold white text; it is taken on
// a quarter-size copy, since a full-size pass would cost as much as reading a line.
//
// Where exactly they end is decided at full size: dark pixels with light strokes filled in and
// anything smaller than a bar removed. A coarse edge would leave a strip of wrong polarity that
// reads as a line of dashes.
//
// Each pixel is then stretched against its background, the median: a dark area's background
// becomes white and its light text dark; a light area's background becomes white too. Plain
// inversion would leave a mid-gray button as a gray box that thresholding turns black, text and
// all. Near an edge the median is a blend of both sides, which the stretch clips to white.
PixPtr evenPolarity(Pix* gray) {
  int w = pixGetWidth(gray), h = pixGetHeight(gray);
  int reduce = std::min(w, h) >= 64 ? 4 : 1;
  PixPtr small(reduce == 4 ? pixScaleAreaMap2(PixPtr(pixScaleAreaMap2(gray)).get())
                           : pixClone(gray));
  if (!small) return nullptr;
  int sw = pixGetWidth(small.get()), sh = pixGetHeight(small.get());
  int window = std::max(1, std::min({36 / reduce, sw, sh}) | 1);  // a slim title bar's height
  PixPtr median(pixRankFilterGray(small.get(), window, window, 0.5f));
  if (!median) return nullptr;
  PixPtr coarse(pixThresholdToBinary(median.get(), 128));  // ON where the background is dark
  if (!coarse) return nullptr;
  l_int32 none = 1;
  pixZero(coarse.get(), &none);
  if (none) return PixPtr(pixClone(gray));

  int reach = 8 / reduce * 2 + 1;  // a margin over the blur of the median at an edge
  if (!pixDilateBrick(coarse.get(), coarse.get(), reach, reach)) return nullptr;
  PixPtr near(reduce == 1 ? pixClone(coarse.get())
                          : pixExpandBinaryReplicate(coarse.get(), reduce, reduce));
  if (!near) return nullptr;
  PixPtr darkPixels(pixThresholdToBinary(gray, 128));
  if (!darkPixels) return nullptr;
  // Strokes up to 8 pixels wide are filled; text smaller than 15 pixels is dropped.
  PixPtr dark(pixCloseSafeCompBrick(nullptr, darkPixels.get(), 9, 9));
  if (!dark || !pixOpenCompBrick(dark.get(), dark.get(), 15, 15)) return nullptr;
  // The few edge pixels the quarter-size copy lacks follow the full-size mask alone.
  if (!pixAnd(dark.get(), dark.get(), near.get())) return nullptr;

  PixPtr background(reduce == 1 ? pixClone(median.get())
                                : pixScaleGrayLI(median.get(), float(w) / sw, float(h) / sh));
  PixPtr out(pixCreate(w, h, 8));
  if (!background || !out || pixGetWidth(background.get()) < w ||
      pixGetHeight(background.get()) < h) {
    return nullptr;
  }
  // 255 * 2^16 / span for every background level, so the stretch costs a multiply per pixel.
  int64_t toWhite[256], toBlack[256];
  for (int m = 0; m < 256; ++m) {
    toWhite[m] = (255 << 16) / std::max(m, 1);
    toBlack[m] = (255 << 16) / std::max(255 - m, 1);
  }
  const l_int32 wplGray = pixGetWpl(gray), wplBg = pixGetWpl(background.get()),
                wplDark = pixGetWpl(dark.get()), wplOut = pixGetWpl(out.get());
  for (int y = 0; y < h; ++y) {
    const l_uint32* g = pixGetData(gray) + y * wplGray;
    const l_uint32* b = pixGetData(background.get()) + y * wplBg;
    const l_uint32* d = pixGetData(dark.get()) + y * wplDark;
    l_uint32* o = pixGetData(out.get()) + y * wplOut;
    for (int x = 0; x < w; ++x) {
      int p = GET_DATA_BYTE(g, x), m = GET_DATA_BYTE(b, x);
      int64_t v;
      if (GET_DATA_BIT(d, x)) {
        v = 255 - std::min<int64_t>((std::max(p - m, 0) * toBlack[m]) >> 16, 255);
      } else {
        v = std::min<int64_t>((p * toWhite[m]) >> 16, 255);
      }
      SET_DATA_BYTE(o, x, static_cast<l_uint32>(v));
    }
  }
  return out;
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
    // can, and a depth of 0 runs every parallel region on the calling thread.
    omp_set_max_active_levels(0);
    setMsgSeverity(L_SEVERITY_NONE);
  }

  std::unique_ptr<Bitmap> loadImage(const std::string& path) override {
    std::string bytes;
    if (!readRegularFile(path, bytes)) return nullptr;
    QuietStderr quiet;
    auto data = reinterpret_cast<const l_uint8*>(bytes.data());
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
    if (pixReadHeaderMem(data, bytes.size(), &format, &w, &h, &bps, &spp, &cmap) != 0) {
      return nullptr;
    }
    if (!withinLimits(w, h)) return nullptr;
    PixPtr decoded(pixReadMem(data, bytes.size()));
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
    if (!fast && pixels * 4 <= ENLARGE_MAX_PIXELS) {
      PixPtr larger(pixScaleGrayLI(prepared.get(), 2.0f, 2.0f));
      if (!larger) return false;
      prepared = std::move(larger);
      scale = 2.0;
    }
    QuietStderr quiet;
    api->SetImage(prepared.get());
    // Screens are read at about 96 pixels per inch; saying so spares the engine a guess from
    // the glyph sizes that goes wrong on sparse pages.
    api->SetSourceResolution(static_cast<int>(96 * scale));
    bool ok = api->Recognize(nullptr) == 0;
    if (ok) collect(*api, pixBitmap->width() * scale, pixBitmap->height() * scale, results);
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
    if (api->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values,
                  false) != 0) {
      api.reset();
    } else {
      api->SetPageSegMode(tesseract::PSM_AUTO);
      // The engine would otherwise learn the words of each page into a document dictionary
      // that shapes the next one; here every request stands alone.
      api->SetVariable("tessedit_enable_doc_dict", "0");
      // Fast reading drops the passes that rarely change what a screen says: the retry of
      // every doubtful line in negative (polarity is evened out beforehand), the second look at
      // small marks such as accents, and the search for tables and vertical text.
      if (setting.fast) {
        api->SetVariable("tessedit_do_invert", "0");
        api->SetVariable("enable_noise_removal", "0");
        api->SetVariable("textord_tabfind_find_tables", "0");
        api->SetVariable("textord_tabfind_vertical_text", "0");
      }
      // Ended before the engine's own caches, which are made during Init, are torn down at
      // exit; otherwise they report the live engines as leaks on standard error. Registered
      // after every start, since each may have made new caches; ending twice is harmless.
      std::atexit([] { static_cast<TesseractVision&>(systemVision()).end(); });
    }
    return engines_.emplace(setting, std::move(api)).first->second.get();
  }

  static void collect(tesseract::TessBaseAPI& api, double w, double h,
                      std::vector<Observation>& results) {
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it) return;
    do {
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
      Observation o;
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (text) {
        std::string s(text.get());
        size_t end = s.find_last_not_of(" \n");
        size_t begin = s.find_first_not_of(" \n");
        if (end != std::string::npos) o.topCandidate = s.substr(begin, end - begin + 1);
      }
      // Engine boxes are pixels from the top-left; observations are fractions from the
      // lower-left.
      o.boundingBox.x = left / w;
      o.boundingBox.width = (right - left) / w;
      o.boundingBox.y = (h - bottom) / h;
      o.boundingBox.height = (bottom - top) / h;
      results.push_back(std::move(o));
    } while (it->Next(tesseract::RIL_TEXTLINE));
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
