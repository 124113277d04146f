/*
 * Turns a BMP held in memory into a 32-bit Leptonica image in two stages. parseHeader checks the
 * sizes and format and fills a Header; decodeBmpVariant then allocates the image and passes both
 * to decodeRle or decodeDirect, depending on the compression. The decoders rely on what
 * parseHeader has established: positive, limited dimensions, a pixel offset inside the data, and a
 * palette or masks for the depth. When a decoder returns false, the image is destroyed and the
 * caller gets null.
 */
#include "vision/bmp.h"

#include <bit>
#include <cstdlib>
#include <vector>

#include <leptonica/allheaders.h>

namespace vision {
namespace {

constexpr uint32_t BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3;
constexpr size_t FILE_HEADER = 14;

uint32_t le16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t le32(const uint8_t* p) {
  // The top byte is cast first because shifting it as an int could run into the sign bit.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct Header {
  int width = 0, height = 0;
  bool topDown = false;
  int bpp = 0;
  uint32_t compression = 0;
  size_t pixels = 0;  // offset of the pixel data
  uint32_t masks[3] = {};
  std::vector<l_uint32> palette;  // as Leptonica RGB pixels
};

bool parseHeader(const uint8_t* d, size_t n, int maxSide, int64_t maxPixels, Header& h) {
  if (n < FILE_HEADER + 40 || d[0] != 'B' || d[1] != 'M') return false;
  uint32_t infoSize = le32(d + 14);
  if (infoSize < 40 || infoSize > n - FILE_HEADER) return false;
  // Both are signed in the file, and a negative height means the rows run top to bottom. The
  // 64-bit type keeps the absolute value and the product w * hh from overflowing.
  int64_t w = static_cast<int32_t>(le32(d + 18)), hh = static_cast<int32_t>(le32(d + 22));
  h.bpp = static_cast<int>(le16(d + 28));
  h.compression = le32(d + 30);
  h.pixels = le32(d + 10);
  h.topDown = hh < 0;
  hh = std::llabs(hh);
  if (w <= 0 || hh <= 0 || w > maxSide || hh > maxSide || w * hh > maxPixels) return false;
  h.width = static_cast<int>(w);
  h.height = static_cast<int>(hh);
  bool rle = (h.compression == BI_RLE8 && h.bpp == 8) || (h.compression == BI_RLE4 && h.bpp == 4);
  bool direct =
      (h.compression == BI_RGB || h.compression == BI_BITFIELDS) && (h.bpp == 16 || h.bpp == 32);
  // Run-length data is accepted only bottom-up, because decodeRle always counts rows from the
  // bottom.
  if (!(rle && !h.topDown) && !direct) return false;
  if (h.compression == BI_BITFIELDS) {
    // Inside a version 4 or 5 header, or just after a plain one.
    if (n < FILE_HEADER + 40 + 12) return false;
    for (int i = 0; i < 3; ++i) h.masks[i] = le32(d + FILE_HEADER + 40 + 4 * i);
  } else if (h.bpp == 32) {
    h.masks[0] = 0xff0000, h.masks[1] = 0xff00, h.masks[2] = 0xff;
  } else if (h.bpp == 16) {
    h.masks[0] = 0x7c00, h.masks[1] = 0x3e0, h.masks[2] = 0x1f;
  }
  if (rle) {
    uint32_t used = le32(d + 46);
    // Zero means a full palette, and larger counts are cut to it: 256 entries at 8 bits, 16 at 4
    // bits.
    size_t count = used == 0 || used > (1u << h.bpp) ? (1u << h.bpp) : used;
    size_t at = FILE_HEADER + infoSize;
    if (at + 4 * count > n) return false;
    for (size_t i = 0; i < count; ++i, at += 4) {
      l_uint32 pixel = 0;
      // Entries are stored blue, green, red and a fourth byte that is ignored, hence the reversed
      // indices.
      composeRGBPixel(d[at + 2], d[at + 1], d[at], &pixel);
      h.palette.push_back(pixel);
    }
  }
  // decodeDirect subtracts this offset from n, which would wrap around if the offset lay past the
  // end.
  return h.pixels < n;
}

// One colour channel picked out by its mask and widened to 8 bits.
l_int32 channel(uint32_t value, uint32_t mask) {
  if (mask == 0) return 0;
  int shift = std::countr_zero(mask);
  int bits = std::popcount(mask >> shift);
  uint32_t v = (value & mask) >> shift;
  if (bits >= 8) return static_cast<l_int32>(v >> (bits - 8));
  return static_cast<l_int32>(v * 255 / ((1u << bits) - 1));
}

bool decodeDirect(const uint8_t* d, size_t n, const Header& h, Pix* out) {
  // Rows are padded to whole 32-bit words: 3 pixels of 16 bits are 48 bits, which round up to 8
  // bytes.
  size_t rowBytes = (static_cast<size_t>(h.width) * h.bpp + 31) / 32 * 4;
  if (rowBytes * h.height > n - h.pixels) return false;
  l_int32 wpl = pixGetWpl(out);
  for (int r = 0; r < h.height; ++r) {
    const uint8_t* row = d + h.pixels + r * rowBytes;
    l_uint32* line = pixGetData(out) + (h.topDown ? r : h.height - 1 - r) * wpl;
    for (int x = 0; x < h.width; ++x) {
      uint32_t v = h.bpp == 32 ? le32(row + 4 * x) : le16(row + 2 * x);
      composeRGBPixel(channel(v, h.masks[0]), channel(v, h.masks[1]), channel(v, h.masks[2]),
                      &line[x]);
    }
  }
  return true;
}

// Runs of one index, absolute stretches, line ends and jumps; pixels that no code reaches stay
// white. Each run is clipped to the image, so a lying run length writes nothing outside it.
bool decodeRle(const uint8_t* d, size_t n, const Header& h, Pix* out) {
  pixSetAll(out);
  l_int32 wpl = pixGetWpl(out);
  bool four = h.bpp == 4;
  int x = 0, y = 0;  // y counts rows from the bottom
  // An index beyond the palette leaves its pixel white, but x still advances so that later pixels
  // keep their place.
  auto put = [&](int index) {
    if (x < h.width && y < h.height && static_cast<size_t>(index) < h.palette.size()) {
      pixGetData(out)[(h.height - 1 - y) * wpl + x] = h.palette[index];
    }
    ++x;
  };
  size_t p = h.pixels;
  while (p + 1 < n && y < h.height) {
    uint8_t count = d[p], code = d[p + 1];
    p += 2;
    if (count > 0) {
      for (int i = 0; i < count && x < h.width; ++i) {
        // In 4-bit files a run alternates between the two halves of the code byte, high half
        // first.
        put(four ? (i % 2 ? code & 15 : code >> 4) : code);
      }
    } else if (code == 0) {
      x = 0, ++y;
    } else if (code == 1) {
      return true;
    } else if (code == 2) {
      if (p + 1 >= n) return false;
      // A jump may land outside the image; put then ignores writes beyond the right edge, and the
      // loop ends once y passes the top.
      x += d[p], y += d[p + 1];
      p += 2;
    } else {
      // Five 4-bit pixels occupy 3 bytes, and the padding below moves p on by 4.
      size_t bytes = four ? (code + 1) / 2 : code;
      if (p + bytes > n) return false;
      for (int i = 0; i < code; ++i) {
        put(four ? (i % 2 ? d[p + i / 2] & 15 : d[p + i / 2] >> 4) : d[p + i]);
      }
      p += bytes + (bytes & 1);  // stretches end on a 16-bit boundary
    }
  }
  // Data that stops without an end code is still accepted if it moved the position at all; the
  // rest of the image stays white.
  return y > 0 || x > 0;
}

}  // namespace

Pix* decodeBmpVariant(const uint8_t* data, size_t size, int maxSide, int64_t maxPixels) {
  Header h;
  if (!data || !parseHeader(data, size, maxSide, maxPixels, h)) return nullptr;
  Pix* out = pixCreate(h.width, h.height, 32);
  if (!out) return nullptr;
  bool rle = h.compression == BI_RLE8 || h.compression == BI_RLE4;
  bool ok = rle ? decodeRle(data, size, h, out) : decodeDirect(data, size, h, out);
  // pixDestroy also sets out to null, so the return below reports the failure.
  if (!ok) pixDestroy(&out);
  return out;
}

}  // namespace vision
