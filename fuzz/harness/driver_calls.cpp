/*
 * Decodes fuzz bytes into driver calls and checks each one against rules that hold whatever the
 * module answers. RunDriverCalls is the loop: a byte selects the operation, an optional hook may
 * claim it, and otherwise make_call draws the arguments, makes the call and notes what came back.
 * check() then compares that with the bus accesses the recorder saw. The two entry points differ
 * in the devices they install on the shared backplane before the loop starts: emulated modules
 * that the input can also move and swap, or devices that answer from the input itself.
 */
#include "driver_calls.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <sstream>

#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/default_population.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

namespace fuzzing {

// Takes the first byte as the highest: 00 00 01 02 gives 258. When the stream ends midway the low
// bytes are zero, so a last lone 01 gives 0x01000000.
std::uint32_t ByteStream::u32() {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | byte();
  return value;
}

std::uint8_t RandomBusDevice::read(std::uint8_t /*offset*/) {
  // Register reads take bytes from the same stream that selects the calls, so the number of reads
  // a call makes decides where the next operation byte lies.
  return stream_.byte();
}
void RandomBusDevice::write(std::uint8_t /*offset*/, std::uint8_t /*value*/) {}

std::uint8_t EmptySlotDevice::read(std::uint8_t /*offset*/) {
  return 0xFF;
}
void EmptySlotDevice::write(std::uint8_t /*offset*/, std::uint8_t /*value*/) {}

BusRecorder::BusRecorder() {
  // Room for a long call without reallocation; clear() keeps the capacity for the calls that
  // follow.
  accesses_.reserve(1024);
  zuksdk::Backplane::instance().set_observer(
      [this](const zuksdk::BusAccess &access) { accesses_.push_back(access); });
}

BusRecorder::~BusRecorder() {
  // The observer holds a pointer to this recorder, so it must be gone before the vector is, or the
  // next bus access would write into a destroyed object.
  zuksdk::Backplane::instance().set_observer(nullptr);
}

namespace {

constexpr int kOk = ZUK_OK;
constexpr int kFailed = ZUK_FAILED;
constexpr int kRejected = ZUK_REJECTED;
// The modulus for the operation byte. It must match the switch in make_call, where cases 0 to 32
// and the default for 33 make 34; a function added there is reached only if this grows too.
constexpr int kFunctionCount = 34;

// Slot and channel numbers off the valid range, several of them with a low
// byte that names a real slot (the service takes the slot's low byte) or
// with a channel whose register block would reach into the next slot.
constexpr std::array<int, 12> kOddSlots = {-1,  8,    9,   255,     256,     257,
                                           259, -253, 264, INT_MIN, INT_MAX, 0x7FFFFF03};
constexpr std::array<int, 14> kOddChannels = {-1, 3,  4,  5,   6,   19,      20,
                                              24, 51, 52, 255, -52, INT_MIN, INT_MAX};
// Values at the edges of the ranges checked below: 3 and 4 for modes, 7 and 8 for inversion, 8 and
// 9 for filter levels, and 0x01000000 as the first number wider than 24 bits.
constexpr std::array<int, 12> kValues = {0, 1, 2, 3, 4, 7, 8, 9, -1, INT_MIN, INT_MAX, 0x01000000};

// Outputs are preset to these sentinels. One that still holds its sentinel was not written, and as
// both lie outside ranges such as 0..3, a successful GetMode that wrote nothing is reported as
// well.
constexpr int kIntSentinel = 0x5A5A5A5A;
constexpr unsigned char kByteSentinel = 0xA5;
// Eight bytes longer than the date, to show a write past its end.
constexpr std::size_t kDateBuffer = 20;
constexpr unsigned char kDateFill = 0xCC;
constexpr std::size_t kDateLength = 12;  // eleven characters and the NUL

int pick_slot(ByteStream &in) {
  const std::uint8_t b = in.byte();
  // 224 is 28 times 8, so the real slots are equally likely and the 32 bytes above it, one in
  // eight, give odd ones. Byte 232 takes index 4, slot 256, whose low byte is 0.
  if (b < 224) return b % zuksdk::kSlotCount;
  return kOddSlots[b % kOddSlots.size()];
}

int pick_channel(ByteStream &in) {
  const std::uint8_t b = in.byte();
  // Same split as in pick_slot: byte 230 takes index 6 of the odd channels, which is 20.
  if (b < 224) return b % 3;
  return kOddChannels[b % kOddChannels.size()];
}

int pick_value(ByteStream &in) {
  const std::uint8_t b = in.byte();
  // The low two bits choose the source, so a value uses one, two or five bytes of input. Byte 35
  // has remainder 3 and gives 35 / 4 % 10 = 8 without reading more; a used-up stream gives 0.
  switch (b % 4) {
    case 0:
      return in.i32();
    case 1:
      // Sign-extended, so that small negative numbers are common: 0xFF becomes -1.
      return static_cast<std::int8_t>(in.byte());
    case 2:
      return kValues[in.byte() % kValues.size()];
    default:
      return (b / 4) % 10;
  }
}

bool pick_null(ByteStream &in) {
  // One byte value in eight gives null. A used-up stream reads as 0 and so gives null too, which
  // turns the last call of a short input into one that must be refused.
  return in.byte() % 8 == 0;
}

bool valid_slot(int slot) {
  return slot >= 0 && slot < zuksdk::kSlotCount;
}
bool valid_channel(int ch) {
  return ch >= 0 && ch <= 2;
}

// Everything the checker needs to know about one call.
struct Call {
  // Selects the rules in check(). Code is 0, -5 or, with may_fail, -1; Status is 0..3; Firmware is
  // 0..255. Version and Nothing mark the calls that must leave the bus alone.
  enum class Returns { Code, Status, Firmware, Version, Nothing };
  std::string name;
  int slot = 0;
  bool has_channel = true;
  int ch = 0;
  bool null_output = false;   // one of its output pointers is null
  bool refused_code = false;  // an argument the function never takes
  bool may_fail = false;      // -1 is one of its documented results
  Returns returns = Returns::Code;
  int result = 0;
  bool outputs_untouched = true;  // every output still holds its sentinel
  std::string output_problem;     // set when an output is out of range on success
  std::string result_problem;     // set when the result contradicts the arguments
};

std::string describe(const Call &call) {
  std::ostringstream out;
  out << call.name << "(slot " << call.slot;
  if (call.has_channel) out << ", ch " << call.ch;
  out << ")";
  if (call.null_output) out << " with a null output";
  if (call.refused_code) out << " with a refused code";
  out << " returned " << call.result;
  return out.str();
}

std::string describe(const zuksdk::BusAccess &access) {
  std::ostringstream out;
  out << (access.kind == zuksdk::BusAccess::Kind::Read ? "read" : "write") << " of register "
      << static_cast<int>(access.offset) << " in slot " << access.slot;
  return out.str();
}

// Returns an empty string when the call kept the rules, otherwise a description of the first one
// broken. The order matters, since each stage relies on the earlier ones having returned for the
// calls they settle.
std::string check(const Call &call, const std::vector<zuksdk::BusAccess> &accesses) {
  const bool bad_arguments = !valid_slot(call.slot) ||
                             (call.has_channel && !valid_channel(call.ch)) || call.null_output ||
                             call.refused_code;
  for (const auto &access : accesses) {
    // Compared with the full number the call was given. If slot 257 were cut to its low byte, the
    // access would show up in slot 1 and be reported here.
    if (access.slot != call.slot) {
      return describe(call) + ": " + describe(access) + " outside the slot it was called for";
    }
  }
  // Settled before the argument check because these functions take no slot. One was drawn all the
  // same and may be 256, for which -5 would wrongly be expected below.
  if (call.returns == Call::Returns::Nothing || call.returns == Call::Returns::Version) {
    if (!accesses.empty()) return describe(call) + ": touched the bus";
    return call.output_problem.empty() ? "" : describe(call) + ": " + call.output_problem;
  }
  if (bad_arguments) {
    if (call.result != kRejected) return describe(call) + ": expected -5";
    if (!accesses.empty()) return describe(call) + ": refused call made a bus access";
    if (!call.outputs_untouched) return describe(call) + ": refused call wrote an output";
    return "";
  }
  // With valid arguments Firmware and Status have no error result, so -5 or -1 from them is
  // reported.
  switch (call.returns) {
    case Call::Returns::Firmware:
      if (call.result < 0 || call.result > 255) return describe(call) + ": not a firmware level";
      return "";
    case Call::Returns::Status:
      if (call.result < 0 || call.result > 3) return describe(call) + ": not a latch status";
      // A status of 1 to 3 is no failure, so this returns before the rule that ties written
      // outputs to result 0.
      return call.output_problem.empty() ? "" : describe(call) + ": " + call.output_problem;
    default:
      break;
  }
  // Valid arguments may still be refused, so -5 passes here for each remaining function; -1 needs
  // may_fail.
  const bool known =
      call.result == kOk || call.result == kRejected || (call.may_fail && call.result == kFailed);
  if (!known) return describe(call) + ": result is not one the function documents";
  if (!call.result_problem.empty()) return describe(call) + ": " + call.result_problem;
  if (call.result != kOk && !call.outputs_untouched) {
    return describe(call) + ": wrote an output although it did not succeed";
  }
  if (call.result == kRejected) {
    // Reads are allowed before such a refusal. A call that returned -1 is not held to this rule
    // and may have written.
    const bool wrote = std::any_of(accesses.begin(), accesses.end(), [](const auto &access) {
      return access.kind == zuksdk::BusAccess::Kind::Write;
    });
    if (wrote) return describe(call) + ": refused call wrote a register";
  }
  // make_call sets output_problem without looking at the result, and a call that failed leaves a
  // sentinel that is out of range. The problem therefore counts only on success.
  if (call.result == kOk && !call.output_problem.empty()) {
    return describe(call) + ": " + call.output_problem;
  }
  return "";
}

bool is_bit(int v) {
  return v == 0 || v == 1;
}

// Makes one call chosen by op; fills in what the checker needs.
Call make_call(std::uint8_t op, ByteStream &in) {
  Call c;
  int i1 = kIntSentinel;
  int i2 = kIntSentinel;
  int i3 = kIntSentinel;
  unsigned char b1 = kByteSentinel;
  // No valid frequency is negative, so this serves as the sentinel for the float.
  float f1 = -1.5F;
  const auto ip = [](int &v, bool null) { return null ? nullptr : &v; };
  const auto ints_untouched = [&] {
    return i1 == kIntSentinel && i2 == kIntSentinel && i3 == kIntSentinel;
  };
  // Drawn for every operation, even those without a slot, so the byte after the operation byte has
  // the same role throughout.
  c.slot = pick_slot(in);
  switch (op % kFunctionCount) {
    case 0:
      c.name = "Init";
      c.has_channel = false;
      c.may_fail = true;
      c.result = zuk_Vorell_Init(c.slot);
      break;
    case 1:
      c.name = "GetFirmwareVersion";
      c.has_channel = false;
      c.returns = Call::Returns::Firmware;
      c.result = zuk_Vorell_GetFirmwareVersion(c.slot);
      break;
    case 2:
      c.name = "GetLibVersion";
      c.has_channel = false;
      c.returns = Call::Returns::Version;
      c.result = zuk_Vorell_GetLibVersion();
      // Has to change together with the library's version, or each GetLibVersion call is reported.
      if (c.result != 0x3100) c.output_problem = "wrong library version";
      break;
    case 3: {
      c.name = "GetLibDate";
      c.has_channel = false;
      c.returns = Call::Returns::Nothing;
      std::array<char, kDateBuffer> date{};
      date.fill(static_cast<char>(kDateFill));
      // Not noted in null_output: the function returns nothing that could say -5, so a null
      // pointer just has to be survived.
      const bool null = pick_null(in);
      zuk_Vorell_GetLibDate(null ? nullptr : date.data());
      if (!null) {
        const bool tail_kept = std::all_of(date.begin() + kDateLength, date.end(), [](char ch) {
          return ch == static_cast<char>(kDateFill);
        });
        // The terminator is tested before strlen runs, which keeps strlen inside the buffer. The
        // length test then rules out a NUL before the twelfth byte.
        if (!tail_kept || date[kDateLength - 1] != '\0' ||
            std::strlen(date.data()) != kDateLength - 1) {
          c.output_problem = "date is not eleven characters and a NUL in twelve bytes";
        }
      }
      break;
    }
    case 4:
      c.name = "Read32BitEncoder";
      c.ch = pick_channel(in);
      c.null_output = pick_null(in);
      c.returns = Call::Returns::Status;
      c.result = zuk_Vorell_Read32BitEncoder(c.slot, c.ch, ip(i1, c.null_output));
      break;
    case 5:
      c.name = "ResetEncoder";
      c.ch = pick_channel(in);
      c.result = zuk_Vorell_ResetEncoder(c.slot, c.ch);
      break;
    case 6:
      c.name = "SetPresetValue";
      c.ch = pick_channel(in);
      c.result = zuk_Vorell_SetPresetValue(c.slot, c.ch, pick_value(in));
      break;
    case 7:
      c.name = "GetPresetValue";
      c.ch = pick_channel(in);
      c.null_output = pick_null(in);
      c.result = zuk_Vorell_GetPresetValue(c.slot, c.ch, ip(i1, c.null_output));
      break;
    case 8: {
      c.name = "SetMode";
      c.ch = pick_channel(in);
      const int mode = pick_value(in);
      c.refused_code = mode < 0 || mode > 3;
      c.result = zuk_Vorell_SetMode(c.slot, c.ch, mode);
      break;
    }
    case 9:
      c.name = "GetMode";
      c.ch = pick_channel(in);
      c.null_output = pick_null(in);
      c.result = zuk_Vorell_GetMode(c.slot, c.ch, ip(i1, c.null_output));
      if (i1 < 0 || i1 > 3) c.output_problem = "mode outside 0..3";
      break;
    case 10:
      c.name = "SetXOR";
      c.ch = pick_channel(in);
      // No value is marked as refused, so for 8 both 0 and -5 pass. What GetXOR reads back is held
      // to 0..7.
      c.result = zuk_Vorell_SetXOR(c.slot, c.ch, pick_value(in));
      break;
    case 11:
      c.name = "GetXOR";
      c.ch = pick_channel(in);
      c.null_output = pick_null(in);
      c.result = zuk_Vorell_GetXOR(c.slot, c.ch, ip(i1, c.null_output));
      if (i1 < 0 || i1 > 7) c.output_problem = "inversion outside 0..7";
      break;
    case 12: {
      c.name = "GetLineStatus";
      c.ch = pick_channel(in);
      // Each pointer gets a byte of its own, so a call can have one null among valid outputs. It
      // must then be refused as a whole, with the valid ones untouched.
      const bool na = pick_null(in);
      const bool nb = pick_null(in);
      const bool nz = pick_null(in);
      c.null_output = na || nb || nz;
      c.result = zuk_Vorell_GetLineStatus(c.slot, c.ch, ip(i1, na), ip(i2, nb), ip(i3, nz));
      if (!is_bit(i1) || !is_bit(i2) || !is_bit(i3)) c.output_problem = "line level not 0 or 1";
      break;
    }
    case 13:
      c.name = "GetIndex";
      c.ch = pick_channel(in);
      c.null_output = pick_null(in);
      c.result = zuk_Vorell_GetIndex(c.slot, c.ch, ip(i1, c.null_output));
      if (!is_bit(i1)) c.output_problem = "index level not 0 or 1";
      break;
    case 14:
      c.name = "ReadFreq";
      c.ch = pick_channel(in);
      c.null_output = pick_null(in);
      c.result = zuk_Vorell_ReadFreq(c.slot, c.ch, c.null_output ? nullptr : &f1);
      // A frequency is 1e8 over an unsigned count: positive, possibly infinite.
      if (!(f1 > 0.0F)) c.output_problem = "frequency not positive";
      // Set here because the line after the switch looks at the integer and byte outputs and not
      // at the float.
      c.outputs_untouched = f1 == -1.5F;
      break;
    case 15: {
      c.name = "SetLowPassFilter";
      c.ch = pick_channel(in);
      const int level = pick_value(in);
      // Only a negative level must be refused. For 9 or more both 0 and -5 pass.
      c.refused_code = level < 0;
      c.result = zuk_Vorell_SetLowPassFilter(c.slot, c.ch, level);
      break;
    }
    case 16:
      c.name = "GetLowPassFilter";
      c.ch = pick_channel(in);
      c.null_output = pick_null(in);
      c.result = zuk_Vorell_GetLowPassFilter(c.slot, c.ch, ip(i1, c.null_output));
      // The sentinel is let through, so a call that returns 0 without writing a level is not
      // reported here, unlike in GetMode.
      if (i1 != kIntSentinel && (i1 < 0 || i1 > 8)) c.output_problem = "filter level outside 0..8";
      break;
    case 17:
      c.name = "SetIndexLatchStatus";
      c.ch = pick_channel(in);
      c.may_fail = true;
      c.result = zuk_Vorell_SetIndexLatchStatus(c.slot, c.ch, pick_value(in));
      break;
    case 18: {
      c.name = "GetIndexLatchStatus";
      c.ch = pick_channel(in);
      const bool nl = pick_null(in);
      const bool ne = pick_null(in);
      c.null_output = nl || ne;
      c.may_fail = true;
      c.result = zuk_Vorell_GetIndexLatchStatus(c.slot, c.ch, ip(i1, nl), ip(i2, ne));
      if (!is_bit(i1) || !is_bit(i2)) c.output_problem = "latch status not 0 or 1";
      break;
    }
    case 19:
      c.name = "ClearLatchedIndex";
      c.ch = pick_channel(in);
      c.result = zuk_Vorell_ClearLatchedIndex(c.slot, c.ch);
      break;
    case 20:
      c.name = "ReadIndexLatchedPosition";
      c.ch = pick_channel(in);
      c.null_output = pick_null(in);
      c.result = zuk_Vorell_ReadIndexLatchedPosition(c.slot, c.ch, ip(i1, c.null_output));
      break;
    case 21: {
      c.name = "SetExTrigMode";
      c.ch = pick_channel(in);
      // Judged after narrowing, because the driver gets just the low byte: 256 becomes 0 and is a
      // valid mode, -1 becomes 255 and must be refused.
      const auto mode = static_cast<unsigned char>(pick_value(in));
      c.refused_code = mode > 2;
      c.result = zuk_Vorell_SetExTrigMode(c.slot, c.ch, mode);
      break;
    }
    case 22:
      c.name = "GetExTrigMode";
      c.ch = pick_channel(in);
      c.null_output = pick_null(in);
      c.result = zuk_Vorell_GetExTrigMode(c.slot, c.ch, c.null_output ? nullptr : &b1);
      if (b1 > 2) c.output_problem = "trigger mode outside 0..2";
      break;
    case 23: {
      c.name = "SetExSignal";
      c.has_channel = false;
      const auto signal = static_cast<unsigned char>(pick_value(in));
      c.refused_code = signal > 1;
      c.result = zuk_Vorell_SetExSignal(c.slot, signal);
      break;
    }
    case 24:
      c.name = "GetExSignal";
      c.has_channel = false;
      c.null_output = pick_null(in);
      c.result = zuk_Vorell_GetExSignal(c.slot, c.null_output ? nullptr : &b1);
      if (b1 > 1) c.output_problem = "signal selection not 0 or 1";
      break;
    case 25:
      c.name = "ReadExTrigLatchedPosition";
      c.ch = pick_channel(in);
      c.null_output = pick_null(in);
      c.result = zuk_Vorell_ReadExTrigLatchedPosition(c.slot, c.ch, ip(i1, c.null_output));
      break;
    case 26:
      c.name = "ReadNextPosition";
      c.ch = pick_channel(in);
      c.null_output = pick_null(in);
      c.result = zuk_Vorell_ReadNextPosition(c.slot, c.ch, ip(i1, c.null_output));
      break;
    case 27:
      c.name = "ClearNextPosition";
      c.ch = pick_channel(in);
      c.result = zuk_Vorell_ClearNextPosition(c.slot, c.ch);
      break;
    case 28:
      c.name = "SetFirstTrigPosition";
      c.ch = pick_channel(in);
      c.result = zuk_Vorell_SetFirstTrigPosition(c.slot, c.ch, pick_value(in));
      break;
    case 29:
      c.name = "GetFirstTrigPosition";
      c.ch = pick_channel(in);
      c.null_output = pick_null(in);
      c.result = zuk_Vorell_GetFirstTrigPosition(c.slot, c.ch, ip(i1, c.null_output));
      break;
    case 30: {
      c.name = "SetTrigDistance";
      c.ch = pick_channel(in);
      // Drawn in its own statement: C++ leaves the evaluation order of arguments open, and two
      // draws inside one call could decode the same input differently from one compiler to
      // another.
      const int selector = pick_value(in);
      // A wrong selector is not marked as a refused code, since it may be answered with -1 after
      // bus accesses. The two lines after the call tie the results together: no -1 for selector 0
      // or 1, and no 0 for any other.
      c.may_fail = true;
      c.result = zuk_Vorell_SetTrigDistance(c.slot, c.ch, selector, pick_value(in));
      if (c.result == kFailed && is_bit(selector)) c.result_problem = "-1 for a valid selector";
      if (c.result == kOk && !is_bit(selector)) c.result_problem = "accepted a selector not 0 or 1";
      break;
    }
    case 31: {
      c.name = "GetTrigDistance";
      c.ch = pick_channel(in);
      const bool ns = pick_null(in);
      const bool nd = pick_null(in);
      c.null_output = ns || nd;
      c.result = zuk_Vorell_GetTrigDistance(c.slot, c.ch, ip(i1, ns), ip(i2, nd));
      // 0xFFFFFF is the largest 24-bit value, so 0x01000000 is the first to be reported.
      if (!is_bit(i1) || i2 < 0 || i2 > 0xFFFFFF) {
        c.output_problem = "selector not 0 or 1, or distance wider than 24 bits";
      }
      break;
    }
    case 32:
      c.name = "ConfigTriggerOut";
      c.ch = pick_channel(in);
      c.result =
          zuk_Vorell_ConfigTriggerOut(c.slot, c.ch, static_cast<unsigned char>(pick_value(in)));
      break;
    default:
      c.name = "GetTriggerOutConfig";
      c.ch = pick_channel(in);
      c.null_output = pick_null(in);
      c.result = zuk_Vorell_GetTriggerOutConfig(c.slot, c.ch, c.null_output ? nullptr : &b1);
      if (b1 > 1) c.output_problem = "enable not 0 or 1";
      break;
  }
  // ReadFreq is left out because its own verdict would be overwritten with true.
  if (c.name != "ReadFreq") c.outputs_untouched = ints_untouched() && b1 == kByteSentinel;
  return c;
}

}  // namespace

void RunDriverCalls(ByteStream &stream, const FailureHandler &fail, const ExtraOperation &extra,
                    std::size_t max_calls) {
  BusRecorder recorder;
  // Operations the hook takes count towards max_calls as well. Over the random bus the register
  // reads also use up the stream, so the loop can end after few calls.
  for (std::size_t n = 0; n < max_calls && !stream.empty(); ++n) {
    const std::uint8_t op = stream.byte();
    // A hook that returns false must not have read from the stream, or the arguments of the driver
    // call would shift.
    if (extra && extra(op, stream)) continue;
    // Cleared after the hook has run, so that check() sees the accesses of this one call.
    recorder.clear();
    const Call call = make_call(op, stream);
    const std::string problem = check(call, recorder.accesses());
    if (!problem.empty()) {
      fail(problem);
      return;
    }
  }
}

namespace {

using zuksdk::emu::EmulatedModule;
using zuksdk::emu::MardenModule;
using zuksdk::emu::VorellModule;

// Operation bytes from here up act on the modules; the ones below select a
// driver call.
constexpr std::uint8_t kFirstModuleOp = 238;

struct Population {
  // Shared by the modules installed at the start and those swapped in later, so one advance moves
  // time for all of them.
  std::shared_ptr<zuksdk::emu::ManualClock> clock =
      std::make_shared<zuksdk::emu::ManualClock>(std::chrono::seconds(1));
  std::shared_ptr<zuksdk::Device> devices[zuksdk::kSlotCount];

  Population() {
    const auto modules = zuksdk::emu::make_default_modules(clock);
    for (int slot = 0; slot < zuksdk::kSlotCount; ++slot) {
      // The list needs an entry for each slot; a null one stands for an empty slot.
      devices[slot] = modules[static_cast<std::size_t>(slot)]
                          ? modules[static_cast<std::size_t>(slot)]
                          : std::make_shared<EmptySlotDevice>();
      zuksdk::Backplane::instance().install(slot, devices[slot]);
    }
  }

  // Null for an EmptySlotDevice, so callers test the result and the operation does nothing there.
  EmulatedModule *module(int slot) { return dynamic_cast<EmulatedModule *>(devices[slot].get()); }

  // Updates the array and the backplane together. Otherwise module() would act on a device the
  // driver no longer reaches.
  void put(int slot, std::shared_ptr<zuksdk::Device> device) {
    devices[slot] = std::move(device);
    zuksdk::Backplane::instance().install(slot, devices[slot]);
  }

  bool operate(std::uint8_t op, ByteStream &in) {
    // Returns before reading anything, as RunDriverCalls needs. The 238 bytes below the limit are
    // seven full rounds of the 34 functions, so each is equally likely.
    if (op < kFirstModuleOp) return false;
    // Slot, channel and argument are drawn for every operation, used or not, so all of them take
    // three bytes here; turn_by reads four more.
    const int slot = in.byte() % zuksdk::kSlotCount;
    const int ch = in.byte() % zuksdk::emu::kChannelCount;
    const std::uint8_t arg = in.byte();
    switch (op - kFirstModuleOp) {
      case 0:
        put(slot, std::make_shared<MardenModule>(clock, arg));
        break;
      case 1:
        put(slot, std::make_shared<VorellModule>(clock, arg % 6));
        break;
      case 2:
        put(slot, std::make_shared<EmptySlotDevice>());
        break;
      case 3:
      case 4:
        // Steps of 20 ms, from none to 5100 ms for 255.
        clock->advance(std::chrono::milliseconds(arg) * 20);
        break;
      case 5:
        // The argument counts as signed, so the encoder can run both ways: 0xFE is -2 and sets a
        // speed of -2000.
        if (auto *m = module(slot))
          m->set_speed(ch, std::int64_t{static_cast<std::int8_t>(arg)} * 1000);
        break;
      case 6:
        if (auto *m = module(slot)) m->turn_by(ch, in.i32());
        break;
      case 7:
        if (auto *m = module(slot)) m->fire_index_pulse(ch);
        break;
      case 8:
        // Cast to MardenModule and not through module(), so on a Vorell or an empty slot this does
        // nothing.
        if (auto *m = dynamic_cast<MardenModule *>(devices[slot].get())) {
          m->fire_external_trigger(arg % MardenModule::kTriggerInputs);
        }
        break;
      case 9:
        // Gives multiples of four from 4 to 1024, so the count is never zero.
        if (auto *m = module(slot)) m->set_counts_per_revolution(ch, std::int64_t{4} * (1 + arg));
        break;
      case 10:
        if (auto *m = module(slot)) m->power_up_reset();
        break;
      // Takes the operation bytes 249 to 255.
      default:
        clock->advance(std::chrono::milliseconds(1));
        break;
    }
    return true;
  }
};

}  // namespace

void RunOverEmulatedModules(const std::uint8_t *data, std::size_t size,
                            const FailureHandler &fail) {
  ByteStream stream(data, size);
  // Stays installed after the return. Unlike RandomBusDevice, its devices are given the clock as a
  // shared pointer and no reference to the stream.
  Population population;
  RunDriverCalls(stream, fail, [&population](std::uint8_t op, ByteStream &in) {
    return population.operate(op, in);
  });
}

void RunOverRandomBus(const std::uint8_t *data, std::size_t size, const FailureHandler &fail) {
  ByteStream stream(data, size);
  auto &backplane = zuksdk::Backplane::instance();
  for (int slot = 0; slot < zuksdk::kSlotCount; ++slot) {
    backplane.install(slot, std::make_shared<RandomBusDevice>(stream));
  }
  // Without a hook the bytes from 238 up select driver calls too: 238 is remainder 0, Init.
  RunDriverCalls(stream, fail);
  backplane.clear();  // the devices refer to this input's stream
}

}  // namespace fuzzing
