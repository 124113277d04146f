// A test and benchmark client of the PipeWire graph: a DSP filter node that plays a known signal
// on its output ports and checks what arrives on its input ports, frame by frame, against what
// was played one loop earlier. The signals are functions of the graph's sample position, so what
// any number of probes play into one sink sums to a value known at every position, and the frame
// a probe hears tells at which position it was played.
//
// The probe runs its own PipeWire thread; stats() may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace plughost {

enum class Signal {
  kNone,
  kRamp,   // left (p mod 65536 + 1) / 8192, right its negative: beyond full scale on purpose
  kSteps,  // left (p mod 1024 + 1) / 1024, right half of it
};

// The sample a signal has at graph position p on channel c (0 left, 1 right).
float signalAt(Signal s, uint64_t p, int c);

struct ProbeStats {
  uint64_t cycles = 0;   // graph cycles the probe ran
  uint32_t quantum = 0;  // frames in the last cycle
  uint64_t matched = 0;  // frames that equal the expected sum, bit for bit
  uint64_t wrong = 0;    // frames after the first match that did not (and not unplayed below)
  int64_t delay = -1;    // for a ramp heard alone: position heard minus position played
  // Cycles whose position did not follow on from the probe's last one: the graph ran a cycle
  // without this probe (an xrun), so whatever it played then was never mixed.
  uint64_t skipped = 0;
  // Frames neither matched nor wrong: they would carry positions the graph skipped, which no
  // player played.
  uint64_t unplayed = 0;
  // The first frame that did not match once the loop had: its position, what the left channel
  // carried and what it should have.
  int64_t firstWrongAt = -1;
  float heard = 0, expected = 0;
};

class Probe {
 public:
  // name: the node's name; its ports are out_FL/out_FR and in_FL/in_FR. play: what to play.
  // expect: the sum of these signals is what the input must carry once the loop runs (kNone
  // entries are left out); capture=false makes no input ports.
  Probe(std::string name, Signal play, bool capture, Signal expectA = Signal::kNone,
        Signal expectB = Signal::kNone);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Connects to the server named by the environment; false with a message on failure.
  [[nodiscard]] bool start(std::string& error);
  ProbeStats stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plughost
