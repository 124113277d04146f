/*
 * Starts a program with fork and exec, wires its three standard streams, and collects its end. The
 * constructor does whatever allocates (finding the program, opening streams, building the argument
 * and environment arrays) before the fork, so the child only has to rearrange descriptors and
 * exec. If preparation fails, pid_ stays -1 and started() is false. Line reads and restOfOutput
 * share a buffer of bytes read but not yet handed out. wait() records the end in end_, which later
 * calls to wait(), signal() and the destructor consult before touching the process again.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

extern char** environ;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Entries are keyed by name, so a later change replaces an earlier one: "A=1", "A=2", then a bare
// "A" leaves no A at all.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> byName;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    byName[entry.substr(0, entry.find('='))] = entry;
  }
  for (const std::string& entry : changes) {
    if (entry.find('=') == std::string::npos)
      byName.erase(entry);
    else
      byName[entry.substr(0, entry.find('='))] = entry;
  }
  std::vector<std::string> out;
  for (auto& [name, entry] : byName) out.push_back(entry);
  return out;
}

// The result points into the given strings, which must outlive it and stay unmodified; the closing
// null is how execve finds the end of the array.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The program a name stands for, found in PATH here because the child may only make
// async-signal-safe calls before exec.
std::string programPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  // The bound is <= so that an empty last folder counts, meaning the current directory. With
  // "/bin:" the second round has start 5, equal to the size, and tries "./name"; start then
  // becomes 6 and the loop ends.
  for (size_t start = 0; start <= folders.size();) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Resetting the caller's variable makes a second close harmless, rather than closing a descriptor
// that has since been given the same number.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The descriptor the child gets for one stream (closed in the parent once it runs) and, for a
// pipe, our end. False when it cannot be made.
bool openStream(Stream how, bool forReading, const std::string& file, bool append, int& child,
                int& ours) {
  // A child descriptor left at -1 tells the constructor to leave that stream as inherited.
  child = ours = -1;
  switch (how) {
    case Stream::inherit:
      return true;
    case Stream::null:
      child = ::open("/dev/null", (forReading ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      return child >= 0;
    case Stream::file:
      child = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
                     0644);
      return child >= 0;
    case Stream::pipe: {
      int fds[2];
      // Close-on-exec matters for our ends: a program holding the write end of its own input pipe
      // would never see end of input.
      if (::pipe2(fds, O_CLOEXEC) != 0) return false;
      child = forReading ? fds[0] : fds[1];
      ours = forReading ? fds[1] : fds[0];
      return true;
    }
  }
  return false;
}

}  // namespace

int ProcessEnd::status() const {
  // Tested first because a program killed at the deadline also has signal 9, which would otherwise
  // give 137.
  if (timedOut) return -1;
  return signal ? 128 + signal : exitCode;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) return;
  // A program that ends without reading all its input must fail our write, not end this process.
  ::signal(SIGPIPE, SIG_IGN);
  std::string program = programPath(argv[0]);
  if (program.empty()) return;
  int childIn = -1, childOut = -1, childErr = -1;
  // One file for both outputs is opened once, so that neither overwrites the other.
  bool shared = options.output == Stream::file && options.errors == Stream::file &&
                options.outputFile == options.errorsFile;
  // The chain stops at the first failure; then there is no fork, and the code at the end closes
  // whatever was opened.
  bool ok = openStream(options.input, true, "", false, childIn, in_) &&
            openStream(options.output, false, options.outputFile, options.appendToFiles, childOut,
                       out_) &&
            (shared ? (childErr = ::fcntl(childOut, F_DUPFD_CLOEXEC, 0)) >= 0
                    : openStream(options.errors, false, options.errorsFile, options.appendToFiles,
                                 childErr, err_));
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environmentWith(options.environment);
  std::vector<char*> argp = pointers(args), envp = pointers(env);
  pid_t parent = ::getpid();
  if (ok) pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec: this process may have other threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask and ignored signals survive exec, so both are reset here for the new
    // program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int given[3] = {childIn, childOut, childErr};
    for (int fd = 0; fd < 3; ++fd) {
      if (given[fd] >= 0 && ::dup2(given[fd], fd) < 0) ::_exit(127);
    }
    ::execve(program.c_str(), argp.data(), envp.data());
    ::_exit(127);
  }
  // While this process held a write end of an output pipe, reading that pipe would never reach end
  // of stream.
  for (int* fd : {&childIn, &childOut, &childErr}) closeFd(*fd);
  if (pid_ < 0) {
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
  }
}

ChildProcess::~ChildProcess() {
  // A zero deadline still reaps a program that has already ended, and kills one that has not.
  if (started() && !end_) wait(std::chrono::milliseconds(0));
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

bool ChildProcess::write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = in_ >= 0 ? ::write(in_, text.data(), text.size()) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may accept only part of the text; the next round sends the remainder.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::closeInput() { closeFd(in_); }
void ChildProcess::closeOutput() { closeFd(out_); }
void ChildProcess::closeErrors() { closeFd(err_); }

std::optional<std::string> ChildProcess::outputLine(std::chrono::milliseconds deadline) {
  return line(out_, outPending_, deadline);
}

std::optional<std::string> ChildProcess::errorsLine(std::chrono::milliseconds deadline) {
  return line(err_, errPending_, deadline);
}

// Reading "a\nbc" returns "a" and keeps "bc" in pending for the next call. Buffered lines are
// looked for before the deadline, so one is returned even with a zero deadline.
std::optional<std::string> ChildProcess::line(int fd, std::string& pending,
                                              std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  for (;;) {
    size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string text = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return text;
    }
    // Recomputed each round, so interruptions and partial lines don't extend the wait; less than a
    // millisecond left rounds down to zero and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (fd < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) pending.append(buffer, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return std::nullopt;
  }
}

// Begins with the bytes outputLine read past its last newline, including an unfinished last line
// it could not return.
std::string ChildProcess::restOfOutput() {
  std::string text = std::move(outPending_);
  outPending_.clear();
  char buffer[65536];
  for (ssize_t n; out_ >= 0 && (n = ::read(out_, buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      text.append(buffer, static_cast<size_t>(n));
    else if (errno != EINTR)
      break;
  }
  return text;
}

void ChildProcess::signal(int sig) {
  // Once the process is reaped its pid may be reused, so signalling it could hit an unrelated
  // process.
  if (started() && !end_) ::kill(pid_, sig);
}

ProcessEnd ChildProcess::wait(std::chrono::milliseconds deadline) {
  // A program that never started yields the default ProcessEnd, whose status() is -1.
  if (end_ || !started()) return end_.value_or(ProcessEnd{});
  ProcessEnd end;
  auto until = Clock::now() + deadline;
  int status = 0;
  pid_t got;
  // Checks at least once, whatever the deadline, then every 5 ms.
  while ((got = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (got == 0) {
    end.timedOut = true;
    ::kill(pid_, SIGKILL);
  }
  while (got == 0 || (got < 0 && errno == EINTR)) got = ::waitpid(pid_, &status, 0);
  // If waitpid failed, status holds nothing useful, and the defaults of -1 and 0 remain.
  if (got == pid_ && WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
  if (got == pid_ && WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  end_ = end;
  return end;
}

}  // namespace testing_support
