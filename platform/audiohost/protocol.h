// The wire between the audio host daemon and its clients, and the facts both sides share: status
// codes, the real-time clock's rate and cycle, and where the daemon's socket lives.
//
// A message is one frame on a Unix stream socket: two little-endian 32-bit lengths (head, data),
// then the head as compact JSON, then the data bytes (audio samples, property values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace audiohost {

using Status = int32_t;

constexpr uint32_t fourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}
std::string fourCCText(uint32_t code);  // 'bltn' -> "bltn"; non-printable bytes as '?'
// Four printable bytes, or a decimal number; false for anything else.
bool parseFourCC(const std::string& text, uint32_t& code);

// The platform's status codes.
constexpr Status kNoError = 0;
constexpr Status kNotRunning = Status(fourCC("stop"));
constexpr Status kUnspecified = Status(fourCC("what"));
constexpr Status kUnknownProperty = Status(fourCC("who?"));
constexpr Status kBadPropertySize = Status(fourCC("!siz"));
constexpr Status kIllegalOperation = Status(fourCC("nope"));
constexpr Status kBadObject = Status(fourCC("!obj"));
constexpr Status kBadDevice = Status(fourCC("!dev"));
constexpr Status kUnsupportedOperation = Status(fourCC("unop"));
constexpr Status kFormatUnsupported = Status(fourCC("fmt?"));
constexpr Status kQueueBufferEnqueuedTwice = -66666;
constexpr Status kQueueInvalidBuffer = -66687;
constexpr Status kQueueBufferEmpty = -66686;
constexpr Status kQueueInvalidParameter = -66682;
constexpr Status kQueueCannotStart = -66681;
constexpr Status kQueueInvalidDevice = -66680;
constexpr Status kQueueInvalidRunState = -66678;

struct Address {
  uint32_t selector = 0;
  uint32_t scope = 0;
  uint32_t element = 0;
  bool operator==(const Address&) const = default;
};

// Objects, scopes and selectors the daemon serves.
constexpr uint32_t kSystemObject = 1;
constexpr uint32_t kScopeGlobal = fourCC("glob");
constexpr uint32_t kScopeOutput = fourCC("outp");
constexpr uint32_t kScopeInput = fourCC("inpt");
constexpr uint32_t kWildcard = fourCC("****");
constexpr uint32_t kElementWildcard = 0xFFFFFFFFu;
constexpr uint32_t kDevices = fourCC("dev#");
constexpr uint32_t kDefaultOutput = fourCC("dOut");
constexpr uint32_t kDeviceUID = fourCC("uid ");
constexpr uint32_t kName = fourCC("lnam");
constexpr uint32_t kManufacturer = fourCC("lmak");
constexpr uint32_t kModelUID = fourCC("muid");
constexpr uint32_t kStreams = fourCC("stm#");
constexpr uint32_t kIsAlive = fourCC("livn");
constexpr uint32_t kCanBeDefault = fourCC("dflt");
constexpr uint32_t kTransportType = fourCC("tran");
constexpr uint32_t kVolumeScalar = fourCC("volm");
constexpr uint32_t kMute = fourCC("mute");
constexpr uint32_t kNominalSampleRate = fourCC("nsrt");

constexpr uint32_t kFormatLinearPCM = fourCC("lpcm");
constexpr uint32_t kFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kFormatFlagIsSignedInteger = 1u << 2;
constexpr uint32_t kFormatFlagIsPacked = 1u << 3;

// One clock drives every device: 48 kHz in cycles of 512 frames. Internally every device bus is
// two channels of interleaved 32-bit floats.
constexpr uint32_t kRate = 48000;
constexpr uint32_t kCycleFrames = 512;
constexpr uint32_t kBusChannels = 2;

// AUDIOHOST_SOCKET when set; otherwise audiohost.sock in XDG_RUNTIME_DIR, or in /tmp with the
// user's id in the name when there is no runtime folder.
std::string defaultSocketPath();

// Limits that keep a garbled or hostile peer from making the other side allocate without bound.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxData = 4u << 20;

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

// Blocking write of the whole string; never raises SIGPIPE. False when the peer is gone.
bool writeAll(int fd, const std::string& bytes);
// A connected socket, or -1.
int connectTo(const std::string& path);

}  // namespace audiohost
