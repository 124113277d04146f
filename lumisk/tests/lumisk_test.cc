/*
 * Checks the request service at three levels: the line splitter alone, reading and serving against
 * a fake platform, and the built program on image files. The fake returns prepared observations
 * and records the paths and settings it receives. The program tests draw or damage images in a
 * temporary folder, send request lines on standard input, and look at the replies, the exit status
 * and standard error. Recognition time varies, so it is masked, bounded or checked for its type,
 * except where no image loads and it must be 0.
 */
#include "lumisk.h"

#include <cairo.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"

// Fontconfig, loaded by Cairo's text drawing in these tests, keeps its caches for the life of
// the process on purpose; the leak checker of sanitizer builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using nlohmann::json;
using vision::Observation;

TEST(LumiskSplit, CutsAtSingleSpacesAndKeepsThePathWhole) {
  struct Case {
    std::string line;
    // None here means that the line must be refused.
    std::optional<std::vector<std::string>> pieces;
  };
  // In "  a4   fast /x " the spaces before the identifier and the mode vanish, but the one after
  // the path stays. "a5 fast   " has three spaces after the mode: the first ends it and the other
  // two are the path. "a9 fast " has nothing left after that first space and is refused. A tab
  // does not separate pieces.
  const Case cases[] = {
      {"a1 fast /tmp/shot.png", {{"a1", "fast", "/tmp/shot.png"}}},
      {"a2 accurate /tmp/my shot.png", {{"a2", "accurate", "/tmp/my shot.png"}}},
      {"a3 fast  /tmp/x.png", {{"a3", "fast", " /tmp/x.png"}}},
      {"  a4   fast /x ", {{"a4", "fast", "/x "}}},
      {"a5 fast   ", {{"a5", "fast", "  "}}},
      {"a6 fast a  b  c", {{"a6", "fast", "a  b  c"}}},
      {"a7\tx fast /p", {{"a7\tx", "fast", "/p"}}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a8", std::nullopt},
      {"a9 fast", std::nullopt},
      {"a9 fast ", std::nullopt},
      {"  a9   fast", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<lumisk::Request> r = lumisk::splitRequest(c.line);
    if (!c.pieces) {
      EXPECT_FALSE(r) << "[" << c.line << "]";
      continue;
    }
    // Stops the test here, because reading an empty optional below would be undefined. The
    // brackets in the message make spaces at either end visible.
    ASSERT_TRUE(r) << "[" << c.line << "]";
    EXPECT_THAT((std::vector<std::string>{r->id, r->mode, r->path}),
                testing::ElementsAreArray(*c.pieces))
        << "[" << c.line << "]";
  }
}

// Stands in for the platform with made-up observations, recording what it was asked.
class FakeVision : public vision::Vision {
 public:
  // Only its existence matters to these tests, as read passes the bitmap on without asking for its
  // size.
  struct Bitmap : vision::Bitmap {
    int width() const override { return 100; }
    int height() const override { return 50; }
  };

  // The path is recorded before the outcome is decided, so failed loads are listed too. Any path
  // containing "missing" fails.
  std::unique_ptr<vision::Bitmap> loadImage(const std::string& path) override {
    paths.push_back(path);
    if (path.find("missing") != std::string::npos) return nullptr;
    return std::make_unique<Bitmap>();
  }

  // Fills out even when it is about to report failure, which lets a test prove that read discards
  // such results.
  bool performTextRequest(const vision::TextRequest& request, const vision::Bitmap&,
                          std::vector<Observation>& out) override {
    requests.push_back(request);
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    out = results;
    return succeed;
  }

  // Handed out unchanged on each request, so a test sets it before the call.
  std::vector<Observation> results;
  bool succeed = true;
  // Time each recognition is made to take, for tests that check the measured ms.
  std::chrono::milliseconds delay{0};
  std::vector<std::string> paths;
  std::vector<vision::TextRequest> requests;
};

// The heights flip from bottom-left to top-left: 1 - (0.5 + 0.25) is 0.25 and 1 - (0 + 0.125) is
// 0.875. All values are sums of powers of two, so exact comparison holds. An observation without a
// candidate is dropped, while one with empty text is kept.
TEST(LumiskRead, TurnsObservationsIntoTopLeftBlocksInOrder) {
  FakeVision fake;
  fake.results = {{"Title", {0.125, 0.5, 0.5, 0.25}},
                  {std::nullopt, {0.0, 0.0, 1.0, 1.0}},
                  {"", {0.25, 0.0, 0.5, 0.125}}};
  lumisk::Reading r = lumisk::read(fake, "/shot.png", true);
  ASSERT_EQ(r.blocks.size(), 2u);
  EXPECT_EQ(r.blocks[0], (lumisk::Block{"Title", 0.125, 0.25, 0.5, 0.25}));
  EXPECT_EQ(r.blocks[1], (lumisk::Block{"", 0.25, 0.875, 0.5, 0.125}));
  EXPECT_EQ(fake.paths, std::vector<std::string>{"/shot.png"});
}

// The two calls differ only in the flag, so a difference between the recorded requests comes from
// it. The language must be the same in both.
TEST(LumiskRead, FastAloneTurnsLanguageCorrectionOff) {
  FakeVision fake;
  lumisk::read(fake, "/a.png", true);
  lumisk::read(fake, "/a.png", false);
  ASSERT_EQ(fake.requests.size(), 2u);
  EXPECT_EQ(fake.requests[0].recognitionLevel, vision::RecognitionLevel::fast);
  EXPECT_FALSE(fake.requests[0].usesLanguageCorrection);
  EXPECT_EQ(fake.requests[1].recognitionLevel, vision::RecognitionLevel::accurate);
  EXPECT_TRUE(fake.requests[1].usesLanguageCorrection);
  for (const auto& r : fake.requests) {
    EXPECT_EQ(r.recognitionLanguages, std::vector<std::string>{"en-US"});
  }
}

TEST(LumiskRead, FailuresGiveNoBlocksAndTimeOnlyWhenRecognitionRan) {
  FakeVision fake;
  // With text on offer, an empty block list can only mean that read left it out.
  fake.results = {{"left over", {0, 0, 1, 1}}};
  fake.delay = std::chrono::milliseconds(20);
  lumisk::Reading unloadable = lumisk::read(fake, "/missing.png", false);
  EXPECT_EQ(unloadable.ms, 0);
  EXPECT_TRUE(unloadable.blocks.empty());
  // A failed load returns before recognition, so the delay is never spent and ms stays exactly 0.
  EXPECT_TRUE(fake.requests.empty());

  fake.succeed = false;
  lumisk::Reading failed = lumisk::read(fake, "/a.png", false);
  // The sleep lasts at least 20 ms and falls inside the measured span, so truncation cannot bring
  // the value below 20. The loose upper bound allows for a busy machine but would still catch a
  // wrong unit.
  EXPECT_GE(failed.ms, 20);
  EXPECT_LT(failed.ms, 10000);
  EXPECT_TRUE(failed.blocks.empty());
}

// Runs serve over the given input and returns what it wrote.
std::string serveText(FakeVision& fake, const std::string& input, int* status = nullptr) {
  // The stream is opened for reading only, so the cast does not lead to writes into the string.
  FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  char* buf = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buf, &size);
  int rc = lumisk::serve(fake, in, out);
  fclose(in);
  // The memory stream sets buf and size when it is flushed or closed, so it must be closed before
  // they are read. The buffer then belongs to the caller, who frees it.
  fclose(out);
  std::string text(buf, size);
  free(buf);
  if (status) *status = rc;
  return text;
}

// The empty line and "only two" get no reply. "FAST" and "x" are not the word "fast" and are read
// accurately, the carriage return is cut from the path, and the second space after "x" becomes
// part of it. The last line counts although no line feed ends it.
TEST(LumiskServe, AnswersValidLinesInOrderAndSkipsTheRest) {
  FakeVision fake;
  fake.results = {{"Hi", {0, 0.5, 0.5, 0.5}}};
  int status = -1;
  std::string out = serveText(fake,
                              "\n"
                              "only two\n"
                              "a1 fast /one.png\n"
                              "a2 FAST /my shot.png\r\n"
                              "a3 x  /lead.png\n"
                              "a4 accurate /missing.png",  // no line feed before end of input
                              &status);
  EXPECT_EQ(status, 0);
  // The fake answers at once, but a loaded machine may still take a millisecond or two.
  std::string masked;
  // Copies the output but puts N in place of each run of digits after the ms key. The 5 is the
  // length of that key with its quotes and colon.
  for (size_t i = 0; i < out.size();) {
    if (out.compare(i, 5, "\"ms\":") == 0) {
      masked += "\"ms\":N";
      for (i += 5; i < out.size() && isdigit(static_cast<unsigned char>(out[i]));) ++i;
    } else {
      masked += out[i++];
    }
  }
  // Keys stand in alphabetical order because the JSON library sorts them.
  EXPECT_EQ(masked,
            "{\"blocks\":[{\"h\":0.5,\"t\":\"Hi\",\"w\":0.5,\"x\":0.0,\"y\":0.0}],\"id\":\"a1\","
            "\"ms\":N}\n"
            "{\"blocks\":[{\"h\":0.5,\"t\":\"Hi\",\"w\":0.5,\"x\":0.0,\"y\":0.0}],\"id\":\"a2\","
            "\"ms\":N}\n"
            "{\"blocks\":[{\"h\":0.5,\"t\":\"Hi\",\"w\":0.5,\"x\":0.0,\"y\":0.0}],\"id\":\"a3\","
            "\"ms\":N}\n"
            "{\"blocks\":[],\"id\":\"a4\",\"ms\":N}\n");
  EXPECT_THAT(fake.paths,
              testing::ElementsAre("/one.png", "/my shot.png", " /lead.png", "/missing.png"));
  // Four paths but three requests: the missing image never reached recognition.
  ASSERT_EQ(fake.requests.size(), 3u);
  EXPECT_EQ(fake.requests[0].recognitionLevel, vision::RecognitionLevel::fast);
  EXPECT_EQ(fake.requests[1].recognitionLevel, vision::RecognitionLevel::accurate);
  EXPECT_EQ(fake.requests[2].recognitionLevel, vision::RecognitionLevel::accurate);

  EXPECT_EQ(serveText(fake, "", &status), "");
  EXPECT_EQ(status, 0);
}

TEST(LumiskServe, BytesThatAreNotUtf8StillMakeOneValidLine) {
  FakeVision fake;
  // The last byte opens a two-byte UTF-8 character that never finishes. It must come back as
  // U+FFFD, the three bytes compared below.
  fake.results = {{"caf\xc3", {0, 0, 1, 1}}};
  // The length of 17 is given because the text holds a NUL, where a plain C string would stop. The
  // service must not cut the line there either, or the second reply would be lost.
  std::string input = "id\xff\xfe fast /a.png\n" + std::string("n\0ul fast /b.png\n", 17);
  std::istringstream lines(serveText(fake, input));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    json reply = json::parse(line, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << line;
    EXPECT_EQ(reply["blocks"][0]["t"], "caf\xef\xbf\xbd");
  }
  EXPECT_EQ(count, 2);
}

// --- the program itself, on real images ---

void drawText(const std::string& path, int w, int h, const std::string& text) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(surface);
  // A new surface starts out black, so it is painted white first or the black text would not show.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 32);
  // This point is the left end of the baseline, not the top of the text. At size 32 the capitals
  // rise about 24 pixels above it.
  cairo_move_to(cr, 16, 48);
  cairo_show_text(cr, text.c_str());
  cairo_surface_write_to_png(surface, path.c_str());
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

// A terminal's process list: dense monospace rows whose columns line up, the kind of screen the
// engine's table search reads differently when it is switched.
void drawProcessList(const std::string& path) {
  const char* rows[] = {
      "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND",
      "root           1  0.0  0.1 167744 11520 ?        Ss   09:12   0:02 /sbin/init",
      "root         412  0.0  0.2  48096 17232 ?        Ss   09:12   0:00 /lib/systemd/journald",
      "message+    612  0.1  0.0   9784  5312 ?        Ss   09:12   0:04 /usr/bin/dbus-daemon",
      "avahi       655  0.0  0.0   8424  3712 ?        Ss   09:12   0:00 avahi-daemon: running",
      "root         701  0.0  0.0   6612  2716 ?        Ss   09:12   0:00 /usr/sbin/cron -f",
      "root         733  0.0  0.3 320120 24500 ?        Ssl  09:12   0:01 /usr/sbin/NetworkManager",
      "alice       1204  2.3  4.1 3342016 338412 ?     Sl   09:15   3:41 /usr/lib/firefox/firefox",
      "alice       1288  0.4  1.2 2410024 98200 ?      Sl   09:15   0:35 /usr/bin/pipewire",
      "alice       1290  0.0  0.2 1040396 19824 ?      Ssl  09:15   0:00 /usr/bin/wireplumber",
      "alice       1391  1.1  2.0 1189648 164332 ?     Sl   09:16   1:02 /usr/bin/gnome-shell",
      "alice       2044  0.0  0.0  10012  4820 pts/0    Ss   10:02   0:00 bash",
      "alice       2391  0.7  0.9 845220 77120 ?       Sl   10:20   0:12 /usr/bin/evolution",
      "root        2930  0.0  0.0      0     0 ?        I    11:40   0:00 [kworker/1:2-events]",
      "alice       3115  0.0  0.0  11204  3368 pts/0    R+   11:58   0:00 ps aux",
  };
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 760, 250);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.125, 0.125, 0.125);
  // Every glyph of this font is equally wide, so the spaces in the rows line the columns up.
  cairo_select_font_face(cr, "DejaVu Sans Mono", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);
  for (size_t i = 0; i < std::size(rows); ++i) {
    // Baselines are 16 pixels apart. The last of the 15 rows sits at 16 + 16 * 14 = 240, just
    // inside the height of 250.
    cairo_move_to(cr, 4, 16 + 16 * i);
    cairo_show_text(cr, rows[i]);
  }
  cairo_surface_write_to_png(surface, path.c_str());
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

using testing_support::slurp;

// Starts the built program anew for each run and gathers what it wrote. A test that calls run more
// than once sees the exit status and standard error of the latest call only.
class LumiskProgram : public ::testing::Test {
 protected:
  // Runs lumisk with input on standard input; returns its reply lines.
  std::vector<json> run(const std::string& input) {
    testing_support::ProcessOptions options;
    options.input = input;
    testing_support::ProcessResult p = testing_support::runProcess({LUMISK_PATH}, options);
    EXPECT_TRUE(p.started && !p.timedOut);
    exitStatus = p.exitCode;
    stderrText = p.err;
    std::vector<json> replies;
    std::istringstream out(p.out);
    for (std::string line; std::getline(out, line);) {
      // A line that is not JSON is kept as a discarded value, so it still counts and the replies
      // after it keep their positions.
      replies.push_back(json::parse(line, nullptr, false));
    }
    return replies;
  }

  testing_support::TempFolder temp_{"lumisk_test"};
  // Set from temp_, which must stay declared above it because members are initialised in order of
  // declaration.
  const std::string dir_ = temp_.path();
  int exitStatus = -1;
  std::string stderrText;
};

void expectBlocksWithin01(const json& reply) {
  for (const json& b : reply["blocks"]) {
    for (const char* k : {"x", "y", "w", "h"}) {
      EXPECT_TRUE(b[k].is_number_float()) << b;
      EXPECT_GE(b[k].get<double>(), 0.0) << b;
      EXPECT_LE(b[k].get<double>(), 1.0) << b;
    }
  }
}

TEST_F(LumiskProgram, ReadsHelloInEveryModeAndEndsWithStatusZero) {
  drawText(dir_ + "/hello.png", 400, 200, "Hello");
  // The same picture under a name with a space, to show that the path reaches the loader whole.
  std::filesystem::copy_file(dir_ + "/hello.png", dir_ + "/my shot.png");
  // Empty text leaves a plain white page, which loads and is recognised but holds nothing to read.
  drawText(dir_ + "/blank.png", 1200, 800, "");
  std::vector<json> replies = run("a1 fast " + dir_ + "/hello.png\n" +
                                  "\n"
                                  "a2 accurate " +
                                  dir_ + "/my shot.png\n" + "a3 FAST " + dir_ + "/hello.png\n" +
                                  "a4 fast " + dir_ + "/blank.png\n");
  EXPECT_EQ(exitStatus, 0);
  EXPECT_EQ(stderrText, "");
  // Five lines went in, but the empty one gets no reply. The count is asserted because the loop
  // below indexes the replies.
  ASSERT_EQ(replies.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    const json& r = replies[i];
    EXPECT_EQ(r["id"], "a" + std::to_string(i + 1));
    EXPECT_TRUE(r["ms"].is_number_integer()) << r;
    // Asserted, since the next line takes the first block.
    ASSERT_EQ(r["blocks"].size(), 1u) << r;
    const json& b = r["blocks"][0];
    EXPECT_EQ(b["t"], "Hello");
    EXPECT_LT(b["x"].get<double>(), 0.1) << b;   // drawn from 16 of 400 pixels across
    EXPECT_GT(b["y"].get<double>(), 0.05) << b;  // and from about 24 of 200 down
    EXPECT_LT(b["y"].get<double>(), 0.2) << b;
    expectBlocksWithin01(r);
  }
  EXPECT_EQ(replies[3]["id"], "a4");
  EXPECT_EQ(replies[3]["blocks"], json::array());
  EXPECT_TRUE(replies[3]["ms"].is_number_integer());
}

// Each path fails to load for a different reason, and each must still get a reply with 0 ms and no
// blocks. Only the line that has no path goes unanswered.
TEST_F(LumiskProgram, BadInputStillGetsItsReplyAndNothingOnStandardError) {
  drawText(dir_ + "/hello.png", 400, 200, "Hello");
  std::string png = slurp(dir_ + "/hello.png");
  // The first third keeps the PNG signature, so the file looks like an image until its data breaks
  // off.
  std::ofstream(dir_ + "/truncated.png", std::ios::binary) << png.substr(0, png.size() / 3);
  std::ofstream(dir_ + "/empty.png");
  std::ofstream(dir_ + "/notes.png") << "not an image\n";
  // A plain open of a pipe for reading waits until someone opens it for writing, which nobody does
  // here. A loader that opened it that way would hang.
  ASSERT_EQ(mkfifo((dir_ + "/fifo.png").c_str(), 0600), 0);
  // The second entry is the folder itself. The last starts with a space, which the splitter keeps,
  // so it is a relative path and does not find the good image.
  const std::string paths[] = {dir_ + "/missing.png",    dir_,
                               dir_ + "/truncated.png",  dir_ + "/empty.png",
                               dir_ + "/notes.png",      dir_ + "/fifo.png",
                               " " + dir_ + "/hello.png"};
  std::string input = "a1 fast\n";
  for (size_t i = 0; i < std::size(paths); ++i) {
    // Modes alternate with the index: b0 is fast, b1 accurate, and so on.
    input += "b" + std::to_string(i) + (i % 2 ? " accurate " : " fast ") + paths[i] + "\n";
  }
  input += "\xff\xfe fast " + dir_ + "/missing.png\n";
  std::vector<json> replies = run(input);
  EXPECT_EQ(exitStatus, 0);
  EXPECT_EQ(stderrText, "");
  // Seven paths and the line with the odd identifier make eight replies. The "a1 fast" line adds
  // none.
  ASSERT_EQ(replies.size(), std::size(paths) + 1);
  for (size_t i = 0; i < replies.size(); ++i) {
    const json& r = replies[i];
    ASSERT_TRUE(r.is_object()) << i;
    if (i < std::size(paths)) {
      EXPECT_EQ(r["id"], "b" + std::to_string(i));
    }
    EXPECT_EQ(r["ms"], 0) << r;
    EXPECT_EQ(r["blocks"], json::array()) << r;
  }
  // Each of the two invalid bytes is replaced by its own U+FFFD, three bytes long.
  EXPECT_EQ(replies.back()["id"], "\xef\xbf\xbd\xef\xbf\xbd");
}

// The host sends fast and accurate requests to one process; what one request is read with must
// not carry over to the next, so each reading equals a fresh process's.
TEST_F(LumiskProgram, EachReadingIsWhatAFreshProcessGives) {
  const std::string image = dir_ + "/ps.png";
  drawProcessList(image);
  // Takes the blocks alone, as ms differs from run to run. A reply that is not there gives a fixed
  // text, so the comparison fails instead of reading past the end.
  auto blocksOf = [](const std::vector<json>& replies, size_t i) {
    return i < replies.size() ? replies[i]["blocks"].dump() : std::string("no reply");
  };
  // The modes take turns, so the second accurate reading follows a fast one and both fast readings
  // follow an accurate one. Settings left over in either direction would show.
  std::vector<json> mixed = run("a1 accurate " + image + "\nf1 fast " + image + "\na2 accurate " +
                                image + "\nf2 fast " + image + "\n");
  std::string freshAccurate = blocksOf(run("a accurate " + image + "\n"), 0);
  std::string freshFast = blocksOf(run("f fast " + image + "\n"), 0);
  ASSERT_EQ(mixed.size(), 4u);
  // Two empty readings would also be equal. Asking for more than 10 blocks from the 15 rows makes
  // sure there is something to compare.
  EXPECT_GT(mixed[0]["blocks"].size(), 10u);
  EXPECT_EQ(blocksOf(mixed, 0), freshAccurate);
  EXPECT_EQ(blocksOf(mixed, 2), freshAccurate);
  EXPECT_EQ(blocksOf(mixed, 1), freshFast);
  EXPECT_EQ(blocksOf(mixed, 3), freshFast);
}

// Input stays open while the reply is awaited, so a reply held back in a buffer until exit would
// time out here. The tests that use run could not notice that, because they look at the output
// after the process has ended.
TEST_F(LumiskProgram, EachReplyArrivesWhileInputStaysOpen) {
  testing_support::ChildOptions pipes;
  pipes.input = pipes.output = testing_support::Stream::pipe;
  testing_support::ChildProcess lumisk({LUMISK_PATH}, pipes);
  ASSERT_TRUE(lumisk.started());
  ASSERT_TRUE(lumisk.write("r1 fast " + dir_ + "/missing.png\n"));
  // The image does not load, so ms is 0 and the whole line is known in advance.
  EXPECT_EQ(lumisk.outputLine(std::chrono::seconds(10)), "{\"blocks\":[],\"id\":\"r1\",\"ms\":0}")
      << "no reply while the pipe is still open";
  // Closing the pipe is the end of input, which ends the request loop and lets the process exit
  // with 0.
  lumisk.closeInput();
  EXPECT_EQ(lumisk.wait(std::chrono::seconds(30)).status(), 0);
}

}  // namespace
