// A replay record read and played (see RunReplayRecord).
#include <cstdio>
#include <cstdlib>

#include "harness/replay_record_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzzing::RunReplayRecord(data, size, [](const std::string &problem) {
    std::fprintf(stderr, "broken rule: %s\n", problem.c_str());
    std::abort();
  });
  return 0;
}
