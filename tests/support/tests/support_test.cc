/*
 * Runs real shell commands and makes real folders to check the process and folder helpers from
 * outside. The one-shot runner is tried on input, separate outputs, deadline and failed start; the
 * longer-lived child on conversation, signals and output files. The folder test nests one folder
 * in another and checks that both are gone after their scope.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"

using namespace testing_support;

TEST(RunProcess, FeedsInputAndKeepsBothOutputsApart) {
  ProcessOptions options;
  options.environment = {"GREETING=hello", "HOME"};
  options.input = std::string(300000, 'x');  // more than a pipe holds
  // wc prints its count only once its input ends, so the answer also shows that the input was
  // closed. ${HOME-unset} yields "unset" only when HOME is absent, not when it is merely empty.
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

TEST(ChildProcess, TalksLineByLineWhileItRuns) {
  ChildOptions options;
  options.input = options.output = Stream::pipe;
  ChildProcess child({"sh", "-c", "while read -r l; do echo \"got $l\"; done"}, options);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.outputLine(std::chrono::milliseconds(50)), std::nullopt);  // nothing asked yet
  ASSERT_TRUE(child.write("one\ntwo\n"));
  EXPECT_EQ(child.outputLine(std::chrono::seconds(10)), "got one");
  EXPECT_EQ(child.outputLine(std::chrono::seconds(10)), "got two");
  // End of input ends the read loop, so the shell leaves by itself with status 0, well before the
  // deadline.
  child.closeInput();
  EXPECT_EQ(child.wait(std::chrono::seconds(10)).status(), 0);
  EXPECT_EQ(child.outputLine(std::chrono::seconds(1)), std::nullopt);  // the stream ended
}

TEST(ChildProcess, SignalsKillsAtTheDeadlineAndWritesToFiles) {
  TempFolder folder("support_test");
  ChildOptions options;
  options.environment = {"GREETING=hello"};
  options.output = options.errors = Stream::file;
  // Both streams share one file, so the text expected below holds only if neither overwrites the
  // other.
  options.outputFile = options.errorsFile = folder / "log";
  {
    // exec puts sleep in the shell's own process, so the kill hits the sleeper and leaves no
    // orphan behind.
    ChildProcess child({"sh", "-c", "echo \"$GREETING\"; echo oops >&2; exec sleep 30"}, options);
    ASSERT_TRUE(child.started());
    ProcessEnd end = child.wait(std::chrono::milliseconds(300));
    EXPECT_TRUE(end.timedOut);
    EXPECT_EQ(end.signal, SIGKILL);
    EXPECT_EQ(end.status(), -1);
  }
  std::ifstream log(folder / "log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(text, "hello\noops\n");

  ChildProcess sleeper({"sleep", "30"});
  sleeper.signal(SIGTERM);
  // A signal sent by the test counts as 128 plus its number, 143 for SIGTERM, while the deadline
  // kill above gave -1.
  EXPECT_EQ(sleeper.wait(std::chrono::seconds(10)).status(), 128 + SIGTERM);
  EXPECT_FALSE(ChildProcess({"no-such-program-here"}).started());
}

TEST(TempFolder, InTmpdirAndGoneWithAllItHolds) {
  const char* given = std::getenv("TMPDIR");
  // Copied, because the setenv below may invalidate the string getenv returned.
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
