/* Host time: the clock device time stamps are anchored to. One tick is one nanosecond of the
 * monotonic clock, so every process on the machine reads the same timeline. Reading it goes
 * through the vDSO and makes no system call, which is what lets the IO cycle use it. */
#pragma once

#include <time.h>

#include "plugin/CoreFoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

static inline UInt64 AudioGetCurrentHostTime(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (UInt64)ts.tv_sec * 1000000000u + (UInt64)ts.tv_nsec;
}

static inline Float64 AudioGetHostClockFrequency(void) { return 1e9; }

#ifdef __cplusplus
}
#endif
