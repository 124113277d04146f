#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace testing_support {

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  ChildOptions how;
  how.environment = options.environment;
  how.input = how.output = how.errors = Stream::pipe;
  ChildProcess child(argv, how);
  if (!child.started()) return result;
  result.started = true;

  // Feeding stdin and draining both outputs together, so a program that writes much before it
  // reads (or the other way round) cannot block on a full pipe.
  ::fcntl(child.inputFd(), F_SETFL, O_NONBLOCK);
  size_t fed = 0;
  if (options.input.empty()) child.closeInput();
  auto deadline = std::chrono::steady_clock::now() + options.deadline;
  char buffer[65536];
  while (child.outputFd() >= 0 || child.errorsFd() >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[3] = {{child.outputFd(), POLLIN, 0},
                     {child.errorsFd(), POLLIN, 0},
                     {child.inputFd(), POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0)
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        i == 0 ? child.closeOutput() : child.closeErrors();
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(fds[2].fd, options.input.data() + fed, options.input.size() - fed);
      if (n > 0) fed += static_cast<size_t>(n);
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || fed == options.input.size())
        child.closeInput();
    }
  }
  child.closeInput();
  // Both outputs ended (or the deadline passed): what is left of the time is the program's to end.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  static_cast<ProcessEnd&>(result) = child.wait(std::max(left, std::chrono::milliseconds(0)));
  return result;
}

}  // namespace testing_support
