// quillon-agent's command path, from the MQTT message to the change on the emulated modules (see
// RunAgentCommand).
#include <cstdio>
#include <cstdlib>

#include "harness/agent_command_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzzing::RunAgentCommand(data, size, [](const std::string &problem) {
    std::fprintf(stderr, "broken rule: %s\n", problem.c_str());
    std::abort();
  });
  return 0;
}
