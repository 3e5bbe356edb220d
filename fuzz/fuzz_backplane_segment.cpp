// The shared backplane's segment validation and use on damaged segments
// (see RunOverSegment).
#include <cstdio>
#include <cstdlib>

#include "harness/segment_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzzing::RunOverSegment(data, size, [](const std::string &problem) {
    std::fprintf(stderr, "broken rule: %s\n", problem.c_str());
    std::abort();
  });
  return 0;
}
