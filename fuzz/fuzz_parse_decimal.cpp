// The page's decimal text rule against the C library's conversion.
#include <cstdio>
#include <cstdlib>

#include "harness/parse_decimal_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string problem = fuzzing::CheckParseDecimal(fuzzing::DecodeText(data, size));
  if (!problem.empty()) {
    std::fprintf(stderr, "ParseDecimal disagrees: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
