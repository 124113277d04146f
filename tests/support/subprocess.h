// Test support: running a program to its end with a deadline, its output captured.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace testing_support {

struct ProcessResult : ProcessEnd {
  bool started = false;  // false when the program could not be run at all
  std::string out;       // everything it wrote to standard output
  std::string err;       // and to standard error
};

struct ProcessOptions {
  std::chrono::milliseconds deadline{std::chrono::seconds(30)};
  // Changes to our environment: NAME=value sets NAME, a bare NAME removes it.
  std::vector<std::string> environment;
  std::string input;  // written to its standard input, which is then closed
};

// Runs argv[0] (a path, or a name looked up in PATH) with argv, waits for it to end or for the
// deadline (then kills it), and returns what it wrote and how it ended.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace testing_support
