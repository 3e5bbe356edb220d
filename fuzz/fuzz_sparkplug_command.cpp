// The Sparkplug B node's NCMD, DCMD and STATE handling on the emulated modules (see
// RunSparkplugCommand).
#include <cstdio>
#include <cstdlib>

#include "harness/sparkplug_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzzing::RunSparkplugCommand(data, size, [](const std::string &problem) {
    std::fprintf(stderr, "broken rule: %s\n", problem.c_str());
    std::abort();
  });
  return 0;
}
