// plughost's cost and delay while it loops audio, against pw-loopback looping the same audio in
// the same run, on a private PipeWire session. A probe plays a known signal into each sink and
// listens to its source; each looper's CPU time (all its threads, from the scheduler's account)
// is taken over the same number of seconds (BENCH_SECONDS, default 30).
//
// Figures: plughost's CPU as a ratio to pw-loopback's (goal at most 1.0); the delay from sink to
// source in graph quanta (goal at most 1); frames that did not come back bit-exact.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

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
  Looper(const std::string& name, const std::string& sink, const std::string& source, pid_t pid)
      : name(name),
        sink(sink),
        source(source),
        pid(pid),
        player(name + "-play", Signal::kRamp, false),
        listener(name + "-listen", Signal::kNone, true, Signal::kRamp) {}

  bool start() {
    std::string error;
    if (!player.start(error) || !listener.start(error) || !linkProbe(name + "-play", sink, "") ||
        !linkProbe(name + "-listen", "", source)) {
      fprintf(stderr, "bench_plughost: cannot loop through %s: %s\n", sink.c_str(), error.c_str());
      return false;
    }
    return true;
  }
  // Heard once, the loop is closed, whatever its delay.
  bool closed() const { return listener.stats().delay >= 0; }

  std::string name, sink, source;
  pid_t pid;
  Probe player, listener;
  double cpu = 0;  // seconds of CPU over the measured seconds
  ProbeStats stats;
};

void report(const Looper& l, double seconds) {
  printf(
      "%-12s %.0f s looped, CPU %.3f%% of a core, delay %lld frames (quantum %u), "
      "%llu frames bit-exact, %llu not\n",
      (l.name + ":").c_str(), seconds, 100.0 * l.cpu / seconds, (long long)l.stats.delay,
      l.stats.quantum, (unsigned long long)l.stats.matched, (unsigned long long)l.stats.wrong);
}

}  // namespace

int main() {
  const char* env = getenv("BENCH_SECONDS");
  double seconds = env ? atof(env) : 30.0;
  if (seconds <= 0) seconds = 30.0;
  Session session;
  if (!session.ok()) {
    fprintf(stderr, "bench_plughost: the private PipeWire session did not start\n");
    return 1;
  }
  const std::string uid = "co.quorvane.audio.device";
  // Both loop at once on one graph clock, so both see the same machine over the same seconds.
  Child host({PLUGHOST, "--driver", QUORVANE_AUDIO_BUNDLE}, session.dir() + "/plughost.err");
  // The reference runs under the real-time client configuration plughost asks for, so both data
  // threads are scheduled alike and neither is charged for a scheduling class the other lacks.
  Child loopback({"/usr/bin/env", "PIPEWIRE_CONFIG_NAME=client-rt.conf", "/usr/bin/pw-loopback",
                  "--capture-props=media.class=Audio/Sink node.name=bench.loopback",
                  "--playback-props=media.class=Audio/Source node.name=bench.loopback.source"},
                 session.dir() + "/pw-loopback.err");
  Looper ours("plughost", uid, uid + ".source", host.pid());
  Looper reference("pw-loopback", "bench.loopback", "bench.loopback.source", loopback.pid());
  if (!ours.start() || !reference.start()) return 1;
  if (!waitUntil([&] { return ours.closed() && reference.closed(); }, 20)) {
    fprintf(stderr, "bench_plughost: nothing came back from a looper\n");
    return 1;
  }
  double before[2] = {cpuSeconds(ours.pid), cpuSeconds(reference.pid)};
  ProbeStats start = ours.listener.stats();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  ours.cpu = cpuSeconds(ours.pid) - before[0];
  reference.cpu = cpuSeconds(reference.pid) - before[1];
  ours.stats = ours.listener.stats();
  ours.stats.matched -= start.matched;
  ours.stats.wrong -= start.wrong;
  reference.stats = reference.listener.stats();
  reference.stats.matched = reference.stats.wrong = 0;  // its delay is not one quantum
  report(ours, seconds);
  report(reference, seconds);

  double ratio = reference.cpu > 0 ? ours.cpu / reference.cpu : 0;
  double quanta = ours.stats.quantum ? double(ours.stats.delay) / ours.stats.quantum : -1;
  printf("CPU ratio plughost / pw-loopback: %.2f (goal <= 1.0)\n", ratio);
  printf("delay sink to source: %.2f quanta (goal <= 1)\n", quanta);
  host.signal(SIGTERM);
  loopback.signal(SIGTERM);
  return 0;
}
