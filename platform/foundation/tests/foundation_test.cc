/*
 * Tests the JSON line writer, the read-to-end helper and the stop signals over real pipes and a
 * real signalfd. The last test leaves its thread's signal mask and the ignored SIGPIPE in place
 * when it ends.
 */
#include <errno.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/json_line.h"
#include "foundation/read_all.h"
#include "foundation/stop_signals.h"

TEST(JsonLine, CompactWithLineFeedAndRepairedUtf8) {
  nlohmann::json j = {{"a",
                       "x\xff"
                       "y"},
                      {"b", {1, true}}};
  EXPECT_EQ(foundation::jsonLine(j), "{\"a\":\"x\xEF\xBF\xBDy\",\"b\":[1,true]}\n");
}

TEST(ReadAll, ReadsPipeToEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // More than a Linux pipe holds by default (65536 bytes), so the write has to run beside the
  // read; on one thread it would block for good.
  std::string sent(200000, 'q');
  std::thread writer([&] {
    ASSERT_EQ(write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    // The reader sees the end once the write end is closed.
    close(fds[1]);
  });
  std::string got;
  EXPECT_TRUE(foundation::readAll(fds[0], got));
  writer.join();
  close(fds[0]);
  EXPECT_EQ(got, sent);
  std::string bad;
  EXPECT_FALSE(foundation::readAll(-1, bad));
}

// A stop signal sent from any thread, the ones started later included, waits on the descriptor
// instead of ending the program; a pipe whose reader is gone fails the write instead.
TEST(StopSignals, ArriveOnTheDescriptorAndABrokenPipeIsAnError) {
  const int fd = foundation::blockStopSignals({SIGHUP, SIGUSR1});
  ASSERT_GE(fd, 0);
  signalfd_siginfo info{};
  EXPECT_EQ(read(fd, &info, sizeof info), -1) << "nothing arrived yet, and the read never waits";
  EXPECT_EQ(errno, EAGAIN);

  // The new thread inherits the blocked mask, and joining it means the signal is pending before
  // the read, which does not wait.
  std::thread([] { kill(getpid(), SIGUSR1); }).join();
  ASSERT_EQ(read(fd, &info, sizeof info), ssize_t(sizeof info));
  EXPECT_EQ(info.ssi_signo, unsigned(SIGUSR1));

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
  close(fd);
}
