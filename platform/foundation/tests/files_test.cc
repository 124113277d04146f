/*
 * Checks the file helpers against real files, a fifo, a symbolic link, a device and the state of
 * descriptors. The three tests that need files each work in a TempFolder of their own, and the two
 * read tables compare status and text together, so a refused read that still hands back bytes
 * fails too.
 */
#include "foundation/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

using namespace foundation;

namespace {

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(FileDescriptor, ClosesOnceAndMoves) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FileDescriptor writer(fds[1]);
  {
    FileDescriptor reader(fds[0]);
    FileDescriptor moved = std::move(reader);
    EXPECT_FALSE(reader);
    EXPECT_EQ(moved.get(), fds[0]);
  }
  // F_GETFD fails on a closed number, and nothing is opened in between that could take the same
  // number again.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // closed when the moved-to owner went
  EXPECT_EQ(writer.close(), 0);
  EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
  EXPECT_EQ(writer.close(), 0);  // nothing left to close
}

TEST(ReadRegularFile, ReadsWithinTheLimitAndRefusesTheRest) {
  testing_support::TempFolder dir("files_test");
  // Each unnamed stream is destroyed at the end of its statement, which flushes and closes the
  // file before it is read.
  std::ofstream(dir / "small") << "hello";
  std::ofstream(dir / "empty");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The limit is inclusive: the five bytes of hello pass at 5 and are refused at 4, with no
  // partial text.
  struct Case {
    std::string name;
    size_t limit;
    ReadStatus status;
    std::string text;
  } cases[] = {
      {"small", 5, ReadStatus::ok, "hello"},
      {"small", 4, ReadStatus::tooLarge, ""},
      {"empty", 0, ReadStatus::ok, ""},
      {"fifo", 100, ReadStatus::notRegular, ""},  // would block a plain read
      {"", 100, ReadStatus::notRegular, ""},      // the folder itself
      {"missing", 100, ReadStatus::cannotOpen, ""},
  };
  for (const Case& c : cases) {
    FileContents got = readRegularFile(dir / c.name, c.limit);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
  }
  // This device gives bytes without end, so it has to be refused by its type, not by reaching the
  // limit.
  EXPECT_EQ(readRegularFile("/dev/zero", 100).status, ReadStatus::notRegular);
  std::string big(300000, 'x');
  std::ofstream(dir / "big") << big;
  int dirFd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(readRegularFile(dirFd, "big", big.size()).text, big);
  close(dirFd);
}

TEST(ReadListedRegularFile, ReadsAsTheGeneralReadDoesAndFollowsNoLink) {
  testing_support::TempFolder dir("files_test");
  std::string fits(65535, 'f'), exact(65536, 'e'), big(300000, 'b');
  std::ofstream(dir / "small") << "hello";
  std::ofstream(dir / "fits") << fits;
  std::ofstream(dir / "exact") << exact;  // as large as one read: read on
  std::ofstream(dir / "big") << big;
  // The target holds five bytes, well within the limit of 100, so cannotOpen in the link row comes
  // from the link itself.
  ASSERT_EQ(symlink((dir / "small").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    const char* name;
    size_t limit;
    ReadStatus status;
    std::string text;
  } cases[] = {
      {"small", 5, ReadStatus::ok, "hello"},     {"small", 4, ReadStatus::tooLarge, ""},
      {"fits", 65535, ReadStatus::ok, fits},     {"fits", 65534, ReadStatus::tooLarge, ""},
      {"exact", 65536, ReadStatus::ok, exact},   {"exact", 65535, ReadStatus::tooLarge, ""},
      {"big", 300000, ReadStatus::ok, big},      {"big", 299999, ReadStatus::tooLarge, ""},
      {"link", 100, ReadStatus::cannotOpen, ""}, {"missing", 100, ReadStatus::cannotOpen, ""},
  };
  int dirFd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Both strings are reused from row to row: a refusal after a success has to clear text, as when
  // small at 4 follows hello at 5.
  std::string buffer, text = "left from before";
  for (const Case& c : cases) {
    EXPECT_EQ(readListedRegularFile(dirFd, c.name, c.limit, buffer, text), c.status)
        << c.name << " " << c.limit;
    EXPECT_EQ(text, c.text) << c.name << " " << c.limit;
  }
  close(dirFd);
}

TEST(WriteFileAtomically, ReplacesWholeAndLeavesNothingElse) {
  testing_support::TempFolder dir("files_test");
  std::string path = dir / "state.txt";
  ASSERT_TRUE(writeFileAtomically(path, "first", 0600));
  ASSERT_TRUE(writeFileAtomically(path, "second", 0600));
  EXPECT_EQ(contentsOf(path), "second");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left beside it

  // Cleared first, so that an ENOENT left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_FALSE(writeFileAtomically(dir / "no-such-folder/state.txt", "x"));
  EXPECT_EQ(errno, ENOENT);  // folders are never made
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
}

TEST(HomeFolder, HomeFirstThenThePasswordDatabase) {
  const char* saved = std::getenv("HOME");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  std::string kept = saved ? saved : "";
  setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(homeFolder(), "/somewhere/else");
  setenv("HOME", "", 1);
  // An empty HOME counts as none. The fallback depends on the account running the test, so just
  // its shape, an absolute path, is checked.
  EXPECT_FALSE(homeFolder().empty());
  EXPECT_EQ(homeFolder()[0], '/');
  if (saved)
    setenv("HOME", kept.c_str(), 1);
  else
    unsetenv("HOME");
}

TEST(NewUuid, UpperCaseVersionFourAndDistinct) {
  std::string a = newUuid(), b = newUuid();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  // Groups of 8 and 4 digits with their hyphens take indexes 0 to 13, so index 14 is the version
  // digit.
  EXPECT_EQ(a[14], '4');
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
}

TEST(TrimmedAscii, AsciiSpaceAtBothEnds) {
  EXPECT_EQ(trimmedAscii(" \t\r\n\v\fa b\n"), "a b");
  EXPECT_EQ(trimmedAscii(" \n "), "");
  EXPECT_EQ(trimmedAscii("\xC2\xA0x"), "\xC2\xA0x");  // no-break space is not ASCII space
}
