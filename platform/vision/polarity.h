// Light text on dark areas turned into dark text on white before the engine reads a page.
#pragma once

#include "vision/pix_ptr.h"

namespace vision {

// An 8-bit gray copy of gray (8 bits, no colour map) in which every light-on-dark area (dark title
// bars, dark themes, coloured buttons, selected rows) reads as dark text on white, and everything
// else keeps its polarity; a clone of gray when it has no such area, none when Leptonica fails.
PixPtr evenPolarity(Pix* gray);

}  // namespace vision
