#include <cairo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include "support/temp_folder.h"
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

// An image to draw a test screen on; it writes what was drawn to a PNG file.
class Canvas {
 public:
  Canvas(int w, int h, cairo_format_t format = CAIRO_FORMAT_RGB24)
      : surface_(cairo_image_surface_create(format, w, h)), cr_(cairo_create(surface_)) {}
  ~Canvas() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  cairo_t* cr() const { return cr_; }
  void save(const std::string& path) const { cairo_surface_write_to_png(surface_, path.c_str()); }

 private:
  cairo_surface_t* surface_;
  cairo_t* cr_;
};

void setHex(cairo_t* cr, unsigned v) {
  cairo_set_source_rgb(cr, ((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0,
                       (v & 0xff) / 255.0);
}

void drawPng(const std::string& path, const Scene& s) {
  Canvas canvas(s.w, s.h);
  cairo_t* cr = canvas.cr();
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
  canvas.save(path);
}

using testing_support::slurp;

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

void putLe(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// File and info headers of a bottom-up BMP; the pixel data follows the palette.
std::string bmpHeaders(int w, int h, int bpp, uint32_t compression, uint32_t infoSize,
                       uint32_t paletteBytes, uint32_t dataBytes) {
  std::string out = "BM";
  uint32_t offset = 14 + infoSize + paletteBytes;
  putLe(out, offset + dataBytes, 4);
  putLe(out, 0, 4);
  putLe(out, offset, 4);
  putLe(out, infoSize, 4);
  putLe(out, w, 4);
  putLe(out, h, 4);
  putLe(out, 1, 2);
  putLe(out, bpp, 2);
  putLe(out, compression, 4);
  putLe(out, dataBytes, 4);
  for (int i = 0; i < 4; ++i) putLe(out, 0, 4);  // resolution, colours used and important
  if (infoSize > 40) {  // a version 5 header: red, green, blue and alpha masks, then zeros
    for (uint32_t mask : {0xff0000u, 0xff00u, 0xffu, 0xff000000u}) putLe(out, mask, 4);
    out.append(infoSize - 56, '\0');
  }
  return out;
}

// 32 bits a pixel, as screenshot tools write it: with a version 5 header and bit fields, or
// plain.
std::string bmp32(Pix* rgb, bool bitfields) {
  int w = pixGetWidth(rgb), h = pixGetHeight(rgb);
  std::string out = bmpHeaders(w, h, 32, bitfields ? 3 : 0, bitfields ? 124 : 40, 0, w * h * 4);
  for (int y = h - 1; y >= 0; --y) {
    for (int x = 0; x < w; ++x) {
      l_int32 r, g, b;
      l_uint32 pixel;
      pixGetPixel(rgb, x, y, &pixel);
      extractRGBValues(pixel, &r, &g, &b);
      putLe(out, 0xff000000u | r << 16 | g << 8 | b, 4);
    }
  }
  return out;
}

// 8 bits a pixel on a gray palette, run-length encoded: runs of one value, absolute stretches
// for three or more differing values.
std::string bmpRle8(Pix* gray) {
  int w = pixGetWidth(gray), h = pixGetHeight(gray);
  std::string data;
  for (int y = h - 1; y >= 0; --y) {
    std::vector<uint8_t> row(w);
    for (int x = 0; x < w; ++x) {
      l_uint32 v;
      pixGetPixel(gray, x, y, &v);
      row[x] = static_cast<uint8_t>(v);
    }
    for (int x = 0; x < w;) {
      int run = 1;
      while (x + run < w && run < 255 && row[x + run] == row[x]) ++run;
      int literal = 0;
      while (x + literal + 1 < w && literal < 255 && row[x + literal] != row[x + literal + 1]) {
        ++literal;
      }
      if (run == 1 && literal >= 3) {
        data += std::string{'\0', static_cast<char>(literal)};
        data.append(reinterpret_cast<const char*>(&row[x]), literal);
        if (literal % 2) data.push_back('\0');
        x += literal;
      } else {
        data += std::string{static_cast<char>(run), static_cast<char>(row[x])};
        x += run;
      }
    }
    data += std::string{'\0', '\0'};
  }
  data += std::string{'\0', '\1'};
  std::string out = bmpHeaders(w, h, 8, 1, 40, 256 * 4, data.size());
  for (int i = 0; i < 256; ++i) putLe(out, i * 0x010101u, 4);
  return out + data;
}

// Every test runs with standard error caught in a file, which must stay empty: the service
// being stood in for never writes there, whatever it is given.
class VisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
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
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::vector<Observation> recognise(const std::string& file, bool fast, bool* ok = nullptr) {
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

  testing_support::TempFolder temp_{"vision_test"};
  std::string dir_;
  int savedStderr_ = -1;
};

TEST_F(VisionTest, LoadsEveryCommonImageFormat) {
  drawPng(path("hello.png"), {.w = 300, .h = 120, .text = "Hello"});
  Pix* pix = pixRead(path("hello.png").c_str());
  ASSERT_NE(pix, nullptr);
  const std::pair<const char*, int> formats[] = {{"hello.jpg", IFF_JFIF_JPEG},
                                                 {"hello.tif", IFF_TIFF_ZIP},
                                                 {"hello.bmp", IFF_BMP},
                                                 {"hello.gif", IFF_GIF},
                                                 {"hello.webp", IFF_WEBP}};
  for (auto [name, format] : formats) ASSERT_EQ(pixWrite(path(name).c_str(), pix, format), 0);
  Pix* gray = pixConvertRGBToLuminance(pix);
  spit(path("hello-rle8.bmp"), bmpRle8(gray));
  spit(path("hello-32.bmp"), bmp32(pix, false));
  spit(path("hello-32-bitfields.bmp"), bmp32(pix, true));
  pixDestroy(&gray);
  pixDestroy(&pix);

  for (const char* name :
       {"hello.png", "hello.jpg", "hello.tif", "hello.bmp", "hello.gif", "hello.webp",
        "hello-rle8.bmp", "hello-32.bmp", "hello-32-bitfields.bmp"}) {
    auto bitmap = vision::systemVision().loadImage(path(name));
    ASSERT_NE(bitmap, nullptr) << name;
    EXPECT_EQ(bitmap->width(), 300) << name;
    EXPECT_EQ(bitmap->height(), 120) << name;
  }
  for (const char* name : {"hello.jpg", "hello-rle8.bmp", "hello-32-bitfields.bmp"}) {
    EXPECT_THAT(texts(recognise(path(name), true)), testing::ElementsAre("Hello")) << name;
  }
  // A file that lies about its runs decodes as far as it goes, inside the image.
  std::string rle = slurp(path("hello-rle8.bmp"));
  spit(path("cut-rle8.bmp"), rle.substr(0, rle.size() / 2));
  spit(path("header-rle8.bmp"), rle.substr(0, 14 + 40 + 1024));
  EXPECT_NE(vision::systemVision().loadImage(path("cut-rle8.bmp")), nullptr);
  EXPECT_EQ(vision::systemVision().loadImage(path("header-rle8.bmp")), nullptr);

  // Transparent pixels hold black colour values; unblended, black text would vanish into them.
  Canvas canvas(300, 120, CAIRO_FORMAT_ARGB32);
  cairo_t* cr = canvas.cr();
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 32);
  cairo_move_to(cr, 20, 60);
  cairo_show_text(cr, "Hello");
  canvas.save(path("alpha.png"));
  EXPECT_THAT(texts(recognise(path("alpha.png"), true)), testing::ElementsAre("Hello"));

  // An alpha channel opaque throughout reads as the colours alone.
  Pix* rgba = pixRead(path("hello.png").c_str());
  ASSERT_NE(rgba, nullptr);
  pixSetSpp(rgba, 4);
  pixSetComponentArbitrary(rgba, L_ALPHA_CHANNEL, 255);
  ASSERT_EQ(pixWrite(path("opaque.png").c_str(), rgba, IFF_PNG), 0);
  pixDestroy(&rgba);
  EXPECT_THAT(texts(recognise(path("opaque.png"), true)), testing::ElementsAre("Hello"));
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

  for (std::string p :
       {path("missing.png"), path("folder.png"), path("empty.png"), path("notes.png"),
        path("truncated.png"), path("huge.png"), path("wide.png"), path("fifo.png"),
        std::string("/dev/zero"), std::string(), path("hello.png") + std::string(1, '\0') + "x"}) {
    EXPECT_EQ(vision::systemVision().loadImage(p), nullptr) << p;
  }
  EXPECT_NE(vision::systemVision().loadImage(path("hello.png")), nullptr);
}

TEST_F(VisionTest, ReadsLinesWithNormalisedBoxesFromTheLowerLeft) {
  drawPng(path("hello.png"), {.w = 400, .h = 160, .text = "Hello", .x = 20, .y = 20});
  for (bool fast : {true, false}) {
    std::vector<Observation> results = recognise(path("hello.png"), fast);
    ASSERT_THAT(texts(results), testing::ElementsAre("Hello")) << fast;
    const vision::Rect& b = std::find_if(results.begin(), results.end(), [](auto& o) {
                              return o.topCandidate;
                            })->boundingBox;
    // The glyphs span about x 20..110 and y 24..52 counted from the top.
    EXPECT_NEAR(b.minX(), 20.0 / 400, 0.02) << fast;
    EXPECT_NEAR(b.width, 90.0 / 400, 0.04) << fast;
    EXPECT_NEAR(b.maxY(), 1 - 24.0 / 160, 0.04) << fast;
    EXPECT_NEAR(b.y, 1 - 52.0 / 160, 0.04) << fast;
  }
}

TEST_F(VisionTest, ReadsLightTextOnDarkBesideDarkTextOnLight) {
  Scene dark{.w = 500,
             .h = 140,
             .background = 0x1e1e1e,
             .ink = 0xd4d4d4,
             .text = "Dark theme",
             .size = 24};
  Scene mixed{.w = 600,
              .h = 200,
              .text = "Welcome back",
              .y = 110,
              .size = 24,
              .bandHeight = 48,
              .band = 0x2b2b2b,
              .bandInk = 0xeeeeee,
              .bandText = "Settings",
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
      {"bold-dark-56.png",
       {.w = 560,
        .h = 120,
        .ink = 0x111111,
        .text = "Quarterly plan",
        .y = 20,
        .size = 56,
        .bold = true}},
      {"bold-dark-72.png",
       {.w = 640, .h = 140, .ink = 0x222222, .text = "Roadmap", .y = 20, .size = 72, .bold = true}},
      {"bold-light-64.png",
       {.w = 620,
        .h = 140,
        .background = 0x1e1e1e,
        .ink = 0xffffff,
        .text = "Welcome all",
        .y = 20,
        .size = 64,
        .bold = true}},
      {"selected-row.png",
       {.w = 420,
        .h = 110,
        .text = "Shared files",
        .y = 56,
        .size = 20,
        .bandHeight = 36,
        .band = 0x3daee9,
        .bandInk = 0xffffff,
        .bandText = "Recordings"}},
      {"grey-tab.png",
       {.w = 420,
        .h = 110,
        .text = "Meeting notes",
        .y = 56,
        .size = 20,
        .bandHeight = 36,
        .band = 0x9a9a9a,
        .bandInk = 0xffffff,
        .bandText = "Transcript"}},
  };
  const std::vector<std::vector<std::string>> expected = {{"Quarterly plan"},
                                                          {"Roadmap"},
                                                          {"Welcome all"},
                                                          {"Recordings", "Shared files"},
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

// A selected row touching a scroll bar: black text on a grey band that also holds two small white
// marks. The marks must not turn the band into light-on-dark, which would erase the text.
TEST_F(VisionTest, DarkTextOnAGreyRowSurvivesSmallLightMarks) {
  const std::string line = "Network settings for the selected device";
  for (int grey : {150, 170, 190, 200}) {
    for (bool marksRight : {true, false}) {
      Canvas canvas(600, 20);
      cairo_t* cr = canvas.cr();
      cairo_set_source_rgb(cr, grey / 255.0, grey / 255.0, grey / 255.0);
      cairo_paint(cr);
      cairo_set_source_rgb(cr, 1, 1, 1);
      for (int x : marksRight ? std::vector{585, 590} : std::vector{6, 11}) {
        cairo_rectangle(cr, x, 6, 2, 8);
      }
      cairo_fill(cr);
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, 13);
      cairo_move_to(cr, marksRight ? 8 : 24, 15);
      cairo_show_text(cr, line.c_str());
      std::string name = path("row-" + std::to_string(grey) + (marksRight ? "-right" : "-left"));
      canvas.save(name + ".png");
      for (bool fast : {true, false}) {
        EXPECT_THAT(texts(recognise(name + ".png", fast)), testing::ElementsAre(line))
            << name << (fast ? " fast" : " accurate");
      }
    }
  }
}

// An address book: a title bar, a menu, then a table of 14 rows in four columns. Lines come in
// reading order, a row's cells together, whatever order the layout analysis finds the columns in.
TEST_F(VisionTest, ReadsATableRowByRowBelowItsTitleAndMenu) {
  const char* names[] = {"Alice", "Bob",  "Carol", "Dave",    "Erin", "Frank",  "Grace",
                         "Heidi", "Ivan", "Judy",  "Mallory", "Niaj", "Olivia", "Peggy"};
  const char* cities[] = {"Berlin", "Paris",  "Madrid", "Rome",   "Vienna", "Prague", "Oslo",
                          "Dublin", "Lisbon", "Athens", "Warsaw", "Zurich", "Bruges", "Bergen"};
  std::vector<std::string> expected = {"Contacts", "File", "Name", "Phone", "Status"};
  Canvas canvas(700, 400);
  cairo_t* cr = canvas.cr();
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.87, 0.87, 0.87);
  cairo_rectangle(cr, 0, 0, 700, 26);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 13);
  auto show = [&](double x, double y, const std::string& text) {
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text.c_str());
  };
  show(250, 18, "Contacts - Address Book");
  show(10, 44, "File   Edit   View   Help");
  show(10, 80, "Name");
  show(160, 80, "City");
  show(310, 80, "Phone");
  show(470, 80, "Status");
  for (int i = 0; i < 14; ++i) {
    double y = 100 + 20 * i;
    std::string phone = "555-01" + std::to_string(10 + i), status = i % 2 ? "Away" : "Active";
    show(10, y, std::string(names[i]) + " Smith");
    show(160, y, cities[i]);
    show(310, y, phone);
    show(470, y, status);
    expected.insert(expected.end(), {names[i], cities[i], phone, status});
  }
  canvas.save(path("table.png"));

  for (bool fast : {true, false}) {
    std::string all;
    for (const std::string& t : texts(recognise(path("table.png"), fast))) all += t + " ";
    // Each expected word in turn, each after the one before; a misread word elsewhere is no
    // matter of order.
    size_t at = 0;
    for (const std::string& word : expected) {
      size_t found = all.find(word, at);
      ASSERT_NE(found, std::string::npos)
          << word << " out of order in " << all << (fast ? " (fast)" : " (accurate)");
      at = found + word.size();
    }
  }
}

// Developers' and administrators' screens are full of slashed zeros, in monospace fonts and in
// the UI fonts made for reading figures. Digits stay digits; an address keeps its "@".
TEST_F(VisionTest, ReadsSlashedZerosAsZeros) {
  const std::vector<std::string> lines = {"inet 192.168.0.21/24 brd 192.168.0.255",
                                          "ping 10.0.0.1 port 8080 time 0.045 ms",
                                          "gateway 10.20.0.1 mtu 1500 ssh admin@example.org"};
  for (std::string font : {"Inconsolata", "B612"}) {
    Canvas canvas(560, 100);
    cairo_t* cr = canvas.cr();
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_font_size(cr, 15);
    // A missing font falls back to the default sans without a word; this test would then pass
    // on plain zeros.
    cairo_text_extents_t fallback, wanted;
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_text_extents(cr, lines[0].c_str(), &fallback);
    cairo_select_font_face(cr, font.c_str(), CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_text_extents(cr, lines[0].c_str(), &wanted);
    ASSERT_TRUE(wanted.x_advance != fallback.x_advance || wanted.width != fallback.width ||
                wanted.height != fallback.height)
        << font << " is not installed";
    for (size_t i = 0; i < lines.size(); ++i) {
      cairo_move_to(cr, 10, 25 + 27 * i);
      cairo_show_text(cr, lines[i].c_str());
    }
    canvas.save(path("zeros.png"));
    for (bool fast : {true, false}) {
      std::string all;
      for (const std::string& t : texts(recognise(path("zeros.png"), fast))) all += t + "\n";
      for (const char* number : {"192.168.0.21/24", "192.168.0.255", "10.0.0.1", "8080", "0.045",
                                 "10.20.0.1", "1500", "admin@example.org"}) {
        EXPECT_THAT(all, testing::HasSubstr(number)) << font << (fast ? " fast" : " accurate");
      }
    }
  }
}

// A profiler's table: costs aligned right, function names, files; 22 pixels a row.
void drawCostTable(const std::string& path, const std::vector<std::array<std::string, 3>>& rows,
                   int height) {
  Canvas canvas(320, height);
  cairo_t* cr = canvas.cr();
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 14);
  for (size_t i = 0; i < rows.size(); ++i) {
    cairo_text_extents_t cost;
    cairo_text_extents(cr, rows[i][0].c_str(), &cost);
    double y = 20 + 22 * i;
    cairo_move_to(cr, 60 - cost.x_advance, y);
    cairo_show_text(cr, rows[i][0].c_str());
    cairo_move_to(cr, 90, y);
    cairo_show_text(cr, rows[i][1].c_str());
    cairo_move_to(cr, 170, y);
    cairo_show_text(cr, rows[i][2].c_str());
  }
  canvas.save(path);
}

// The line model reads the "1" of "f1" and "g11" as "l", as letters stand beside it, though the
// costs in the next column show the same glyph as "1"; the "l" of "util.c", a glyph of its own,
// stays an "l".
TEST_F(VisionTest, ReadsAOneBesideLettersAsTheOneTheNumbersShow) {
  const std::vector<std::array<std::string, 3>> rows = {{"388", "f1", "main.c"},
                                                        {"220", "g11", "main.c"},
                                                        {"168", "g12", "util.c"},
                                                        {"140", "f2", "util.c"},
                                                        {"112", "h1", "io.c"}};
  drawCostTable(path("costs.png"), rows, 130);
  std::vector<std::string> expected;
  for (const auto& row : rows) expected.insert(expected.end(), row.begin(), row.end());
  for (bool fast : {true, false}) {
    EXPECT_THAT(texts(recognise(path("costs.png"), fast)), testing::ElementsAreArray(expected))
        << (fast ? "fast" : "accurate");
  }
}

// With a heading above it, the layout analysis of a page read at its own size takes the column of
// file names for a picture, which it never reads; whether it does turns on the page's height.
TEST_F(VisionTest, ReadsAColumnTheLayoutTakesForAPicture) {
  for (int height : {140, 150, 170}) {
    drawCostTable(path("costs.png"),
                  {{"Self", "Function", "File"},
                   {"388", "f1", "main.c"},
                   {"220", "g11", "main.c"},
                   {"168", "g12", "util.c"},
                   {"140", "f2", "util.c"},
                   {"112", "h1", "io.c"}},
                  height);
    for (bool fast : {true, false}) {
      std::vector<std::string> lines = texts(recognise(path("costs.png"), fast));
      EXPECT_THAT(lines, testing::Contains("File")) << height << (fast ? " fast" : " accurate");
      EXPECT_THAT(lines, testing::Contains("main.c").Times(2))
          << height << (fast ? " fast" : " accurate");
    }
  }
}

// A window's title in bold white on a dark bar little taller than its letters. The bar is not
// four times as deep as the joins of the letters' strokes (the middle of a "4", the bar of an
// "f" or "t"), where a stroke is twice its depth; judged by those, the letters were taken for
// light regions of their own and lost.
TEST_F(VisionTest, ReadsBoldLightTextOnATightTitleBar) {
  const std::string title = "memory.out.4274 [/home/ann/tests/4x4] fig 44";
  for (int barHeight : {18, 22}) {
    for (int size : {12, 13}) {
      Canvas canvas(480, barHeight + 40);
      cairo_t* cr = canvas.cr();
      cairo_set_source_rgb(cr, 0.84, 0.82, 0.78);
      cairo_paint(cr);
      cairo_set_source_rgb(cr, 0.11, 0.16, 0.23);
      cairo_rectangle(cr, 0, 0, 480, barHeight);
      cairo_fill(cr);
      cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
      cairo_set_font_size(cr, size);
      cairo_font_extents_t font;
      cairo_font_extents(cr, &font);
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_move_to(cr, 20, (barHeight + font.ascent - font.descent) / 2);
      cairo_show_text(cr, title.c_str());
      cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_move_to(cr, 10, barHeight + 25);
      cairo_show_text(cr, "File View Go Settings Help");
      std::string name = path("bar-" + std::to_string(barHeight) + "-" + std::to_string(size));
      canvas.save(name + ".png");
      for (bool fast : {true, false}) {
        EXPECT_THAT(texts(recognise(name + ".png", fast)),
                    testing::ElementsAre(title, "File View Go Settings Help"))
            << name << (fast ? " fast" : " accurate");
      }
    }
  }
}

// A real profiler window: a dark title bar and a dark selected row on a light grey window full of
// black text. Each dark area is light text on dark, the grey around them is dark text on light;
// judged as one shape, either the title or the menu and lists are lost.
TEST_F(VisionTest, ReadsADarkTitleBarAboveALightGreyWindow) {
  const std::string image =
      (std::filesystem::path(__FILE__).parent_path() / "screens/profiler-top.png").string();
  for (bool fast : {true, false}) {
    std::string all;
    for (const std::string& t : texts(recognise(image, fast))) all += t + "\n";
    for (const char* part : {"xtmemory", "littleprogs", "Settings Help", "Flat Profile", "Relative",
                             "allocated Bytes"}) {
      EXPECT_THAT(all, testing::HasSubstr(part)) << (fast ? "fast" : "accurate");
    }
  }
}

// A document viewer's table of contents beside the document's large title. The first entries,
// level with the title, were taken into its line, read at its scale as one garbled word, and
// lost; they are read again on their own.
TEST_F(VisionTest, ReadsASidebarLevelWithALargeTitle) {
  const std::string image =
      (std::filesystem::path(__FILE__).parent_path() / "screens/sidebar-title.png").string();
  for (bool fast : {true, false}) {
    std::string all;
    for (const std::string& t : texts(recognise(image, fast))) all += t + "\n";
    // The first letter of "Introduction" touches the tree's branch, and its case is the model's
    // guess.
    for (const char* part : {"ntroduction", "Basic Usage", "Okular Advanced Features",
                             "Credits and License", "The Okular Handbook", "Albert Astals Cid"}) {
      EXPECT_THAT(all, testing::HasSubstr(part)) << (fast ? "fast" : "accurate");
    }
  }
}

// A terminal's large monospace text, which accurate mode reads at its own size: doubled, the line
// model split and misread its wide glyphs ("5. 4MB", "4.12Ki/S").
TEST_F(VisionTest, ReadsLargeTerminalTextAtItsOwnSize) {
  const std::string image =
      (std::filesystem::path(__FILE__).parent_path() / "screens/terminal-transfer.png").string();
  std::vector<std::string> lines = texts(recognise(image, false));
  ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "Queueing transfer of one file");
  for (size_t i : {2, 3}) EXPECT_THAT(lines[i], testing::HasSubstr("2.8/5.4MB @ 4.12KB/s"));
  EXPECT_THAT(lines[3], testing::HasSubstr("00:10:32"));
}

// Engines share a tall page's lines, each reading its share on a thread of its own; the page
// reads exactly as on one engine. The page stacks the screens this project did not draw, whose
// layouts list lines out of order from the top down: a sidebar before the content beside it, a
// title bar after the menu beneath it.
TEST_F(VisionTest, ReadsAPageAloneAndSharedAlike) {
  const std::filesystem::path screens = std::filesystem::path(__FILE__).parent_path() / "screens";
  std::vector<Pix*> parts;
  int width = 0, height = 0;
  for (const char* name : {"profiler-top.png", "sidebar-title.png", "terminal-transfer.png"}) {
    parts.push_back(pixRead((screens / name).c_str()));
    ASSERT_NE(parts.back(), nullptr) << name;
    width = std::max(width, pixGetWidth(parts.back()));
    height += pixGetHeight(parts.back()) + 24;
  }
  Pix* page = pixCreate(width, height, 32);
  pixSetAll(page);
  int top = 0;
  for (Pix*& part : parts) {
    Pix* colour = pixConvertTo32(part);
    pixRasterop(page, 0, top, pixGetWidth(colour), pixGetHeight(colour), PIX_SRC, colour, 0, 0);
    top += pixGetHeight(colour) + 24;
    pixDestroy(&colour);
    pixDestroy(&part);
  }
  ASSERT_EQ(pixWrite(path("stack.png").c_str(), page, IFF_PNG), 0);
  pixDestroy(&page);

  auto reading = [&](bool fast) {
    std::string out;
    for (const Observation& o : recognise(path("stack.png"), fast)) {
      const vision::Rect& b = o.boundingBox;
      out += o.topCandidate.value_or("(none)") + " " + std::to_string(b.x) + "," +
             std::to_string(b.y) + "," + std::to_string(b.width) + "," +
             std::to_string(b.height) + "\n";
    }
    return out;
  };
  for (bool fast : {true, false}) {
    vision::setSharingEngines(1);
    std::string alone = reading(fast);
    EXPECT_EQ(vision::sharingEnginesOfLastPage(), 1);
    EXPECT_THAT(alone, testing::HasSubstr("Queueing transfer of one file"));
    for (int engines : {2, 3}) {
      vision::setSharingEngines(engines);
      EXPECT_EQ(reading(fast), alone) << engines << (fast ? " fast" : " accurate");
      EXPECT_GE(vision::sharingEnginesOfLastPage(), 2) << "the page was not shared";
    }
  }
  vision::setSharingEngines(0);
}

// Accurate mode enlarges small images; a long strip must not grow past the engine's 16-bit
// coordinates, where it would read nothing.
TEST_F(VisionTest, ReadsAStripNearTheSideLimitInBothModes) {
  drawPng(path("strip.png"), {.w = 17000, .h = 60, .text = "Wide strip", .y = 12, .size = 28});
  for (bool fast : {true, false}) {
    EXPECT_THAT(texts(recognise(path("strip.png"), fast)), testing::ElementsAre("Wide strip"))
        << (fast ? "fast" : "accurate");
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

// The image fuzzer's seeds: every format and depth the loader takes, and inputs that once broke
// the reader, such as a tiny page whose layout gave a picture without width, which the engine's
// thresholding wrote through a null pointer for. Each loads and reads in both modes.
TEST_F(VisionTest, ReadsEverySeedOfTheImageFuzzer) {
  const std::filesystem::path seeds =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz/corpus/vision_image_fuzz";
  int read = 0;
  for (const auto& seed : std::filesystem::directory_iterator(seeds)) {
    auto bitmap = vision::systemVision().loadImage(seed.path().string());
    if (!bitmap) continue;
    for (bool fast : {true, false}) {
      TextRequest request;
      request.recognitionLevel = fast ? RecognitionLevel::fast : RecognitionLevel::accurate;
      std::vector<Observation> results;
      EXPECT_TRUE(vision::systemVision().performTextRequest(request, *bitmap, results))
          << seed.path();
    }
    ++read;
  }
  EXPECT_GE(read, 10);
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
