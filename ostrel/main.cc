#include <unistd.h>
#include <cstdio>

#include "tap.h"

int main(int argc, char** argv) {
  // Each audio chunk must reach the pipe the moment it is written.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::vector<std::string> args(argv, argv + argc);
  static std::unique_ptr<ostrel::AudioHardware> hardware = ostrel::systemAudioHardware();
  ostrel::hw = hardware.get();
  if (auto status = ostrel::start(ostrel::scanArguments(args))) {
    _exit(*status);
  }
  dispatch::dispatchMain();
}
