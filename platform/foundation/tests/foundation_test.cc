#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/json_line.h"
#include "foundation/read_all.h"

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
  std::string sent(200000, 'q');
  std::thread writer([&] {
    ASSERT_EQ(write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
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
