// Test support: a private folder for one test, in TMPDIR (else /tmp), removed with all it holds;
// and reading back whole what a test or its program wrote there.
#pragma once
#include <string>

namespace testing_support {

class TempFolder {
 public:
  // prefix names the folder, so a leftover tells which test made it. Aborts the test binary when
  // no folder can be made: nothing after that could run meaningfully.
  explicit TempFolder(const std::string& prefix = "quorvane-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole of the file at path, bytes as they are; empty when it cannot be read (a test then
// fails on what it expected to find there).
std::string slurp(const std::string& path);

}  // namespace testing_support
