/*
 * Computes test samples from the graph's clock position and compares what comes back with the same
 * function evaluated one cycle earlier, so no played audio has to be stored. start() builds the
 * filter and its ports. From then on each graph cycle runs process(), which fills the outputs and,
 * on a capturing probe, hands the inputs to check(). Both leave their results in relaxed atomics,
 * which stats() copies out for other threads.
 */
#include "plughost/probe.h"

#include <errno.h>
#include <string.h>

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>

#include <atomic>

namespace plughost {

float signalAt(Signal s, uint64_t p, int c) {
  switch (s) {
    case Signal::kRamp: {
      // Position 0 gives 1/8192 and 65535 gives 8.0. The +1 keeps the ramp off zero, so it can be
      // told from silence. Ramp and steps are both small multiples of a power of two, so their sum
      // is exact in a float and can be compared bit for bit.
      float v = float(p % 65536 + 1) / 8192.0f;
      return c == 0 ? v : -v;
    }
    case Signal::kSteps: {
      float v = float(p % 1024 + 1) / 1024.0f;
      return c == 0 ? v : v / 2;
    }
    default:
      return 0.0f;
  }
}

// The signal choices stay fixed after construction, start() fills the PipeWire pointers, and the
// cycle updates the counters.
struct Probe::Impl {
  std::string name;
  Signal play;
  bool capture;
  Signal expectA, expectB;

  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_filter* filter = nullptr;
  spa_hook listener{};
  void* out[2] = {};
  void* in[2] = {};

  bool seenMatch = false;  // filter thread only
  uint64_t next = 0;       // filter thread only: where the next cycle should begin
  std::atomic<uint64_t> cycles{0}, matched{0}, wrong{0}, skipped{0}, unplayed{0};
  std::atomic<uint32_t> quantum{0};
  std::atomic<int64_t> delay{-1}, firstWrongAt{-1};
  std::atomic<float> heard{0}, expected{0};

  static void process(void* data, spa_io_position* position) {
    auto* self = static_cast<Impl*>(data);
    if (!position) return;
    uint32_t n = uint32_t(position->clock.duration);
    uint64_t p = position->clock.position;
    // Positions the graph's clock jumped over were never played by anyone, so what the loop
    // gives back for them a cycle later is not owed.
    uint64_t gapFrom = p;
    // The first cycle has no predecessor, so next is not compared then. A jump counts once,
    // however many cycles it spans. With next at 5120 and p at 6144, gapFrom becomes 5120; a clock
    // that went backwards leaves gapFrom at p, an empty gap.
    if (self->cycles.fetch_add(1, std::memory_order_relaxed) > 0 && p != self->next) {
      self->skipped.fetch_add(1, std::memory_order_relaxed);
      if (p > self->next) gapFrom = self->next;
    }
    self->next = p + n;
    self->quantum.store(n, std::memory_order_relaxed);
    for (int c = 0; c < 2 && self->play != Signal::kNone; ++c) {
      auto* o = static_cast<float*>(pw_filter_get_dsp_buffer(self->out[c], n));
      // A port without a buffer this cycle is passed over, and the other channel is still filled.
      if (!o) continue;
      for (uint32_t i = 0; i < n; ++i) o[i] = signalAt(self->play, p + i, c);
    }
    if (self->capture) self->check(n, p, gapFrom);
  }

  // Positions from gapFrom up to p were skipped by the graph.
  void check(uint32_t n, uint64_t p, uint64_t gapFrom) {
    auto* l = static_cast<const float*>(pw_filter_get_dsp_buffer(in[0], n));
    auto* r = static_cast<const float*>(pw_filter_get_dsp_buffer(in[1], n));
    // Frames are judged as stereo pairs, so a cycle lacking either buffer counts none.
    if (!l || !r) return;
    uint64_t good = 0, bad = 0, notPlayed = 0;
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t q = p + i;
      uint64_t played = q - n;  // the loop gives back one cycle later
      // With n 1024, p 6144 and gapFrom 5120, this cycle would carry 5120 to 6143, so all 1024
      // frames count as unplayed.
      if (played >= gapFrom && played < p) {
        ++notPlayed;
        continue;
      }
      float el = signalAt(expectA, played, 0) + signalAt(expectB, played, 0);
      float er = signalAt(expectA, played, 1) + signalAt(expectB, played, 1);
      if (memcmp(&el, &l[i], 4) == 0 && memcmp(&er, &r[i], 4) == 0) {
        seenMatch = true;
        ++good;
      } else if (seenMatch) {
        // wrong is only updated after the loop, so bad is added to recognise the very first
        // mismatch. If only the right channel differs, heard and expected can be equal.
        if (wrong.load(std::memory_order_relaxed) + bad == 0) {
          heard.store(l[i], std::memory_order_relaxed);
          expected.store(el, std::memory_order_relaxed);
          firstWrongAt.store(int64_t(q), std::memory_order_relaxed);
        }
        ++bad;
      }
      // Taken once, from the first audible left frame; a sum of two signals could not be turned
      // back into a position. At q 70000 a sample of 3441/8192 was played at ramp position 3440,
      // and 66560 mod 65536 gives a delay of 1024. Longer delays are known only modulo 65536.
      if (delay.load(std::memory_order_relaxed) < 0 && expectA == Signal::kRamp &&
          expectB == Signal::kNone && l[i] > 0.0f) {
        auto heard = int64_t(l[i] * 8192.0f) - 1;
        delay.store(int64_t((q - uint64_t(heard)) % 65536), std::memory_order_relaxed);
      }
    }
    matched.fetch_add(good, std::memory_order_relaxed);
    wrong.fetch_add(bad, std::memory_order_relaxed);
    if (notPlayed) unplayed.fetch_add(notPlayed, std::memory_order_relaxed);
  }

  void* addPort(pw_direction direction, const char* portName) {
    pw_properties* props = pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio",
                                             PW_KEY_PORT_NAME, portName, nullptr);
    return pw_filter_add_port(filter, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0, props, nullptr,
                              0);
  }
};

Probe::Probe(std::string name, Signal play, bool capture, Signal expectA, Signal expectB)
    : impl_(std::make_unique<Impl>()) {
  pw_init(nullptr, nullptr);
  impl_->name = std::move(name);
  impl_->play = play;
  impl_->capture = capture;
  impl_->expectA = expectA;
  impl_->expectB = expectB;
}

// The loop thread stops first, so nothing it runs can touch the objects being destroyed. The
// filter goes before its core, the core before its context, and the loop they use last. The null
// checks cover a start() that failed halfway or was never called.
Probe::~Probe() {
  if (impl_->loop) pw_thread_loop_stop(impl_->loop);
  if (impl_->filter) pw_filter_destroy(impl_->filter);
  if (impl_->core) pw_core_disconnect(impl_->core);
  if (impl_->context) pw_context_destroy(impl_->context);
  if (impl_->loop) pw_thread_loop_destroy(impl_->loop);
  pw_deinit();
}

// A failed start leaves what it has made for the destructor to release. Success does not mean that
// a cycle has run or that the ports are linked.
bool Probe::start(std::string& error) {
  Impl& m = *impl_;
  m.loop = pw_thread_loop_new(m.name.c_str(), nullptr);
  if (!m.loop) {
    error = "cannot make a PipeWire thread";
    return false;
  }
  m.context = pw_context_new(pw_thread_loop_get_loop(m.loop),
                             pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  m.core = m.context ? pw_context_connect(m.context, nullptr, 0) : nullptr;
  if (!m.core) {
    error = std::string("cannot connect to the PipeWire server: ") + strerror(errno);
    return false;
  }
  // A fixed quantum, so the loop's delay stays one known length for the whole run.
  m.filter = pw_filter_new(m.core, m.name.c_str(),
                           pw_properties_new(PW_KEY_NODE_NAME, m.name.c_str(), PW_KEY_MEDIA_TYPE,
                                             "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex",
                                             PW_KEY_NODE_LATENCY, "1024/48000", nullptr));
  // Static because the filter keeps a pointer to the table; the probe itself travels as the
  // listener's data.
  static const pw_filter_events events = [] {
    pw_filter_events e{};
    e.version = PW_VERSION_FILTER_EVENTS;
    e.process = &Impl::process;
    return e;
  }();
  pw_filter_add_listener(m.filter, &m.listener, &events, &m);
  if (m.play != Signal::kNone) {
    m.out[0] = m.addPort(PW_DIRECTION_OUTPUT, "out_FL");
    m.out[1] = m.addPort(PW_DIRECTION_OUTPUT, "out_FR");
  }
  if (m.capture) {
    m.in[0] = m.addPort(PW_DIRECTION_INPUT, "in_FL");
    m.in[1] = m.addPort(PW_DIRECTION_INPUT, "in_FR");
  }
  // The flag has process() called straight from the realtime data thread, so it must not block or
  // take locks.
  if (pw_filter_connect(m.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
    error = "cannot connect the probe's filter";
    return false;
  }
  // Started last, so the setup above needs no thread loop lock.
  if (pw_thread_loop_start(m.loop) < 0) {
    error = "cannot start the probe's thread";
    return false;
  }
  return true;
}

// Each value is loaded separately, so a copy taken during a cycle can mix counts from before and
// after it.
ProbeStats Probe::stats() const {
  ProbeStats s;
  s.cycles = impl_->cycles.load(std::memory_order_relaxed);
  s.quantum = impl_->quantum.load(std::memory_order_relaxed);
  s.matched = impl_->matched.load(std::memory_order_relaxed);
  s.wrong = impl_->wrong.load(std::memory_order_relaxed);
  s.delay = impl_->delay.load(std::memory_order_relaxed);
  s.skipped = impl_->skipped.load(std::memory_order_relaxed);
  s.unplayed = impl_->unplayed.load(std::memory_order_relaxed);
  s.firstWrongAt = impl_->firstWrongAt.load(std::memory_order_relaxed);
  s.heard = impl_->heard.load(std::memory_order_relaxed);
  s.expected = impl_->expected.load(std::memory_order_relaxed);
  return s;
}

}  // namespace plughost
