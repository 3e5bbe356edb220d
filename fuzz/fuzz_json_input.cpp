// The one reader of outside JSON, and a profile read from what it reads
// (see RunJsonInput).
#include <cstdio>
#include <cstdlib>

#include "harness/json_input_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzzing::RunJsonInput(data, size, [](const std::string &problem) {
    std::fprintf(stderr, "broken rule: %s\n", problem.c_str());
    std::abort();
  });
  return 0;
}
