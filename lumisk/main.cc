// lumisk: reads "identifier mode path" lines on standard input and answers each with one JSON
// line of recognised text blocks. Takes no arguments; ends with status 0 when input ends.
#include <cstdio>

#include "lumisk.h"

int main() {
  // Each reply must reach the host as soon as it is complete, even through a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return lumisk::serve(vision::systemVision(), stdin, stdout);
}
