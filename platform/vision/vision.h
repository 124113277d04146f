// Image loading and on-device text recognition: the two services the screen-text reader needs.
// Abstract so that the reader's handling of results can be tested with made-up observations.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vision {

// A decoded image, ready for recognition. Only the Vision that made it can recognise it.
class Bitmap {
 public:
  virtual ~Bitmap() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
};

// A rectangle in normalised image coordinates: 0..1 across the image, origin at the lower-left
// corner, y growing upward.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  double minX() const { return x; }
  double maxY() const { return y + height; }
};

// One recognised text line. The best candidate is none when the line holds no readable text.
struct Observation {
  std::optional<std::string> topCandidate;
  Rect boundingBox;
};

enum class RecognitionLevel { accurate = 0, fast = 1 };

struct TextRequest {
  RecognitionLevel recognitionLevel = RecognitionLevel::accurate;
  bool usesLanguageCorrection = true;
  std::vector<std::string> recognitionLanguages{"en-US"};
};

class Vision {
 public:
  virtual ~Vision() = default;

  // None when the path names no readable image: missing, not a regular file, empty, not an image,
  // undecodable, or too large to recognise.
  virtual std::unique_ptr<Bitmap> loadImage(const std::string& path) = 0;

  // Recognises text lines in reading order. False when recognition itself fails (an unsupported
  // language, a bitmap of another Vision, an engine that cannot start); results are then empty.
  [[nodiscard]] virtual bool performTextRequest(const TextRequest& request, const Bitmap& bitmap,
                                                std::vector<Observation>& results) = 0;
};

// The process's Vision, built on Leptonica and Tesseract. Engines start on first use, for each
// recognition setting one per thread that shares a page, and are kept for the life of the
// process; they write nothing to standard error. The result belongs to the library and must
// never be deleted. Not thread-safe: one request at a time, whose threads end with it.
Vision& systemVision();

// For tests, which compare: the number of engines of systemVision that read each page together,
// on threads of their own, 0 for as many as suit the page and the machine (the default); and how
// many shared the last page read. A page reads the same whatever the number.
void setSharingEngines(int engines);
int sharingEnginesOfLastPage();

}  // namespace vision
