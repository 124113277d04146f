// lumisk: reads "identifier mode path" lines on standard input and answers each with one JSON
// line of recognised text blocks. Takes no arguments; ends with status 0 when input ends.
#include <malloc.h>

#include <cstdio>

#include "lumisk.h"

int main() {
  // Every request allocates and frees the same large buffers (image copies, engine scratch).
  // Kept in the heap rather than handed back to the system after each request, they are reused
  // without a page fault per page; the peak stays that of the largest request.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // Each reply must reach the host as soon as it is complete, even through a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return lumisk::serve(vision::systemVision(), stdin, stdout);
}
