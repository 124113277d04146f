// Frames on the audio host's socket: the encoder and the decoder, for the client's and the
// daemon's own sources. Kept apart from protocol.h so the JSON library stays out of the headers
// that callers of the client include.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "audiohost/protocol.h"

namespace audiohost {

std::string encode(const nlohmann::json& head, const void* data = nullptr, size_t size = 0);

struct Message {
  nlohmann::json head;
  std::string data;
};

// Cuts a byte stream into messages. A frame that breaks the limits, or whose head is not a JSON
// object, makes the stream bad for good: the peer is out of step and is dropped.
class Decoder {
 public:
  enum Result { kNeedMore, kMessage, kBad };
  void feed(const char* bytes, size_t size);
  Result next(Message& message);

 private:
  std::string buffer_;
  size_t offset_ = 0;
  bool bad_ = false;
};

}  // namespace audiohost
