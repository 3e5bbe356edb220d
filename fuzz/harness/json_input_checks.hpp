// Outside JSON as untrusted input: the bytes read by the one reader (with a
// profile's limits and with small ones), then the document read as a
// profile, as quillon-cli, Quillon and the agent read a profile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace fuzzing {

using JsonInputFailure = std::function<void(const std::string &)>;

// Nothing may crash or throw. A refusal is one line, starting with its JSON
// path where it names one; a document read is the one nlohmann's parser
// reads from the same text. A profile read from it, written out again and
// read back, is the same profile.
void RunJsonInput(const std::uint8_t *data, std::size_t size, const JsonInputFailure &failure);

}  // namespace fuzzing
