// Reading a page with several engines at once, each on a thread of its own; shares.h tells which
// lines each one reads.
#pragma once

#include <vector>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include "vision/reading.h"
#include "vision/shares.h"

namespace vision {

// One engine's part in reading a page.
struct ShareReading {
  tesseract::TessBaseAPI* api = nullptr;
  int index = 0, engines = 1;  // this engine's place among those reading the page
  std::vector<LayoutLine> layout;
  SharePlan plan;
  bool ok = false;
};

// The number of engines to read a page of the given height with.
int sharesFor(int pageRows);

// Reads the image, at the given resolution, with the engines of readings, set up alike, each on a
// thread of its own but the first, which reads on the calling thread; false when an engine could
// not read it. The engines keep their readings, which sharedReading puts together.
[[nodiscard]] bool readShared(std::vector<ShareReading>& readings, Pix* image, int resolution);

// The reading the engines made together: each engine with the lines of its share.
Reading sharedReading(const std::vector<ShareReading>& readings);

}  // namespace vision
