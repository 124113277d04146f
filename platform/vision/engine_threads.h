// How the engine's parallel regions run. The build picks the file that fits the engine it links:
// engine_threads-openmp.cc for one built with OpenMP (the distribution's), engine_threads-none.cc
// for one without (the build of scripts/engine).
#pragma once

namespace vision {

// Makes every parallel region of the engine run on the thread that reads; the pages are shared
// among engines instead (shared_reading.h). Called once, before the first engine starts.
void readOnCallingThread();

}  // namespace vision
