/*
 * Gives tests a private audio session to work in. A Session runs an outside script through sh and
 * copies the exports it prints into this process's environment, so it has to exist before link or
 * linkProbe go looking for its ports. Those two poll through waitUntil and report a missed
 * deadline as false.
 */
#include "session.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/subprocess.h"

namespace plughost::testing {

// Hands back standard output alone; the exit code is dropped, so callers have to judge by the
// text.
std::string sh(const std::string& command) {
  testing_support::ProcessOptions options;
  options.deadline = std::chrono::seconds(10);
  std::string out = testing_support::runProcess({"sh", "-c", command}, options).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Tests the condition before the clock, so it runs at least once even with zero seconds, and a
// slow condition can overrun the deadline.
bool waitUntil(const std::function<bool()>& condition, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool link(const std::string& from, const std::string& to) {
  // A try that failed late may still have made the link, and a second one then fails as a
  // duplicate: the listing decides.
  return waitUntil(
      [&] {
        testing_support::ProcessOptions options;
        options.deadline = std::chrono::seconds(5);
        // The newline sh stripped is put back so that a link on the last line still matches, while
        // the closing newline keeps in_1 from matching in_10.
        return testing_support::runProcess({"pw-link", from, to}, options).exitCode == 0 ||
               (sh("pw-link -l") + "\n").find(from + "\n  |-> " + to + "\n") != std::string::npos;
      },
      15);
}

// An empty name skips that side. The first failure returns at once and leaves earlier links in
// place.
bool linkProbe(const std::string& probe, const std::string& sink, const std::string& source) {
  for (std::string c : {"FL", "FR"}) {
    if (!sink.empty() && !link(probe + ":out_" + c, sink + ":playback_" + c)) return false;
    if (!source.empty() && !link(source + ":capture_" + c, probe + ":in_" + c)) return false;
  }
  return true;
}

Session::Session() {
  running_ = true;
  // The script prints shell lines: export NAME='value' and one unset line.
  // Owned by this process: a test program that aborts (a sanitizer's report, a crash) leaves no
  // daemons behind.
  std::string env = sh("PIPEWIRE_SESSION_OWNER=" + std::to_string(getpid()) + " " +
                       PIPEWIRE_SESSION + " start " + dir_);
  std::istringstream lines(env);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("export ", 0) != 0) continue;
    auto eq = line.find('=');
    std::string name = line.substr(7, eq - 7);
    // For export A='b' the line has 12 characters and eq is 8: the value starts at 10 and is 12 -
    // 8 - 3 = 1 long, which drops both quotes.
    std::string value = line.substr(eq + 2, line.size() - eq - 3);
    setenv(name.c_str(), value.c_str(), 1);
    // One export is enough; a script that prints none leaves ok_ false.
    ok_ = true;
  }
  unsetenv("PIPEWIRE_REMOTE");
}

Session::~Session() { stop(); }

// Clearing running_ first lets a test stop early without the destructor running the script again.
void Session::stop() {
  if (!running_) return;
  running_ = false;
  sh(std::string(PIPEWIRE_SESSION) + " stop " + dir_);
}

namespace {

testing_support::ChildOptions errorsTo(const std::string& path) {
  testing_support::ChildOptions options;
  options.errors = testing_support::Stream::file;
  options.errorsFile = path;
  return options;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& errPath)
    : ChildProcess(argv, errorsTo(errPath)), errPath_(errPath) {}

// Opens the file anew on each call, so it returns what has been written so far, or nothing if the
// file cannot be read.
std::string Child::err() const {
  std::ifstream in(errPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace plughost::testing
