// The shared backplane's segment as untrusted input: a good segment with
// bytes of the input written over it (and its file size changed), opened and
// then used as every program would use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace fuzzing {

using SegmentFailure = std::function<void(const std::string &)>;

// Input: byte 0 bit 0 set: the file is cut or grown to 4 * (byte 1 + 256 *
// byte 2) bytes. Then patches of [offset low, offset high, length, bytes...],
// each written at offset modulo the segment size (clipped at its end; the
// lock's bytes are left alone). Nothing may crash, read outside the file or
// hang; an opened segment must answer as a module does (identification 0x32
// in every plugged slot, the firmware the control side reports).
void RunOverSegment(const std::uint8_t *data, std::size_t size, const SegmentFailure &failure);

}  // namespace fuzzing
