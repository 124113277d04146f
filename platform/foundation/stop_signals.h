// How a long-running program here stops on a signal without a handler: the signals are blocked
// and read from a descriptor that its event loop polls, so a stop is handled on the loop's own
// thread, between two pieces of work, never inside one.
#pragma once

#include <initializer_list>

namespace foundation {

// Blocks signals in the calling thread, and so in every thread started after it: call it before
// any thread starts. Also ignores SIGPIPE, so a peer that goes away is an error on the write, not
// the end of the program. Returns a non-blocking, close-on-exec signalfd that becomes readable
// when one of them arrives; -1 when it cannot be made, and then the program cannot be stopped by
// them and should not start.
int blockStopSignals(std::initializer_list<int> signals);

}  // namespace foundation
