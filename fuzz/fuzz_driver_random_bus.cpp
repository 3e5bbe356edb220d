// Driver calls over a backplane whose modules answer every read with the next
// byte of the fuzz input: any identification, any firmware level, any count.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "harness/driver_calls.hpp"
#include "zuksdk/backplane.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzzing::ByteStream stream(data, size);
  auto &backplane = zuksdk::Backplane::instance();
  for (int slot = 0; slot < zuksdk::kSlotCount; ++slot) {
    backplane.install(slot, std::make_shared<fuzzing::RandomBusDevice>(stream));
  }
  fuzzing::RunDriverCalls(stream, [](const std::string &problem) {
    std::fprintf(stderr, "broken rule: %s\n", problem.c_str());
    std::abort();
  });
  backplane.clear();  // the devices refer to this input's stream
  return 0;
}
