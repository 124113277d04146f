// Owning pointers for Leptonica's objects, each destroyed with its own routine.
#pragma once

#include <memory>

#include <leptonica/allheaders.h>

namespace vision {

struct PixFree {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixFree>;
struct BoxFree {
  void operator()(Box* box) const { boxDestroy(&box); }
};
using BoxPtr = std::unique_ptr<Box, BoxFree>;
struct BoxaFree {
  void operator()(Boxa* boxa) const { boxaDestroy(&boxa); }
};
struct PixaFree {
  void operator()(Pixa* pixa) const { pixaDestroy(&pixa); }
};
using BoxaPtr = std::unique_ptr<Boxa, BoxaFree>;
using PixaPtr = std::unique_ptr<Pixa, PixaFree>;

}  // namespace vision
