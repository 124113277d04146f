// Per-request time and reading quality of lumisk in both modes, against the tesseract command on
// the same screenshots in the same run. The screenshots are real screen material from Debian
// packages (bench/lumisk/screens/SOURCES), each with its text transcribed by hand beside it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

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
  bool start(const char* path) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char* argv[] = {const_cast<char*>(path), nullptr};
    int rc = posix_spawn(&pid_, path, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) return false;
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    return to_ && from_;
  }
  nlohmann::json ask(const std::string& line) {
    fprintf(to_, "%s\n", line.c_str());
    fflush(to_);
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, from_);
    std::string reply = n > 0 ? std::string(buf, n) : "";
    free(buf);
    return nlohmann::json::parse(reply, nullptr, false);
  }
  // Processor time the service has used so far, user and system, from the kernel's account.
  double cpuMs() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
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
  int stop() {
    fclose(to_);
    fclose(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
    return status;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// Runs the tesseract command as a user would on a screenshot, printing the text on standard
// output; with oneThread its OpenMP threads are limited to one, as lumisk's are, so the figures
// compare engines doing the same work.
bool tesseractCommand(const std::string& image, bool oneThread, std::vector<std::string>& lines,
                      double& cpuMs) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env;
  if (oneThread) env.emplace_back("OMP_THREAD_LIMIT=1");
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("OMP_THREAD_LIMIT=", 0) != 0) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {"tesseract", image.c_str(), "stdout", nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "tesseract", &fa, nullptr, const_cast<char**>(argv), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return false;
  }
  FILE* from = fdopen(out[0], "r");
  lines.clear();
  char* buf = nullptr;
  size_t cap = 0;
  for (ssize_t n; (n = getline(&buf, &cap, from)) >= 0;) {
    std::string l(buf, n);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\f')) l.pop_back();
    if (!l.empty()) lines.push_back(l);
  }
  free(buf);
  fclose(from);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
          (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

}  // namespace

int main() {
  const std::string dir = SCREENS_DIR;
  std::vector<Screen> screens = loadScreens(dir);
  if (screens.empty()) {
    fprintf(stderr, "bench_lumisk: no screens in %s\n", dir.c_str());
    return 1;
  }
  Service service;
  if (!service.start(LUMISK_PATH)) {
    fprintf(stderr, "bench_lumisk: cannot start %s\n", LUMISK_PATH);
    return 1;
  }
  // The service is long-running: its engines start once, before the first timed request.
  service.ask("warm fast " + dir + "/" + screens[0].name + ".png");
  service.ask("warm accurate " + dir + "/" + screens[0].name + ".png");

  // Each request is timed BENCH_LUMISK_ROUNDS times (default 2) and the quickest kept, which is
  // the least disturbed by whatever else the machine is doing.
  const char* roundsWanted = getenv("BENCH_LUMISK_ROUNDS");
  const int rounds = std::max(1, atoi(roundsWanted ? roundsWanted : "2"));
  enum Kind { FAST, ACCURATE, COMMAND, COMMAND_DEFAULT, KINDS };
  const char* names[KINDS] = {"fast", "accurate", "cmd 1 thread", "cmd default"};
  std::map<int, std::vector<double>> ms, cpu;
  Score total[KINDS];
  std::vector<std::string> accurateWorse;  // images where accurate misses more than the command
  bool failed = false;
  printf("%-20s %5s | %-22s | %-22s | %-22s | %s\n", "image", "words", "fast ms cer missed",
         "accurate ms cer missed", "cmd(1 thread) ms cer miss", "cmd(default) ms");
  for (const Screen& screen : screens) {
    std::string image = dir + "/" + screen.name + ".png";
    Score score[KINDS];
    for (int k = 0; k < KINDS; ++k) {
      double best = 0, bestCpu = 0;
      std::vector<std::string> lines;
      for (int round = 0; round < rounds; ++round) {
        auto t = Clock::now();
        double used = 0;
        if (k == COMMAND || k == COMMAND_DEFAULT) {
          failed |= !tesseractCommand(image, k == COMMAND, lines, used);
        } else {
          double before = service.cpuMs();
          lines = blockTexts(service.ask(screen.name + " " + names[k] + " " + image));
          used = service.cpuMs() - before;
        }
        double took = msSince(t);
        best = round == 0 ? took : std::min(best, took);
        bestCpu = round == 0 ? used : std::min(bestCpu, used);
      }
      ms[k].push_back(best);
      cpu[k].push_back(bestCpu);
      score[k].add(screen.items, lines);
      total[k].add(screen.items, lines);
      if (getenv("BENCH_LUMISK_VERBOSE")) {
        printf("-- %s %s\n", screen.name.c_str(), names[k]);
        for (auto& l : lines) printf("   %s\n", l.c_str());
      }
    }
    printf("%-20s %5zu |", screen.name.c_str(), score[FAST].words);
    for (int k : {FAST, ACCURATE, COMMAND}) {
      printf(" %6.0f %5.1f%% %6zu   |", ms[k].back(), 100 * score[k].cer(), score[k].wordsMissed);
    }
    printf(" %6.0f\n", ms[COMMAND_DEFAULT].back());
    if (score[ACCURATE].wordsMissed > score[COMMAND].wordsMissed) {
      accurateWorse.push_back(screen.name);
    }
  }
  int status = service.stop();
  if (failed) {
    fprintf(stderr, "bench_lumisk: the tesseract command failed\n");
    return 1;
  }

  printf(
      "%zu images, %zu words; median ms per request (wall, processor), character error rate, "
      "words missed\n",
      screens.size(), total[FAST].words);
  for (int k = 0; k < KINDS; ++k) {
    printf("  %-14s %7.0f ms %7.0f ms cpu   cer %5.1f%%   missed %4zu\n", names[k], median(ms[k]),
           median(cpu[k]), 100 * total[k].cer(), total[k].wordsMissed);
  }
  printf(
      "speed: fast is %.2fx quicker than the 1-thread command (median wall time; goal >= 3), "
      "%.2fx in processor time\n",
      median(ms[COMMAND]) / median(ms[FAST]), median(cpu[COMMAND]) / median(cpu[FAST]));
  printf(
      "quality: accurate misses %zu words, the command %zu (goal <= half); fast misses %zu "
      "(goal <= the command's)\n",
      total[ACCURATE].wordsMissed, total[COMMAND].wordsMissed, total[FAST].wordsMissed);
  printf("accurate misses more words than the command on %zu images (goal 0)",
         accurateWorse.size());
  for (const std::string& n : accurateWorse) printf(" %s", n.c_str());
  printf("\n");
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
