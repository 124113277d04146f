// An engine built with OpenMP, as the distribution's Tesseract is, parallelises its line
// recogniser. With another process or two on a small machine, the spinning worker threads make
// each page several times slower than one thread.
#include "vision/engine_threads.h"

// From GCC's OpenMP runtime, which the engine is built against (see CMakeLists.txt); declared here
// so that no compiler's own omp.h is needed.
extern "C" void omp_set_max_active_levels(int max_levels);

// Run on the calling thread, a region still makes the runtime build a team of one and wake it
// through a system call at the end, some fourteen thousand times a page, which costs a fifth of a
// fast reading. These entry points, which the engine's compiled regions call and the executable's
// own definitions take the place of, run a region's body directly instead: the same work in the
// same order, with the runtime's answers outside a team (thread 0 of 1). Sections are handed out
// one after another from a count kept per thread and saved around nested regions.
extern "C" {
namespace {
thread_local unsigned sectionsLeft = 0, nextSection = 0;
}
void GOMP_parallel(void (*body)(void*), void* data, unsigned, unsigned) { body(data); }
void GOMP_parallel_sections(void (*body)(void*), void* data, unsigned, unsigned count, unsigned) {
  unsigned savedLeft = sectionsLeft, savedNext = nextSection;
  sectionsLeft = count;
  nextSection = 1;
  body(data);
  sectionsLeft = savedLeft;
  nextSection = savedNext;
}
unsigned GOMP_sections_next() {
  if (sectionsLeft == 0) return 0;
  --sectionsLeft;
  return nextSection++;
}
void GOMP_sections_end_nowait() {}
}

namespace vision {

// The thread limit cannot be set once the runtime is loaded, but the nesting depth can, and a
// depth of 0 runs every parallel region on the calling thread. The entry points above do the same
// more cheaply; the depth stays as the guard should a linker not let them stand in for the
// runtime's.
void readOnCallingThread() { omp_set_max_active_levels(0); }

}  // namespace vision
