// What the plughost tests stand on: a private PipeWire session, plughost run as a child, shell
// commands against the session, and waiting on conditions with a deadline.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_folder.h"

namespace plughost::testing {

// A private session in a fresh folder, its environment exported into this process.
class Session {
 public:
  Session();
  ~Session();
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  void stop();

 private:
  testing_support::TempFolder folder_{"plughost-test"};  // goes after the session is stopped
  std::string dir_ = folder_.path();
  bool ok_ = false;
  bool running_ = false;
};

// A child process whose standard error goes to a file.
class Child : public testing_support::ChildProcess {
 public:
  Child(const std::vector<std::string>& argv, const std::string& errPath);
  std::string err() const;

 private:
  std::string errPath_;
};

// Standard output of a shell command (bounded by timeout), trailing newline removed.
std::string sh(const std::string& command);
bool waitUntil(const std::function<bool()>& condition, double seconds);
// Links port from to port to, each named node:port, waiting for them to appear.
bool link(const std::string& from, const std::string& to);
// Links a probe's outputs into sink's playback ports and source's capture ports into the
// probe's inputs, for the sides asked for.
bool linkProbe(const std::string& probe, const std::string& sink, const std::string& source);

}  // namespace plughost::testing
