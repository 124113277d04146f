// The engine has no parallel regions: each reads on the calling thread already.
#include "vision/engine_threads.h"

namespace vision {

void readOnCallingThread() {}

}  // namespace vision
