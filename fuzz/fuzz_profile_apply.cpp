// A profile read as quillon-cli apply reads it and applied to the emulated modules of both
// generations (see RunProfileApply).
#include <cstdio>
#include <cstdlib>

#include "harness/profile_apply_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzzing::RunProfileApply(data, size, [](const std::string &problem) {
    std::fprintf(stderr, "broken rule: %s\n", problem.c_str());
    std::abort();
  });
  return 0;
}
