// The wire between the audio host daemon and its clients, and the facts both sides share: the
// operations, the real-time clock's rate and cycle, and where the daemon's socket lives. Codes,
// selectors and status values are the platform's, from the catalogue in plugin/.
//
// A message is one frame on a Unix stream socket: two little-endian 32-bit lengths (head, data),
// then the head as compact JSON, then the data bytes (audio samples, property values); its
// encoder and decoder are in wire.h, for the two sides' own sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin/AudioHardwareBase.h"
#include "plugin/AudioQueue.h"

namespace audiohost {

constexpr uint32_t fourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}
std::string fourCCText(uint32_t code);  // 'bltn' -> "bltn"; non-printable bytes as '?'
// Four printable bytes, or a decimal number; false for anything else.
[[nodiscard]] bool parseFourCC(const std::string& text, uint32_t& code);

// Requests name their operation in "op"; the daemon answers each (but kQueueEnqueue) with the
// request's "seq" and a "status".
namespace op {
inline constexpr char kHello[] = "hello";  // pid: who the client is
inline constexpr char kPing[] = "ping";
inline constexpr char kSize[] = "size";  // obj, sel, scope, elem
inline constexpr char kGet[] = "get";    // obj, sel, scope, elem, size: the room for the value
inline constexpr char kString[] = "string";
inline constexpr char kSet[] = "set";          // the value is the message's data
inline constexpr char kListen[] = "listen";    // lid: the client's id of the listener
inline constexpr char kIOProc[] = "ioproc";    // dev
inline constexpr char kIOStart[] = "iostart";  // dev, proc
inline constexpr char kIOStop[] = "iostop";
inline constexpr char kIODestroy[] = "iodestroy";
inline constexpr char kQueueNew[] = "qnew";      // rate, fmt, flags, bpf, ch, bits, fpp
inline constexpr char kQueueEnqueue[] = "qenq";  // q, buf; one-way, the samples as data
inline constexpr char kQueueDevice[] = "qdev";   // q, uid
inline constexpr char kQueueVolume[] = "qvol";   // q, gain
inline constexpr char kQueueStart[] = "qstart";
inline constexpr char kQueueStop[] = "qstop";  // q, imm
inline constexpr char kQueueDispose[] = "qdispose";
inline constexpr char kRecord[] = "record";  // uid
inline constexpr char kPlug[] = "plug";      // uid, default
inline constexpr char kUnplug[] = "unplug";  // uid
inline constexpr char kFail[] = "fail";      // what, status
}  // namespace op

// Messages the daemon sends unasked name their kind in "ev".
namespace ev {
inline constexpr char kProperty[] = "prop";  // lids, obj, sel, scope, elem
inline constexpr char kIO[] = "io";          // proc, ch; the cycle's input as data
inline constexpr char kDone[] = "done";      // q, buf: a buffer was played
inline constexpr char kRecord[] = "rec";     // rec, t (when the cycle was due); the mix as data
}  // namespace ev

// Every device runs at 48 kHz in cycles of 512 frames, on the host's clock or, for simulated
// hardware given a drift, on its own. Internally every device bus is two channels of interleaved
// 32-bit floats.
constexpr uint32_t kRate = 48000;
constexpr uint32_t kCycleFrames = 512;
constexpr uint32_t kBusChannels = 2;

// AUDIOHOST_SOCKET when set; otherwise audiohost.sock in XDG_RUNTIME_DIR, or in /tmp with the
// user's id in the name when there is no runtime folder.
std::string defaultSocketPath();

// Limits that keep a garbled or hostile peer from making the other side allocate without bound.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxData = 4u << 20;

// Blocking write of the whole string; never raises SIGPIPE. False when the peer is gone.
[[nodiscard]] bool writeAll(int fd, const std::string& bytes);
// A connected socket, or -1.
int connectTo(const std::string& path);

}  // namespace audiohost
