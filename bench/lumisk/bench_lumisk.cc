// Per-request time and reading quality of lumisk in both modes, against the tesseract command on
// the same screenshots in the same run. The screenshots are real screen material from Debian
// packages (bench/lumisk/screens/SOURCES), each with its text transcribed by hand beside it.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Edit distance from the item to the closest stretch of the line.
size_t substringDistance(const std::string& item, const std::string& line) {
  std::vector<size_t> prev(line.size() + 1, 0), cur(line.size() + 1);
  for (size_t i = 1; i <= item.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= line.size(); ++j) {
      size_t sub = prev[j - 1] + (item[i - 1] == line[j - 1] ? 0 : 1);
      cur[j] = std::min({sub, prev[j] + 1, cur[j - 1] + 1});
    }
    std::swap(prev, cur);
  }
  return *std::min_element(prev.begin(), prev.end());
}

struct Score {
  size_t chars = 0, charErrors = 0, words = 0, wordsMissed = 0;
  void add(const std::vector<std::string>& items, const std::vector<std::string>& lines) {
    std::set<std::string> tokens;
    for (const std::string& l : lines) {
      std::istringstream in(l);
      for (std::string t; in >> t;) tokens.insert(t);
    }
    for (const std::string& item : items) {
      size_t best = item.size();
      for (const std::string& l : lines) best = std::min(best, substringDistance(item, l));
      chars += item.size();
      charErrors += best;
      std::istringstream in(item);
      for (std::string w; in >> w;) {
        ++words;
        if (!tokens.count(w)) ++wordsMissed;
      }
    }
  }
  double cer() const { return chars ? double(charErrors) / chars : 0; }
  double missed() const { return words ? double(wordsMissed) / words : 0; }
};

// A running lumisk with pipes on its standard streams.
class Service {
 public:
  explicit Service(const char* path) : child_({path}, pipes()) {}
  bool started() const { return child_.started(); }
  nlohmann::json ask(const std::string& line) {
    // Generous: the first request of a mode starts its engine.
    std::optional<std::string> reply;
    if (child_.write(line + "\n")) reply = child_.outputLine(std::chrono::minutes(5));
    return nlohmann::json::parse(reply.value_or(""), nullptr, false);
  }
  // Processor time the service has used so far, user and system, from the kernel's account.
  double cpuMs() const {
    std::ifstream in("/proc/" + std::to_string(child_.pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    size_t end = stat.rfind(')');  // the command name may hold spaces
    if (end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stod(field);
    }
    return ticks * 1000.0 / sysconf(_SC_CLK_TCK);
  }
  // Ends its input and waits for it to end; true when it ended well.
  bool stop() {
    child_.closeInput();
    return child_.wait(std::chrono::minutes(1)).status() == 0;
  }

 private:
  static testing_support::ChildOptions pipes() {
    testing_support::ChildOptions options;
    options.input = options.output = testing_support::Stream::pipe;
    return options;
  }
  testing_support::ChildProcess child_;
};

double childrenCpuMs() {
  struct rusage usage {};
  getrusage(RUSAGE_CHILDREN, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// Runs the tesseract command (the program of that name, or another build of it) as a user would
// on a screenshot, printing the text on standard output; with oneThread its OpenMP threads are
// limited to one, as lumisk's are, so the figures compare engines doing the same work.
bool tesseractCommand(const std::string& program, const std::string& image, bool oneThread,
                      std::vector<std::string>& lines, double& cpuMs) {
  testing_support::ProcessOptions options;
  options.deadline = std::chrono::minutes(5);
  options.environment = {oneThread ? "OMP_THREAD_LIMIT=1" : "OMP_THREAD_LIMIT"};
  // The service is still running, so the account of ended children holds this command alone.
  double before = childrenCpuMs();
  testing_support::ProcessResult r =
      testing_support::runProcess({program, image, "stdout"}, options);
  cpuMs = childrenCpuMs() - before;
  lines.clear();
  std::istringstream out(r.out);
  for (std::string l; std::getline(out, l);) {
    while (!l.empty() && l.back() == '\f') l.pop_back();
    if (!l.empty()) lines.push_back(l);
  }
  return r.status() == 0;
}

std::vector<std::string> blockTexts(const nlohmann::json& reply) {
  std::vector<std::string> texts;
  if (reply.is_object() && reply.contains("blocks")) {
    for (const auto& b : reply["blocks"]) texts.push_back(b.value("t", ""));
  }
  return texts;
}

struct Screen {
  std::string name;
  std::vector<std::string> items;  // every piece of text shown, each on a line of its own
};

// The screens named in SOURCES ("name.png: where it comes from"), with their transcriptions.
std::vector<Screen> loadScreens(const std::string& dir) {
  std::vector<Screen> screens;
  std::ifstream sources(dir + "/SOURCES");
  for (std::string line; std::getline(sources, line);) {
    size_t png = line.find(".png:");
    if (line.empty() || line[0] == '#' || png == std::string::npos) continue;
    Screen s{line.substr(0, png), {}};
    std::ifstream text(dir + "/" + s.name + ".txt");
    for (std::string item; std::getline(text, item);) {
      if (!item.empty()) s.items.push_back(item);
    }
    if (s.items.empty()) return {};
    screens.push_back(std::move(s));
  }
  return screens;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The command also runs from the engine build lumisk reads with, when it has one, so that what
// that build gives and what sharing a page gives are seen apart.
#ifdef ENGINE_COMMAND
constexpr const char* ENGINE_BUILD_COMMAND = ENGINE_COMMAND;
#else
constexpr const char* ENGINE_BUILD_COMMAND = nullptr;
#endif

enum Kind { FAST, ACCURATE, COMMAND, COMMAND_DEFAULT, COMMAND_ENGINE_BUILD, KINDS };
constexpr const char* KIND_NAMES[KINDS] = {"fast", "accurate", "cmd 1 thread", "cmd default",
                                           "cmd lumisk's build"};

bool measured(int kind) { return kind != COMMAND_ENGINE_BUILD || ENGINE_BUILD_COMMAND; }

struct Runs {
  std::vector<double> ms, cpu;
  std::vector<std::string> lines;  // of the first round; every round reads the same
};
using ScreenRuns = std::array<Runs, KINDS>;

// Rounds alternate: each round asks for every image in every kind in turn, so a busy stretch
// of the machine slows all kinds alike rather than one. Each request's figures of each round go
// to runs, one a screen. False when the tesseract command failed.
[[nodiscard]] bool runRounds(Service& service, const std::string& dir,
                             const std::vector<Screen>& screens, int rounds,
                             std::vector<ScreenRuns>& runs) {
  bool failed = false;
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < screens.size(); ++i) {
      std::string image = dir + "/" + screens[i].name + ".png";
      for (int k = 0; k < KINDS; ++k) {
        if (!measured(k)) continue;
        std::vector<std::string> lines;
        auto t = Clock::now();
        double used = 0;
        if (k == COMMAND || k == COMMAND_DEFAULT) {
          failed |= !tesseractCommand("tesseract", image, k == COMMAND, lines, used);
        } else if (k == COMMAND_ENGINE_BUILD) {
          failed |= !tesseractCommand(ENGINE_BUILD_COMMAND, image, true, lines, used);
        } else {
          double before = service.cpuMs();
          lines = blockTexts(service.ask(screens[i].name + " " + KIND_NAMES[k] + " " + image));
          used = service.cpuMs() - before;
        }
        runs[i][k].ms.push_back(msSince(t));
        runs[i][k].cpu.push_back(used);
        if (round == 0) runs[i][k].lines = std::move(lines);
      }
    }
  }
  return !failed;
}

// Each screen's figures by kind, kept for the figures over the set.
struct Totals {
  std::array<std::vector<double>, KINDS> ms, cpu;  // each screen's median
  Score score[KINDS];
  std::vector<std::string> accurateWorse;  // images where accurate misses more than the command
};

// Prints a row of figures for each screen and adds them to totals.
void printScreens(const std::vector<Screen>& screens, const std::vector<ScreenRuns>& runs,
                  Totals& totals) {
  printf("%-20s %5s | %-22s | %-22s | %-22s | %s\n", "image", "words", "fast ms cer missed",
         "accurate ms cer missed", "cmd(1 thread) ms cer miss",
         measured(COMMAND_ENGINE_BUILD) ? "cmd(default) ms | cmd(lumisk's build) ms"
                                        : "cmd(default) ms");
  for (size_t i = 0; i < screens.size(); ++i) {
    const Screen& screen = screens[i];
    Score score[KINDS];
    for (int k = 0; k < KINDS; ++k) {
      if (!measured(k)) continue;
      totals.ms[k].push_back(median(runs[i][k].ms));
      totals.cpu[k].push_back(median(runs[i][k].cpu));
      score[k].add(screen.items, runs[i][k].lines);
      totals.score[k].add(screen.items, runs[i][k].lines);
      if (getenv("BENCH_LUMISK_VERBOSE")) {
        printf("-- %s %s\n", screen.name.c_str(), KIND_NAMES[k]);
        for (auto& l : runs[i][k].lines) printf("   %s\n", l.c_str());
      }
    }
    printf("%-20s %5zu |", screen.name.c_str(), score[FAST].words);
    for (int k : {FAST, ACCURATE, COMMAND}) {
      printf(" %6.0f %5.1f%% %6zu   |", totals.ms[k].back(), 100 * score[k].cer(),
             score[k].wordsMissed);
    }
    printf(" %6.0f", totals.ms[COMMAND_DEFAULT].back());
    if (measured(COMMAND_ENGINE_BUILD)) printf("          | %6.0f", totals.ms[COMMAND_ENGINE_BUILD].back());
    printf("\n");
    if (score[ACCURATE].wordsMissed > score[COMMAND].wordsMissed) {
      totals.accurateWorse.push_back(screen.name);
    }
  }
}

// Prints the figures over the set, as ratios to the one-thread command's, with their goals.
void printSummary(size_t screens, int rounds, const Totals& totals) {
  const Score* total = totals.score;
  auto ms = [&](int k) { return median(totals.ms[k]); };
  auto cpu = [&](int k) { return median(totals.cpu[k]); };
  printf(
      "%zu images, %zu words; median ms per request (wall, processor), character error rate, "
      "words missed\n",
      screens, total[FAST].words);
  for (int k = 0; k < KINDS; ++k) {
    if (!measured(k)) continue;
    printf("  %-18s %7.0f ms %7.0f ms cpu   cer %5.1f%%   missed %4zu\n", KIND_NAMES[k], ms(k),
           cpu(k), 100 * total[k].cer(), total[k].wordsMissed);
  }
  printf("speed over %d alternating rounds, the 1-thread command's median wall time per request\n",
         rounds);
  printf("  over fast's:     %5.2fx (goal >= 3), %5.2fx in processor time\n",
         ms(COMMAND) / ms(FAST), cpu(COMMAND) / cpu(FAST));
  printf("  over accurate's: %5.2fx,             %5.2fx in processor time\n",
         ms(COMMAND) / ms(ACCURATE), cpu(COMMAND) / cpu(ACCURATE));
  if (measured(COMMAND_ENGINE_BUILD)) {
    printf("  the same, the command run from lumisk's engine build: over fast's %5.2fx, over "
           "accurate's %5.2fx\n",
           ms(COMMAND_ENGINE_BUILD) / ms(FAST), ms(COMMAND_ENGINE_BUILD) / ms(ACCURATE));
  }
  printf(
      "quality: accurate misses %zu words, the command %zu (goal <= half); fast misses %zu "
      "(goal <= the command's)\n",
      total[ACCURATE].wordsMissed, total[COMMAND].wordsMissed, total[FAST].wordsMissed);
  printf("accurate misses more words than the command on %zu images (goal 0)",
         totals.accurateWorse.size());
  for (const std::string& n : totals.accurateWorse) printf(" %s", n.c_str());
  printf("\n");
}

}  // namespace

int main() {
  const std::string dir = SCREENS_DIR;
  std::vector<Screen> screens = loadScreens(dir);
  if (screens.empty()) {
    fprintf(stderr, "bench_lumisk: no screens in %s\n", dir.c_str());
    return 1;
  }
  Service service(LUMISK_PATH);
  if (!service.started()) {
    fprintf(stderr, "bench_lumisk: cannot start %s\n", LUMISK_PATH);
    return 1;
  }
  // The service is long-running: its engines start once, before the first timed request.
  service.ask("warm fast " + dir + "/" + screens[0].name + ".png");
  service.ask("warm accurate " + dir + "/" + screens[0].name + ".png");

  // BENCH_LUMISK_ROUNDS rounds (default 3); each request's figure is the median of its rounds,
  // and the set's the median over images.
  const char* roundsWanted = getenv("BENCH_LUMISK_ROUNDS");
  const int rounds = std::max(1, atoi(roundsWanted ? roundsWanted : "3"));
  std::vector<ScreenRuns> runs(screens.size());
  bool commandRan = runRounds(service, dir, screens, rounds, runs);

  Totals totals;
  printScreens(screens, runs, totals);
  bool stopped = service.stop();
  if (!commandRan) {
    fprintf(stderr, "bench_lumisk: the tesseract command failed\n");
    return 1;
  }
  printSummary(screens.size(), rounds, totals);
  return stopped ? 0 : 1;
}
