// The daemon's and the client's view of a socket stream: any bytes, cut anywhere, give whole
// messages with an object head, a wait for more, or a stream that stays bad; never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "audiohost/protocol.h"
#include "audiohost/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so the same frames arrive cut in every way.
  size_t chunk = 1 + data[0] % 64;
  audiohost::Decoder decoder;
  bool bad = false;
  for (size_t at = 1; at < size; at += chunk) {
    size_t n = std::min(chunk, size - at);
    decoder.feed(reinterpret_cast<const char*>(data + at), n);
    audiohost::Message m;
    audiohost::Decoder::Result r;
    while ((r = decoder.next(m)) == audiohost::Decoder::kMessage) {
      if (bad || !m.head.is_object() || m.data.size() > audiohost::kMaxData) abort();
    }
    if (r == audiohost::Decoder::kBad) bad = true;
  }
  return 0;
}
