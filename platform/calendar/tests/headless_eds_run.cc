// Runs a command beside a private headless Evolution Data Server, for benchmarks and by hand:
//   headless_eds_run [--import VDIR] -- COMMAND [ARGS...]
// --import copies every calendar folder of a vdir (title from its "displayname", items from its
// .ics files) into a new EDS calendar first. The command sees the EDS session in its environment;
// the exit status is the command's, or 2 when EDS could not be set up.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "headless_eds.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using testing_support::slurp;

bool import(calendar::testing::HeadlessEds& eds, const fs::path& vdir) {
  std::error_code error;
  for (const fs::directory_entry& folder : fs::directory_iterator(vdir, error)) {
    if (!folder.is_directory()) continue;
    std::string title = slurp(folder.path() / "displayname");
    while (!title.empty() && (title.back() == '\n' || title.back() == '\r')) title.pop_back();
    std::vector<std::string> items;
    for (const fs::directory_entry& item : fs::directory_iterator(folder.path()))
      if (item.path().extension() == ".ics") items.push_back(slurp(item.path()));
    std::string uid = eds.addCalendar(title.empty() ? folder.path().filename().string() : title);
    if (uid.empty() || !eds.addEvents(uid, items)) return false;
  }
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  const char* vdir = nullptr;
  if (i + 1 < argc && std::strcmp(argv[i], "--import") == 0) {
    vdir = argv[i + 1];
    i += 2;
  }
  if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc) {
    std::fprintf(stderr, "usage: headless_eds_run [--import VDIR] -- COMMAND [ARGS...]\n");
    return 2;
  }
  calendar::testing::HeadlessEds eds;
  if (!eds.ok() || (vdir && !import(eds, vdir))) {
    std::fprintf(stderr, "headless_eds_run: EDS could not be set up\n%s", eds.log().c_str());
    return 2;
  }
  // The command runs as long as it needs; it shares our standard streams.
  testing_support::ChildOptions shared;
  shared.input = testing_support::Stream::inherit;
  testing_support::ChildProcess command(std::vector<std::string>(argv + i + 1, argv + argc),
                                        shared);
  return command.started() ? command.wait(std::chrono::hours(24)).status() : 127;
}
