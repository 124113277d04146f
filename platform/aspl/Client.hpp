// One client process of a device, as the audio server registered it.
#pragma once

#include <sys/types.h>

#include <string>

#include "plugin/AudioServerPlugIn.h"

namespace aspl {

struct Client {
  UInt32 ClientID = 0;
  pid_t ProcessID = 0;
  bool IsNativeEndian = true;
  std::string BundleID;
};

}  // namespace aspl
