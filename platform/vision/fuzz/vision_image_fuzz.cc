// Feeds arbitrary bytes to the image loader as a file, and reads the small images that load, so
// that odd sizes and depths go through the polarity pass and the engine too. Loading must give
// no image or one within the limits, never a crash.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "vision/vision.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// The file the loader reads, in a folder of its own that goes when the fuzzer ends.
std::string scratchFile() {
  static testing_support::TempFolder folder("vision_image_fuzz");
  return folder / "input";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = scratchFile();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  check(fd >= 0);
  check(write(fd, data, size) == static_cast<ssize_t>(size));
  close(fd);

  vision::Vision& v = vision::systemVision();
  std::unique_ptr<vision::Bitmap> bitmap = v.loadImage(path);
  if (!bitmap) return 0;
  check(bitmap->width() > 0 && bitmap->height() > 0);
  check(bitmap->width() <= 32767 && bitmap->height() <= 32767);
  // Reading costs milliseconds per hundred thousand pixels; only small images are worth it here.
  if (int64_t{bitmap->width()} * bitmap->height() > 64 * 64) return 0;
  vision::TextRequest request;
  request.recognitionLevel =
      size % 2 ? vision::RecognitionLevel::fast : vision::RecognitionLevel::accurate;
  request.usesLanguageCorrection = false;
  std::vector<vision::Observation> results;
  // A request that fails leaves no results behind.
  bool read = v.performTextRequest(request, *bitmap, results);
  check(read || results.empty());
  for (const vision::Observation& o : results) {
    const vision::Rect& b = o.boundingBox;
    check(b.x >= 0 && b.y >= 0 && b.width >= 0 && b.height >= 0 && b.x + b.width <= 1.0001 &&
          b.y + b.height <= 1.0001);
  }
  return 0;
}
