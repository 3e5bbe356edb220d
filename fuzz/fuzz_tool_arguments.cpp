// quillon-cli's and quillon-sim's option parsing (see RunToolArguments).
#include <cstdio>
#include <cstdlib>

#include "harness/tool_arguments_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzzing::RunToolArguments(data, size, [](const std::string &problem) {
    std::fprintf(stderr, "broken rule: %s\n", problem.c_str());
    // Aborting makes the fuzzer count the input as a crash, so the message has to reach stderr
    // before this.
    std::abort();
  });
  return 0;
}
