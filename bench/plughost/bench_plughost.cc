// plughost's cost and delay while it loops audio, against pw-loopback looping the same audio in
// the same run, on a private PipeWire session. A probe plays a known signal into each sink and
// listens to its source. Each looper's CPU time (all its threads, from the scheduler's account)
// is taken over the same number of seconds (BENCH_SECONDS, default 30), in eight turns alone on
// the graph, taken alternately with the other looper's.
//
// Figures: plughost's CPU as a ratio to pw-loopback's (goal at most 1.0); the delay from sink to
// source in graph quanta (goal at most 1); frames that did not come back bit-exact.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plughost/probe.h"
#include "session.h"

using namespace plughost;
using namespace plughost::testing;

namespace {

// CPU time of every thread of pid, in seconds, from /proc/PID/task/*/schedstat (nanoseconds).
double cpuSeconds(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return 0;
  double total = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e9;
  }
  closedir(dir);
  return total;
}

// One looper with a player probe feeding its sink and a listener probe on its source: apart,
// because one node both feeding a looper and fed by it would close a cycle in the graph, which a
// looper that hands its sink to its source within one cycle (pw-loopback) can't run.
struct Looper {
  Looper(std::string name, std::string sink, std::string source, std::vector<std::string> argv)
      : name(std::move(name)),
        sink(std::move(sink)),
        source(std::move(source)),
        argv(std::move(argv)) {}
  std::string name, sink, source;
  std::vector<std::string> argv;
  std::vector<double> turns;  // its CPU in each turn, as a share of a core
  double seconds = 0;         // looped in all
  ProbeStats stats;           // the listener's figures over every turn
};

// One turn: the looper alone on the graph for seconds. Alone, because two loopers on one graph
// are not charged alike: whichever runs first in the cycle pays more for the same work (two
// pw-loopbacks side by side differ by a factor of two).
bool measure(Looper& l, const std::string& dir, double seconds) {
  Child looper(l.argv, dir + "/" + l.name + ".err");
  Probe player(l.name + "-play", Signal::kRamp, false);
  Probe listener(l.name + "-listen", Signal::kNone, true, Signal::kRamp);
  std::string error;
  if (!player.start(error) || !listener.start(error) || !linkProbe(l.name + "-play", l.sink, "") ||
      !linkProbe(l.name + "-listen", "", l.source)) {
    fprintf(stderr, "bench_plughost: cannot loop through %s: %s\n", l.name.c_str(), error.c_str());
    return false;
  }
  // Heard once, the loop is closed, whatever its delay; a second more lets the session manager
  // finish with the new nodes before the clock starts.
  if (!waitUntil([&] { return listener.stats().delay >= 0; }, 20)) {
    fprintf(stderr, "bench_plughost: nothing came back from %s\n", l.name.c_str());
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double before = cpuSeconds(looper.pid());
  ProbeStats start = listener.stats();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  l.turns.push_back((cpuSeconds(looper.pid()) - before) / seconds);
  l.seconds += seconds;
  ProbeStats end = listener.stats();
  l.stats.quantum = end.quantum;
  l.stats.delay = end.delay;
  l.stats.matched += end.matched - start.matched;
  l.stats.wrong += end.wrong - start.wrong;
  looper.signal(SIGTERM);
  return true;
}

// The middle of the turns: one turn disturbed by the machine does not decide the figure.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void report(const Looper& l) {
  printf("%-12s %.0f s looped, CPU %.3f%% of a core (median; turns", (l.name + ":").c_str(),
         l.seconds, 100 * median(l.turns));
  for (double t : l.turns) printf(" %.3f", 100 * t);
  printf("), delay %lld frames (quantum %u), %llu frames bit-exact, %llu not\n",
         (long long)l.stats.delay, l.stats.quantum, (unsigned long long)l.stats.matched,
         (unsigned long long)l.stats.wrong);
}

// Keeps this process and all it starts (the session, the loopers, the probes) on one CPU. On a
// virtual machine a wake-up that crosses CPUs costs many times one that does not, and which
// threads the scheduler puts apart changes from turn to turn: the same looper measured twice
// then differs by a factor of four. On one CPU both loopers pay the same for their wake-ups and
// what is left to compare is their own work. BENCH_PIN=0 leaves the scheduler free.
void pinToOneCpu() {
  const char* pin = getenv("BENCH_PIN");
  if (pin && strcmp(pin, "0") == 0) return;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) printf("pinned to CPU %d\n", cpu);
    return;
  }
}

}  // namespace

int main() {
  const char* env = getenv("BENCH_SECONDS");
  double seconds = env ? atof(env) : 30.0;
  if (seconds <= 0) seconds = 30.0;
  pinToOneCpu();
  Session session;
  if (!session.ok()) {
    fprintf(stderr, "bench_plughost: the private PipeWire session did not start\n");
    return 1;
  }
  const std::string uid = "co.quorvane.audio.device";
  Looper ours{"plughost", uid, uid + ".source", {PLUGHOST, "--driver", QUORVANE_AUDIO_BUNDLE}};
  // The reference runs under the real-time client configuration plughost asks for, so both data
  // threads are scheduled alike and neither is charged for a scheduling class the other lacks.
  Looper reference{"pw-loopback",
                   "bench.loopback",
                   "bench.loopback.source",
                   {"/usr/bin/env", "PIPEWIRE_CONFIG_NAME=client-rt.conf", "/usr/bin/pw-loopback",
                    "--capture-props=media.class=Audio/Sink node.name=bench.loopback",
                    "--playback-props=media.class=Audio/Source node.name=bench.loopback.source"}};
  // Taking turns ABBA, four times over, so that a machine whose load drifts during the run
  // favours neither; eight turns each, so that a few disturbed ones do not move the median.
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    for (Looper* l : {&ours, &reference, &reference, &ours}) {
      if (!measure(*l, session.dir(), seconds / (2 * kRounds))) return 1;
    }
  }
  report(ours);
  reference.stats.matched = reference.stats.wrong = 0;  // its delay is not one quantum
  report(reference);

  double theirs = median(reference.turns);
  double ratio = theirs > 0 ? median(ours.turns) / theirs : 0;
  double quanta = ours.stats.quantum ? double(ours.stats.delay) / ours.stats.quantum : -1;
  printf("CPU ratio plughost / pw-loopback: %.2f (goal <= 1.0)\n", ratio);
  printf("delay sink to source: %.2f quanta (goal <= 1)\n", quanta);
  return 0;
}
