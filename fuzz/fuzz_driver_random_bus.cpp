// Driver calls over a backplane whose modules answer every read with the next
// byte of the fuzz input: any identification, any firmware level, any count.
#include <cstdio>
#include <cstdlib>

#include "harness/driver_calls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzzing::RunOverRandomBus(data, size, [](const std::string &problem) {
    std::fprintf(stderr, "broken rule: %s\n", problem.c_str());
    std::abort();
  });
  return 0;
}
