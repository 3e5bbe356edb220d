// Driver calls over the emulated modules, with the modules moved and swapped
// between calls (see RunOverEmulatedModules).
#include <cstdio>
#include <cstdlib>

#include "harness/driver_calls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzzing::RunOverEmulatedModules(data, size, [](const std::string &problem) {
    std::fprintf(stderr, "broken rule: %s\n", problem.c_str());
    std::abort();
  });
  return 0;
}
