// Feeds arbitrary bytes to the daemon's message decoder in arbitrary pieces. However the stream
// is cut, the decoder must give the same messages as when it gets the stream whole, respect its
// size limits, and once the stream is bad stay bad.
#include <cstdint>
#include <string>
#include <vector>

#include "audiohost/protocol.h"
#include "audiohost/wire.h"

namespace {

struct Outcome {
  std::vector<std::string> messages;  // head and data of each, re-encoded
  bool bad = false;
};

Outcome decode(const uint8_t* data, size_t size, const uint8_t* cuts, size_t ncuts) {
  audiohost::Decoder decoder;
  Outcome out;
  size_t at = 0, c = 0;
  while (at < size || c == 0) {
    size_t piece = ncuts ? 1 + cuts[c % ncuts] % 64 : size;
    ++c;
    if (piece > size - at) piece = size - at;
    decoder.feed(reinterpret_cast<const char*>(data) + at, piece);
    at += piece;
    audiohost::Message m;
    for (;;) {
      auto r = decoder.next(m);
      if (r == audiohost::Decoder::kNeedMore) break;
      if (r == audiohost::Decoder::kBad) {
        out.bad = true;
        return out;
      }
      if (!m.head.is_object() || m.data.size() > audiohost::kMaxData) __builtin_trap();
      out.messages.push_back(audiohost::encode(m.head, m.data.data(), m.data.size()));
    }
    if (at >= size) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t ncuts = data[0] % 8;
  if (size < 1 + ncuts) return 0;
  const uint8_t* cuts = data + 1;
  const uint8_t* stream = data + 1 + ncuts;
  size_t len = size - 1 - ncuts;
  Outcome whole = decode(stream, len, nullptr, 0);
  Outcome pieces = decode(stream, len, cuts, ncuts);
  if (whole.bad != pieces.bad || whole.messages != pieces.messages) __builtin_trap();
  return 0;
}
