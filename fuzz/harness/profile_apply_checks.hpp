// A profile as `quillon-cli apply` takes it: the text read by the one JSON
// reader (parse_profile, a profile's limits), then, on each emulated module
// of both generations, refused for a module it does not fit (mismatch) or
// whose field table or firmware it breaks (check_change), or applied as the
// profile's change.
#pragma once

#include <cstddef>
#include <cstdint>

#include "harness/driver_calls.hpp"

namespace fuzzing {

// Nothing may crash or throw. A refusal (of the text, or on a module) is
// one line and writes no register of any module. An applied profile writes
// to its own slot alone, is never refused by the driver, and leaves the
// module holding every setting of the profile, each within the field table,
// and every module within its model's range.
void RunProfileApply(const std::uint8_t *data, std::size_t size, const FailureHandler &failure);

}  // namespace fuzzing
