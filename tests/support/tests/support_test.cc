#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_folder.h"

using namespace testing_support;

TEST(RunProcess, FeedsInputAndKeepsBothOutputsApart) {
  ProcessOptions options;
  options.environment = {"GREETING=hello", "HOME"};
  options.input = std::string(300000, 'x');  // more than a pipe holds
  ProcessResult r =
      runProcess({"sh", "-c", "wc -c; echo \"$GREETING ${HOME-unset}\" >&2; exit 3"}, options);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "300000\n");
  EXPECT_EQ(r.err, "hello unset\n");
}

TEST(RunProcess, KillsAtTheDeadlineAndReportsWhatCannotRun) {
  ProcessOptions options;
  options.deadline = std::chrono::milliseconds(200);
  ProcessResult r = runProcess({"sleep", "30"}, options);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(runProcess({"/nonexistent/program"}).started);
}

TEST(TempFolder, InTmpdirAndGoneWithAllItHolds) {
  const char* given = std::getenv("TMPDIR");
  const std::string kept = given ? given : "";
  std::string outer, inner;
  {
    TempFolder a("support_test");
    outer = a.path();
    setenv("TMPDIR", outer.c_str(), 1);
    TempFolder b("inner");
    inner = b.path();
    given ? setenv("TMPDIR", kept.c_str(), 1) : unsetenv("TMPDIR");
    EXPECT_EQ(inner.rfind(outer + "/inner.", 0), 0u);
    std::filesystem::create_directories(b / "locked/deeper");
    std::ofstream(b / "locked/deeper/file") << "x";
    chmod((b / "locked").c_str(), 0);  // a test may leave a folder it cannot enter
  }
  EXPECT_FALSE(std::filesystem::exists(inner));
  EXPECT_FALSE(std::filesystem::exists(outer));
}
