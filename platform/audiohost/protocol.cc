/*
 * Packs a JSON head and raw bytes into one length-prefixed frame, and takes such frames back out
 * of a stream that arrives in pieces of any size. A reader passes what it received to
 * Decoder::feed, then calls next until it stops giving kMessage; bytes not yet consumed wait in
 * buffer_ from offset_ on, which both calls share. The other functions find the socket, connect
 * and write to it, and turn four-character codes into text and back.
 */
#include "audiohost/protocol.h"

#include "audiohost/wire.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace audiohost {

std::string fourCCText(uint32_t code) {
  std::string text(4, '?');
  for (int i = 0; i < 4; ++i) {
    char c = char((code >> (24 - 8 * i)) & 0xFF);
    if (c >= 0x20 && c < 0x7F) text[i] = c;
  }
  return text;
}

// Four characters are read as a code first, so "1234" gives 0x31323334 and not the number 1234. On
// failure code keeps its old value.
bool parseFourCC(const std::string& text, uint32_t& code) {
  if (text.size() == 4) {
    uint32_t value = 0;
    for (char c : text) {
      if (c < 0x20 || c >= 0x7F) return false;
      value = (value << 8) | uint8_t(c);
    }
    code = value;
    return true;
  }
  // The largest 32-bit value, 4294967295, has ten digits, and any ten digits fit in 64 bits, so
  // the sum cannot wrap before the range check.
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint64_t(c - '0');
  }
  if (value > 0xFFFFFFFFull) return false;
  code = uint32_t(value);
  return true;
}

std::string defaultSocketPath() {
  if (const char* env = getenv("AUDIOHOST_SOCKET"); env && *env) return env;
  if (const char* run = getenv("XDG_RUNTIME_DIR"); run && *run) {
    return std::string(run) + "/audiohost.sock";
  }
  return "/tmp/audiohost-" + std::to_string(getuid()) + ".sock";
}

static void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}
static uint32_t getU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(p[i]);
  return v;
}

std::string encode(const nlohmann::json& head, const void* data, size_t size) {
  // With replace, invalid UTF-8 in a string becomes a replacement character; the default handler
  // would throw.
  std::string text = head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string frame;
  frame.reserve(8 + text.size() + size);
  putU32(frame, uint32_t(text.size()));
  putU32(frame, uint32_t(size));
  frame += text;
  if (size) frame.append(static_cast<const char*>(data), size);
  return frame;
}

void Decoder::feed(const char* bytes, size_t size) {
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    // Consumed bytes are cut off when nothing follows them, or once they pass 64 KiB and fill over
    // half the buffer, so the tail is not moved for every small message.
    offset_ = 0;
  } else if (offset_ > (1u << 16) && offset_ * 2 > buffer_.size()) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes, size);
}

Decoder::Result Decoder::next(Message& message) {
  if (bad_) return kBad;
  size_t avail = buffer_.size() - offset_;
  if (avail < 8) return kNeedMore;
  const char* p = buffer_.data() + offset_;
  uint32_t headSize = getU32(p), dataSize = getU32(p + 4);
  // Checked before waiting for the body, so an oversized frame is refused from its lengths alone.
  // Two bytes is the shortest object, "{}".
  if (headSize < 2 || headSize > kMaxHead || dataSize > kMaxData) {
    bad_ = true;
    return kBad;
  }
  if (avail < 8 + size_t(headSize) + dataSize) return kNeedMore;
  message.head = nlohmann::json::parse(p + 8, p + 8 + headSize, nullptr, false);
  // A failed parse gives a discarded value instead of throwing, and that is no object either.
  if (!message.head.is_object()) {
    bad_ = true;
    return kBad;
  }
  message.data.assign(p + 8 + headSize, dataSize);
  offset_ += 8 + size_t(headSize) + dataSize;
  return kMessage;
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

int connectTo(const std::string& path) {
  sockaddr_un addr{};
  // The strict bound leaves room for the terminating zero that addr{} supplies.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return -1;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace audiohost
