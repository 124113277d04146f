// The BMP variants that Leptonica does not decode: run-length encoded 8- and 4-bit files, and
// 16- and 32-bit pixels with or without bit-field masks, as screenshot tools write them.
#pragma once
#include <cstddef>
#include <cstdint>

struct Pix;

namespace vision {

// A 32-bit RGB image (alpha ignored: screenshots are opaque), or none when the bytes are not
// one of these variants, are malformed or truncated, or exceed maxSide or maxPixels. Never
// reads outside data[0, size). The caller owns the result (pixDestroy).
Pix* decodeBmpVariant(const uint8_t* data, size_t size, int maxSide, int64_t maxPixels);

}  // namespace vision
