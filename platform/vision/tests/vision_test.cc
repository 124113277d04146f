#include <cairo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include "vision/vision.h"

// Fontconfig, loaded by Cairo's text drawing in these tests, keeps its caches for the life of
// the process on purpose; the leak checker of sanitizer builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using vision::Observation;
using vision::RecognitionLevel;
using vision::TextRequest;

// Draws text on a plain background, with an optional band of another colour across the top and
// an optional coloured button at the lower right, each with its own text.
struct Scene {
  int w = 400, h = 160;
  unsigned background = 0xffffff, ink = 0x000000;
  std::string text = "";
  double x = 20, y = 20, size = 32;
  bool bold = false;
  int bandHeight = 0;
  unsigned band = 0, bandInk = 0;
  std::string bandText = "";
  std::string buttonText = "";
  unsigned button = 0x16a34a;  // a mid-dark green: neither background nor text once inverted
};

void setHex(cairo_t* cr, unsigned v) {
  cairo_set_source_rgb(cr, ((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0,
                       (v & 0xff) / 255.0);
}

void drawPng(const std::string& path, const Scene& s) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, s.w, s.h);
  cairo_t* cr = cairo_create(surface);
  setHex(cr, s.background);
  cairo_paint(cr);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  if (s.bandHeight > 0) {
    setHex(cr, s.band);
    cairo_rectangle(cr, 0, 0, s.w, s.bandHeight);
    cairo_fill(cr);
    setHex(cr, s.bandInk);
    cairo_set_font_size(cr, 20);
    cairo_move_to(cr, 20, s.bandHeight / 2 + 8);
    cairo_show_text(cr, s.bandText.c_str());
  }
  if (!s.buttonText.empty()) {
    setHex(cr, s.button);
    cairo_rectangle(cr, s.w - 200, s.h - 60, 170, 44);
    cairo_fill(cr);
    setHex(cr, 0xffffff);
    cairo_set_font_size(cr, 20);
    cairo_move_to(cr, s.w - 180, s.h - 31);
    cairo_show_text(cr, s.buttonText.c_str());
  }
  setHex(cr, s.ink);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                         s.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, s.size);
  cairo_move_to(cr, s.x, s.y + s.size);
  cairo_show_text(cr, s.text.c_str());
  cairo_surface_write_to_png(surface, path.c_str());
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

uint32_t crc32(const std::string& bytes) {
  uint32_t c = 0xffffffff;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320 & (0u - (c & 1)));
  }
  return ~c;
}

// The PNG with its declared size changed and the header's checksum made right again, so only a
// size check can refuse it.
std::string withDeclaredSize(std::string png, uint32_t w, uint32_t h) {
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put(16, w);  // 8-byte signature, then IHDR: length, type, width, height
  put(20, h);
  put(29, crc32(png.substr(12, 17)));
  return png;
}

// Every test runs with standard error caught in a file, which must stay empty: the service
// being stood in for never writes there, whatever it is given.
class VisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vision_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fflush(stderr);
    savedStderr_ = dup(2);
    int fd = open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);
  }
  void TearDown() override {
    fflush(stderr);
    dup2(savedStderr_, 2);
    close(savedStderr_);
    EXPECT_EQ(slurp(dir_ + "/stderr"), "");
    std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::vector<Observation> recognise(const std::string& file, bool fast,
                                     bool* ok = nullptr) {
    std::vector<Observation> results;
    auto bitmap = vision::systemVision().loadImage(file);
    EXPECT_NE(bitmap, nullptr) << file;
    if (!bitmap) return results;
    TextRequest request;
    request.recognitionLevel = fast ? RecognitionLevel::fast : RecognitionLevel::accurate;
    request.usesLanguageCorrection = !fast;
    bool done = vision::systemVision().performTextRequest(request, *bitmap, results);
    if (ok) *ok = done;
    return results;
  }

  // The texts of the lines that have one; a line without text is the reader's to skip.
  static std::vector<std::string> texts(const std::vector<Observation>& results) {
    std::vector<std::string> out;
    for (const Observation& o : results) {
      if (o.topCandidate) out.push_back(*o.topCandidate);
    }
    return out;
  }

  std::string dir_;
  int savedStderr_ = -1;
};

TEST_F(VisionTest, LoadsEveryCommonImageFormat) {
  drawPng(path("hello.png"), {.w = 300, .h = 120, .text = "Hello"});
  Pix* pix = pixRead(path("hello.png").c_str());
  ASSERT_NE(pix, nullptr);
  const std::pair<const char*, int> formats[] = {
      {"hello.jpg", IFF_JFIF_JPEG}, {"hello.tif", IFF_TIFF_ZIP}, {"hello.bmp", IFF_BMP},
      {"hello.gif", IFF_GIF},       {"hello.webp", IFF_WEBP}};
  for (auto [name, format] : formats) ASSERT_EQ(pixWrite(path(name).c_str(), pix, format), 0);
  pixDestroy(&pix);

  for (const char* name : {"hello.png", "hello.jpg", "hello.tif", "hello.bmp", "hello.gif",
                           "hello.webp"}) {
    auto bitmap = vision::systemVision().loadImage(path(name));
    ASSERT_NE(bitmap, nullptr) << name;
    EXPECT_EQ(bitmap->width(), 300) << name;
    EXPECT_EQ(bitmap->height(), 120) << name;
  }
  EXPECT_THAT(texts(recognise(path("hello.jpg"), true)), testing::ElementsAre("Hello"));

  // Transparent pixels hold black colour values; unblended, black text would vanish into them.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 300, 120);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 32);
  cairo_move_to(cr, 20, 60);
  cairo_show_text(cr, "Hello");
  cairo_surface_write_to_png(surface, path("alpha.png").c_str());
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  EXPECT_THAT(texts(recognise(path("alpha.png"), true)), testing::ElementsAre("Hello"));
}

TEST_F(VisionTest, GivesNoImageForWhatIsNotAReadableImage) {
  drawPng(path("hello.png"), {.text = "Hello"});
  std::string png = slurp(path("hello.png"));
  std::filesystem::create_directory(path("folder.png"));
  spit(path("empty.png"), "");
  spit(path("notes.png"), "these are meeting notes, not pixels\n");
  spit(path("truncated.png"), png.substr(0, png.size() / 2));
  spit(path("huge.png"), withDeclaredSize(png, 30000, 30000));
  spit(path("wide.png"), withDeclaredSize(png, 40000, 10));
  ASSERT_EQ(mkfifo(path("fifo.png").c_str(), 0600), 0);  // no writer: opening it must not wait

  for (std::string p : {path("missing.png"), path("folder.png"), path("empty.png"),
                        path("notes.png"), path("truncated.png"), path("huge.png"),
                        path("wide.png"), path("fifo.png"), std::string("/dev/zero"),
                        std::string(), path("hello.png") + std::string(1, '\0') + "x"}) {
    EXPECT_EQ(vision::systemVision().loadImage(p), nullptr) << p;
  }
  EXPECT_NE(vision::systemVision().loadImage(path("hello.png")), nullptr);
}

TEST_F(VisionTest, ReadsLinesWithNormalisedBoxesFromTheLowerLeft) {
  drawPng(path("hello.png"), {.w = 400, .h = 160, .text = "Hello", .x = 20, .y = 20});
  for (bool fast : {true, false}) {
    std::vector<Observation> results = recognise(path("hello.png"), fast);
    ASSERT_THAT(texts(results), testing::ElementsAre("Hello")) << fast;
    const vision::Rect& b =
        std::find_if(results.begin(), results.end(), [](auto& o) { return o.topCandidate; })
            ->boundingBox;
    // The glyphs span about x 20..110 and y 24..52 counted from the top.
    EXPECT_NEAR(b.minX(), 20.0 / 400, 0.02) << fast;
    EXPECT_NEAR(b.width, 90.0 / 400, 0.04) << fast;
    EXPECT_NEAR(b.maxY(), 1 - 24.0 / 160, 0.04) << fast;
    EXPECT_NEAR(b.y, 1 - 52.0 / 160, 0.04) << fast;
  }
}

TEST_F(VisionTest, ReadsLightTextOnDarkBesideDarkTextOnLight) {
  Scene dark{.w = 500, .h = 140, .background = 0x1e1e1e, .ink = 0xd4d4d4, .text = "Dark theme",
             .size = 24};
  Scene mixed{.w = 600, .h = 200, .text = "Welcome back", .y = 110, .size = 24,
              .bandHeight = 48, .band = 0x2b2b2b, .bandInk = 0xeeeeee, .bandText = "Settings",
              .buttonText = "Join now"};
  drawPng(path("dark.png"), dark);
  drawPng(path("mixed.png"), mixed);
  for (bool fast : {true, false}) {
    EXPECT_THAT(texts(recognise(path("dark.png"), fast)), testing::ElementsAre("Dark theme"));
    EXPECT_THAT(texts(recognise(path("mixed.png"), fast)),
                testing::UnorderedElementsAre("Settings", "Welcome back", "Join now"));
  }
}

// Text is told from background by its strokes and contrast, not by how dark its surroundings
// are: heavy dark letters are not backgrounds, wide light strokes are still text, and a
// mid-tone background is as much a background as a dark one.
TEST_F(VisionTest, ReadsHeavyTextAndLightTextOnMidTones) {
  const std::pair<const char*, Scene> scenes[] = {
      {"bold-dark-56.png", {.w = 560, .h = 120, .ink = 0x111111, .text = "Quarterly plan",
                            .y = 20, .size = 56, .bold = true}},
      {"bold-dark-72.png", {.w = 640, .h = 140, .ink = 0x222222, .text = "Roadmap",
                            .y = 20, .size = 72, .bold = true}},
      {"bold-light-64.png", {.w = 620, .h = 140, .background = 0x1e1e1e, .ink = 0xffffff,
                             .text = "Welcome all", .y = 20, .size = 64, .bold = true}},
      {"selected-row.png", {.w = 420, .h = 110, .text = "Shared files", .y = 56, .size = 20,
                            .bandHeight = 36, .band = 0x3daee9, .bandInk = 0xffffff,
                            .bandText = "Recordings"}},
      {"grey-tab.png", {.w = 420, .h = 110, .text = "Meeting notes", .y = 56, .size = 20,
                        .bandHeight = 36, .band = 0x9a9a9a, .bandInk = 0xffffff,
                        .bandText = "Transcript"}},
  };
  const std::vector<std::vector<std::string>> expected = {
      {"Quarterly plan"}, {"Roadmap"}, {"Welcome all"}, {"Recordings", "Shared files"},
      {"Transcript", "Meeting notes"}};
  for (size_t i = 0; i < std::size(scenes); ++i) {
    drawPng(path(scenes[i].first), scenes[i].second);
    for (bool fast : {true, false}) {
      EXPECT_THAT(texts(recognise(path(scenes[i].first), fast)),
                  testing::ElementsAreArray(expected[i]))
          << scenes[i].first << (fast ? " fast" : " accurate");
    }
  }
}

TEST_F(VisionTest, NothingOfOneRequestReachesTheNext) {
  drawPng(path("hello.png"), {.text = "Hello"});
  drawPng(path("blank.png"), {.text = ""});
  for (bool fast : {true, false}) {
    std::vector<std::string> first = texts(recognise(path("hello.png"), fast));
    bool ok = false;
    EXPECT_THAT(recognise(path("blank.png"), fast, &ok), testing::IsEmpty());
    EXPECT_TRUE(ok);
    EXPECT_EQ(texts(recognise(path("hello.png"), fast)), first);
  }
}

TEST_F(VisionTest, FailsForOtherLanguagesAndForeignBitmaps) {
  drawPng(path("hello.png"), {.text = "Hello"});
  auto bitmap = vision::systemVision().loadImage(path("hello.png"));
  ASSERT_NE(bitmap, nullptr);
  std::vector<Observation> results(1);
  TextRequest french;
  french.recognitionLanguages = {"fr-FR"};
  EXPECT_FALSE(vision::systemVision().performTextRequest(french, *bitmap, results));
  EXPECT_TRUE(results.empty());

  struct Foreign : vision::Bitmap {
    int width() const override { return 10; }
    int height() const override { return 10; }
  } foreign;
  results.resize(1);
  EXPECT_FALSE(vision::systemVision().performTextRequest(TextRequest{}, foreign, results));
  EXPECT_TRUE(results.empty());
}

}  // namespace
