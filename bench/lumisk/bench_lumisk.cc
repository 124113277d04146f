// Per-request time and reading quality of lumisk in both modes, against the tesseract command on
// the same screen-like images in the same run.
//   bench_lumisk              run the benchmark
//   bench_lumisk --images DIR write the image set into DIR and stop
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "screens.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int ROUNDS = 3;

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
// output. Its OpenMP threads are limited to one, as lumisk's are, so the figures compare engines
// doing the same work.
bool tesseractCommand(const std::string& image, std::vector<std::string>& lines) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env = {"OMP_THREAD_LIMIT=1"};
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
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> blockTexts(const nlohmann::json& reply) {
  std::vector<std::string> texts;
  if (reply.is_object() && reply.contains("blocks")) {
    for (const auto& b : reply["blocks"]) texts.push_back(b.value("t", ""));
  }
  return texts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--images") {
    return lumiskbench::renderScreens(argv[2]).empty() ? 1 : 0;
  }
  char tmpl[] = "/tmp/bench_lumisk.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::vector<lumiskbench::Screen> screens = lumiskbench::renderScreens(dir);
  if (screens.empty()) return 1;

  Service service;
  if (!service.start(LUMISK_PATH)) {
    fprintf(stderr, "bench_lumisk: cannot start %s\n", LUMISK_PATH);
    return 1;
  }
  // The service is long-running: its engines start once, before the first timed request.
  service.ask("warm fast " + dir + "/" + screens[0].name + ".png");
  service.ask("warm accurate " + dir + "/" + screens[0].name + ".png");

  const char* kinds[] = {"fast", "accurate", "tesseract"};
  std::map<std::string, double> totalMs;
  std::map<std::string, Score> scores;
  int requests = 0;
  bool failed = false;
  for (const auto& screen : screens) {
    std::string image = dir + "/" + screen.name + ".png";
    for (int round = 0; round < ROUNDS; ++round) {
      ++requests;
      for (const char* kind : kinds) {
        std::vector<std::string> lines;
        auto t = Clock::now();
        if (std::string(kind) == "tesseract") {
          failed |= !tesseractCommand(image, lines);
        } else {
          lines = blockTexts(service.ask(screen.name + " " + kind + " " + image));
        }
        totalMs[kind] += msSince(t);
        if (round == 0) scores[kind].add(screen.items, lines);
        if (round == 0 && getenv("BENCH_LUMISK_VERBOSE")) {
          printf("-- %s %s\n", screen.name.c_str(), kind);
          for (auto& l : lines) printf("   %s\n", l.c_str());
        }
      }
    }
  }
  int status = service.stop();
  std::filesystem::remove_all(dir);
  if (failed) {
    fprintf(stderr, "bench_lumisk: the tesseract command failed\n");
    return 1;
  }

  printf("%zu images, %d requests each way; ms per request, character error rate, words missed\n",
         screens.size(), requests);
  for (const char* kind : kinds) {
    printf("  %-16s %8.1f ms   cer %5.1f%%   missed %5.1f%%\n",
           std::string(kind == std::string("tesseract") ? "tesseract cmd" : kind).c_str(),
           totalMs[kind] / requests, 100 * scores[kind].cer(), 100 * scores[kind].missed());
  }
  printf("speed: fast is %.2fx the tesseract command (goal >= 3), %.2fx accurate (goal >= 1.5)\n",
         totalMs["tesseract"] / totalMs["fast"], totalMs["accurate"] / totalMs["fast"]);
  printf("quality: accurate cer %.3f vs tesseract command %.3f (goal lower); "
         "accurate words missed %.1f%% (goal <= 10%%)\n",
         scores["accurate"].cer(), scores["tesseract"].cer(), 100 * scores["accurate"].missed());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
