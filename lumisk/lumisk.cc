/*
 * Turns request lines into JSON replies, one at a time. serve trims a line, splitRequest cuts it,
 * and read loads and recognises the image, after which serve writes the reply before it takes the
 * next line. Between requests serve keeps only the line buffer, which getline reuses.
 */
#include "lumisk.h"

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "foundation/json_line.h"

namespace lumisk {

std::optional<Request> splitRequest(std::string_view line) {
  std::string_view pieces[2];
  int count = 0;
  size_t pos = 0;
  while (count < 2) {
    size_t space = line.find(' ', pos);
    if (space == std::string_view::npos) {
      // The line ends inside the first two pieces, so there is no path.
      return std::nullopt;
    }
    // A space right at pos would give an empty piece, so it only moves pos on.
    if (space > pos) pieces[count++] = line.substr(pos, space - pos);
    pos = space + 1;
  }
  if (pos >= line.size()) return std::nullopt;
  return Request{std::string(pieces[0]), std::string(pieces[1]), std::string(line.substr(pos))};
}

Reading read(vision::Vision& vision, const std::string& path, bool fast) {
  Reading reading;
  std::unique_ptr<vision::Bitmap> bitmap = vision.loadImage(path);
  if (!bitmap) return reading;

  // Started after loading, so ms covers recognition alone.
  auto start = std::chrono::steady_clock::now();
  vision::TextRequest request;
  request.recognitionLevel =
      fast ? vision::RecognitionLevel::fast : vision::RecognitionLevel::accurate;
  request.usesLanguageCorrection = !fast;
  request.recognitionLanguages = {"en-US"};
  std::vector<vision::Observation> results;
  // A failed recognition leaves no results; the time it took is still reported.
  if (!vision.performTextRequest(request, *bitmap, results)) results.clear();
  for (const vision::Observation& o : results) {
    if (!o.topCandidate) continue;
    const vision::Rect& b = o.boundingBox;
    // Boxes arrive measured from the bottom edge. One at y 0.5 with height 0.25 has its top at
    // 0.75, which gives 0.25 from the top.
    reading.blocks.push_back({*o.topCandidate, b.minX(), 1.0 - b.maxY(), b.width, b.height});
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  reading.ms = static_cast<int64_t>(elapsed.count() * 1000.0);
  return reading;
}

int serve(vision::Vision& vision, FILE* in, FILE* out) {
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t n;
  while ((n = getline(&buffer, &capacity, in)) >= 0) {
    std::string_view line(buffer, static_cast<size_t>(n));
    // The line feed goes first, since a carriage return before it is last only afterwards.
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::optional<Request> request = splitRequest(line);
    if (!request) continue;
    // Any mode other than exactly "fast" is read as accurate.
    Reading reading = read(vision, request->path, request->mode == "fast");
    nlohmann::json blocks = nlohmann::json::array();
    for (const Block& b : reading.blocks) {
      blocks.push_back({{"t", b.t}, {"x", b.x}, {"y", b.y}, {"w", b.w}, {"h", b.h}});
    }
    nlohmann::json response = {
        {"id", request->id}, {"ms", reading.ms}, {"blocks", std::move(blocks)}};
    // Bytes of the request that are not UTF-8 come back as U+FFFD, so the line always parses.
    std::string text = foundation::jsonLine(response);
    fwrite(text.data(), 1, text.size(), out);
    fflush(out);
  }
  // getline allocated this buffer, so it is freed here.
  free(buffer);
  return 0;
}

}  // namespace lumisk
