// Test support: a program kept running while a test talks to it (writes to its standard input,
// reads its output line by line, signals it, waits for its end with a deadline). The one place
// the tests start processes; runProcess is built on it.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// How a program ended.
struct ProcessEnd {
  bool timedOut = false;  // killed at the deadline
  int exitCode = -1;      // the status it exited with; -1 when killed by a signal
  int signal = 0;         // the signal that ended it, or 0
  // As a shell reports it: the exit code, 128 + the signal, or -1 when it was killed at the
  // deadline or never ran.
  int status() const;
};

// Where one of the child's standard streams goes.
enum class Stream {
  inherit,  // ours
  null,     // /dev/null
  pipe,     // a pipe whose other end this object holds
  file,     // the file named in ChildOptions (created, or appended to)
};

struct ChildOptions {
  // Changes to our environment: NAME=value sets NAME, a bare NAME removes it.
  std::vector<std::string> environment;
  Stream input = Stream::null;
  Stream output = Stream::inherit;
  Stream errors = Stream::inherit;
  std::string outputFile, errorsFile;  // for Stream::file; the same path may serve both
  bool appendToFiles = false;          // else a file is emptied first
};

// Runs argv[0] (a path, or a name looked up in PATH). The child ends with the thread that made
// it, so a test that crashes leaves no program behind; it starts with no signal blocked.
// One thread talks to the object, except that the output and the errors may each be read on a
// thread of their own.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~ChildProcess();  // kills it if it still runs, and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Our ends of the pipes asked for, or -1 (none asked, or closed).
  int inputFd() const { return in_; }
  int outputFd() const { return out_; }
  int errorsFd() const { return err_; }

  // All of text to its standard input; false when the pipe is closed or the program left.
  bool write(std::string_view text);
  // End of input for the program.
  void closeInput();
  // The next whole line of its output (or errors), without the newline; none when no line
  // comes before the deadline or the stream ends first.
  std::optional<std::string> outputLine(std::chrono::milliseconds deadline);
  std::optional<std::string> errorsLine(std::chrono::milliseconds deadline);
  // What is left of its output up to the end of the stream, which this waits for.
  std::string restOfOutput();
  // Stops reading a pipe: a program that writes more then gets EPIPE.
  void closeOutput();
  void closeErrors();

  // Sends sig unless it has ended already.
  void signal(int sig);
  // Waits for its end up to the deadline, then kills it. Again after the end: the same answer.
  ProcessEnd wait(std::chrono::milliseconds deadline);

 private:
  std::optional<std::string> line(int fd, std::string& pending, std::chrono::milliseconds deadline);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outPending_, errPending_;
  std::optional<ProcessEnd> end_;
};

}  // namespace testing_support
