// The clocks and the IO cycle: which devices run, when each clock's cycles are due, and what one
// cycle of 512 frames does, in order: play every started queue of the clock's devices into its
// device's mix, run each of those devices' cycle, then hand the input to the IO procedures and the
// mix to the recordings.

#include <algorithm>
#include <cstring>
#include <numeric>

#include "audiohost/server.h"
#include "plugin/HostTime.h"

namespace audiohost {

using nlohmann::json;

namespace {

// A cycle lasts kCycleFrames / kRate seconds; kept as a reduced fraction of nanoseconds so that
// cycle starts stay exact however long the clock runs (512 / 48000 s = 32e6 / 3 ns).
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kCycleGcd = std::gcd(int64_t(kCycleFrames) * kNanosPerSecond, int64_t(kRate));
constexpr int64_t kCycleNanosNum = int64_t(kCycleFrames) * kNanosPerSecond / kCycleGcd;
constexpr int64_t kCycleNanosDen = int64_t(kRate) / kCycleGcd;
constexpr int64_t kMillion = 1000000;
// After a stall this many cycles long (a second) a clock starts afresh. A loaded machine stalls
// the daemon for tens or hundreds of milliseconds now and then (waiting for a CPU, or for its
// pages while the disk flushes); catching up on such a stall leaves every client's audio late but
// whole, where a fresh start would drop the cycles in between for all of them. Only a daemon
// that was stopped outright gets a fresh start rather than a long burst.
constexpr int64_t kStallCycles = 94;

}  // namespace

// A clock that drifts by p parts per million runs (1e6 + p) / 1e6 times as many cycles in a
// second: its cycles are shorter by that factor.
int64_t Server::Clock::offset(int64_t cycle) const {
  return int64_t(__int128(cycle) * kCycleNanosNum * kMillion /
                 (__int128(kCycleNanosDen) * (kMillion + driftPPM)));
}

void Server::Queue::append(uint64_t buffer, const std::string& bytes) {
  Pending p;
  p.buffer = buffer;
  size_t count = bytes.size() / bytesPerFrame;
  p.frames.resize(count * kBusChannels);
  const char* src = bytes.data();
  for (size_t i = 0; i < count; ++i) {
    float s[2] = {0, 0};
    for (uint32_t c = 0; c < channels; ++c) {
      if (isFloat) {
        memcpy(&s[c], src + (i * channels + c) * 4, 4);
      } else {
        int16_t v;
        memcpy(&v, src + (i * channels + c) * 2, 2);
        s[c] = float(v) / 32768.0f;
      }
    }
    if (channels == 1) s[1] = s[0];
    p.frames[i * 2] = s[0];
    p.frames[i * 2 + 1] = s[1];
  }
  pending.push_back(std::move(p));
}

Server::Device* Server::destination(const Queue& q) {
  return q.uid.empty() ? device(defaultOutput_) : deviceByUID(q.uid);
}

// A device runs while someone plays into it or takes its input; simulated hardware runs while
// it is plugged. Clients are told to the device as they come and go.
void Server::updateIO() {
  for (auto& [id, d] : devices_) {
    std::set<uint32_t> users;
    if (d->plugged) {
      for (auto& [pid, p] : procs_) {
        if (p.started && p.device == id) users.insert(p.owner);
      }
      for (auto& [qid, q] : queues_) {
        if (q->started && destination(*q) == d.get()) users.insert(q->owner);
      }
    }
    uint32_t first = users.empty() ? 0 : *users.begin();
    for (uint32_t c : users) {
      if (d->clients.insert(c).second) {
        auto it = conns_.find(c);
        d->io->addClient(c, it != conns_.end() ? it->second->pid : 0);
      }
    }
    bool wanted = d->plugged && (d->hardware || !users.empty());
    if (wanted && !d->ioRunning) {
      d->lastStart = d->io->startIO(first);
      if (d->lastStart == kAudioHardwareNoError) {
        d->ioRunning = true;
        d->ioClient = first;
        d->ioCycles = 0;
      }
    } else if (!wanted && d->ioRunning) {
      d->io->stopIO(d->ioClient);
      d->ioRunning = false;
    }
    for (auto it = d->clients.begin(); it != d->clients.end();) {
      if (!users.count(*it)) {
        d->io->removeClient(*it);
        it = d->clients.erase(it);
      } else {
        ++it;
      }
    }
  }
}

OSStatus Server::startUser(bool& started, const std::function<Device*()>& device,
                           OSStatus fallback) {
  if (started) return kAudioHardwareNoError;
  started = true;
  updateIO();
  Device* d = device();
  if (!d || d->ioRunning) return kAudioHardwareNoError;
  started = false;
  updateIO();
  return d->lastStart ? d->lastStart : fallback;
}

bool Server::active() const {
  for (auto& [id, p] : procs_) {
    if (p.started) return true;
  }
  for (auto& [id, q] : queues_) {
    if (q->started) return true;
  }
  for (auto& [id, c] : conns_) {
    if (!c->recordings.empty()) return true;
  }
  return false;
}

// Plays one cycle of every started queue that the clock runs into its device's mix; a played-out
// buffer goes back to its owner. A queue whose device does not run keeps the host's time. True
// when a queue asked to stop once drained has now stopped.
bool Server::playQueues(size_t clock) {
  bool stopped = false;
  for (auto& [qid, qp] : queues_) {
    Queue& q = *qp;
    Device* d = destination(q);
    if (!q.started || (d && d->ioRunning ? d->clock : 0) != clock) continue;
    auto connIt = conns_.find(q.owner);
    std::fill(scratch_.begin(), scratch_.end(), 0.0f);
    size_t done = 0;
    while (done < kCycleFrames && !q.pending.empty()) {
      Queue::Pending& p = q.pending.front();
      size_t frames = p.frames.size() / kBusChannels;
      size_t n = std::min(kCycleFrames - done, frames - p.position);
      std::copy_n(p.frames.begin() + p.position * kBusChannels, n * kBusChannels,
                  scratch_.begin() + done * kBusChannels);
      done += n;
      p.position += n;
      if (p.position == frames) {
        if (connIt != conns_.end()) {
          send(*connIt->second, encode({{"ev", ev::kDone}, {"q", q.id}, {"buf", p.buffer}}));
        }
        q.pending.pop_front();
      }
    }
    if (q.stopping && q.pending.empty()) {
      q.started = q.stopping = false;
      stopped = true;
    }
    if (!d || !d->ioRunning) continue;
    for (size_t i = 0; i < scratch_.size(); ++i) d->mix[i] += scratch_[i] * q.volume;
  }
  return stopped;
}

int64_t Server::nextCycleStart(int64_t now) {
  bool isActive = active();
  int64_t next = -1;
  for (Clock& c : clocks_) {
    if (isActive && !c.running) {
      c.running = true;
      c.t0 = now;
      c.k = 1;
    } else if (!isActive) {
      c.running = false;
    }
    if (c.running && (next < 0 || c.nextStart() < next)) next = c.nextStart();
  }
  return next;
}

void Server::runDueCycles(int64_t now) {
  bool ran = false;
  holdSends_ = true;
  for (size_t i = 0; i < clocks_.size(); ++i) {
    Clock& c = clocks_[i];
    if (!c.running || now < c.nextStart()) continue;
    runCycle(i);
    ran = true;
    ++c.k;
    // After a long stall (a stopped process) start the clock afresh instead of running a burst
    // of cycles to catch up.
    if (now - c.nextStart() > c.offset(kStallCycles)) {
      c.t0 = now;
      c.k = 1;
    }
  }
  holdSends_ = false;
  if (ran) {
    for (auto& [id, c] : conns_) flush(*c);
  }
}

void Server::runCycle(size_t clock) {
  for (auto& [id, d] : devices_) {
    if (d->clock == clock) std::fill(d->mix.begin(), d->mix.end(), 0.0f);
  }
  if (playQueues(clock)) updateIO();

  const double ticksPerFrame = AudioGetHostClockFrequency() / kRate;
  const int64_t due = clocks_[clock].nextStart();
  for (auto& [id, d] : devices_) {
    if (d->clock != clock || !d->plugged || !d->ioRunning) continue;
    // Sample times count from 0 at the start of IO, anchored where the device put it.
    driverhost::CycleTime time;
    time.frames = kCycleFrames;
    time.sampleTime = double(++d->ioCycles) * kCycleFrames;
    time.hostTime = d->io->ioAnchor() + UInt64(time.sampleTime * ticksPerFrame);
    d->io->cycle(d->ioClient, time, d->mix.data(), d->input.data());
    uint32_t channels = std::min(d->io->inputChannels(), kMaxChannels);
    size_t inputBytes = size_t(channels) * kCycleFrames * sizeof(float);
    for (auto& [pid, p] : procs_) {
      if (!p.started || p.device != id) continue;
      auto it = conns_.find(p.owner);
      if (it == conns_.end()) continue;
      json head = {{"ev", ev::kIO}, {"proc", p.id}, {"ch", channels}};
      send(*it->second, encode(head, d->input.data(), inputBytes));
    }
    for (auto& [cid, c] : conns_) {
      for (auto& [rid, dev] : c->recordings) {
        if (dev == id) {
          send(*c, encode({{"ev", ev::kRecord}, {"rec", rid}, {"t", due}}, d->mix.data(),
                          d->mix.size() * sizeof(float)));
        }
      }
    }
  }
}

}  // namespace audiohost
