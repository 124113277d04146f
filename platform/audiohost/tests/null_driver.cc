// A driver bundle whose factory builds nothing, to check that the host refuses it and carries on.
// The factory has the plug-in factory's exact type: the host calls it through that type.
#include "plugin/CoreFoundation.h"

extern "C" __attribute__((visibility("default"))) void* NullDriverEntryPoint(CFAllocatorRef,
                                                                             CFUUIDRef) {
  return nullptr;
}
