// Driver core: module detection, the firmware and library version queries,
// and the refusals every slot/channel function shares (bad slot, bad
// channel, null output pointer).
#define TRACE_RECORD_SLOT_LOOKUPS
#include <climits>
#include <cstring>
#include <string>

#include "register_trace.hpp"

namespace {

using trace::ServiceCall;
using trace::slot_calls::L;
using trace::slot_calls::R;
using trace::slot_calls::W;

// Registers, offsets from the slot's base.
constexpr std::uint8_t kModuleId = 0;  // 0x32 when a module of the family answers
// Read in every recorded state but Marden, the uninitialised one included, so this register alone
// cannot tell a Vorell from a slot without a recorded generation.
constexpr std::uint8_t kVorellFirmware = 16;
constexpr std::uint8_t kMardenSetup = 19;  // Init writes 7 on a Marden
constexpr std::uint8_t kGeneration = 45;   // 1 on a Marden
// Read only once a Marden is recorded. recorded_generation() relies on that, so a firmware query
// that touched this register in another state would mislead every test that uses it.
constexpr std::uint8_t kMardenFirmware = 82;
constexpr std::uint8_t kDistanceMode = 95;  // Init writes 0 on a Marden

using trace::SlotState;
using Gen = SlotState::Kind;

// Adds to the driver fixture a view of the recorded generation that needs no access to the
// driver's own state: it is worked out from the service calls that two harmless queries cause.
class CoreTest : public trace::DriverFixture {
 protected:
  // The generation the driver has recorded for the slot, told by what it
  // reaches: a preset read on a Vorell touches nothing, and the firmware
  // query reads register 82 only on a Marden.
  Gen recorded_generation() {
    // Drops the calls of the code under test, so that calls() holds only what the probe causes. A
    // test must therefore compare its own calls before it asks for the generation.
    forget();
    int preset = 0;
    EXPECT_EQ(zuk_Vorell_GetPresetValue(kSlot, 0, &preset), 0);
    const bool preset_from_module = !calls().empty();
    forget();
    zuk_Vorell_GetFirmwareVersion(kSlot);
    const auto seen = calls();
    // The query is expected to make two calls, the slot lookup and then one register read, so
    // index 1 is the read. The size is tested first to keep the index in range.
    const bool marden_firmware = seen.size() == 2 && seen[1].reg == kMardenFirmware;
    forget();
    // The preset decides first because the firmware query reads register 16 both on a Vorell and
    // in the uninitialised state. With Vorell ruled out, register 82 means Marden and anything
    // else means nothing is recorded.
    if (!preset_from_module) return SlotState::Vorell;
    return marden_firmware ? SlotState::Marden : SlotState::Uninitialised;
  }
};

// ---- Init ---------------------------------------------------------------

struct InitCase {
  std::string name;
  // Raw bytes placed in registers 0 and 45 before the call. The generation here is the register
  // value, not the decoded kind, which is in recorded.
  std::uint8_t id, generation;
  int result;
  std::vector<ServiceCall> calls;
  // What the slot must hold afterwards. The cases with a wrong id expect Uninitialised, as the
  // slot starts that way and a failing Init records nothing.
  Gen recorded;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InitCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const InitCase &c, std::ostream *out) {
  *out << c.name;
}

class Init : public CoreTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(Init, ReadsIdentificationAndRecordsTheGeneration) {
  const InitCase &c = GetParam();
  device->set(kModuleId, c.id);
  device->set(kGeneration, c.generation);
  EXPECT_EQ(zuk_Vorell_Init(kSlot), c.result);
  // Has to come before recorded_generation(), which clears the record and makes calls of its own.
  EXPECT_TRUE(trace::Matches(calls(), c.calls));
  EXPECT_EQ(recorded_generation(), c.recorded);
}

// Both wrong-id cases put 1 in register 45, so an Init that ignored the id would go on to read it
// and record a Marden. The expected calls end at the id read instead. The two writes belong to the
// Marden case alone.
INSTANTIATE_TEST_SUITE_P(
    Core, Init,
    ::testing::Values(
        InitCase{
            "Marden",
            0x32,
            1,
            0,
            {L(), R(kModuleId, 0x32), R(kGeneration, 1), W(kMardenSetup, 7), W(kDistanceMode, 0)},
            SlotState::Marden},
        InitCase{
            "Vorell0", 0x32, 0, 0, {L(), R(kModuleId, 0x32), R(kGeneration, 0)}, SlotState::Vorell},
        InitCase{
            "Vorell2", 0x32, 2, 0, {L(), R(kModuleId, 0x32), R(kGeneration, 2)}, SlotState::Vorell},
        // Only the value 1 marks a Marden, not any odd value.
        InitCase{"Vorell81",
                 0x32,
                 0x81,
                 0,
                 {L(), R(kModuleId, 0x32), R(kGeneration, 0x81)},
                 SlotState::Vorell},
        InitCase{"WrongId", 0x33, 1, -1, {L(), R(kModuleId, 0x33)}, SlotState::Uninitialised},
        InitCase{"ZeroId", 0x00, 1, -1, {L(), R(kModuleId, 0x00)}, SlotState::Uninitialised}),
    [](const auto &info) { return info.param.name; });

// Slot 5 is within 0 to 7, so this is not the -5 refusal. The read is still made, with -1 as its
// first argument, and gives 0xFF; that is not 0x32, hence the result -1.
TEST_F(CoreTest, InitOfAnEmptySlotFailsOnTheEmptyBus) {
  constexpr int kEmptySlot = 5;
  EXPECT_EQ(zuk_Vorell_Init(kEmptySlot), -1);
  EXPECT_TRUE(trace::Matches(
      calls(), {trace::lookup_call(kEmptySlot), trace::read_call(-1, kModuleId, 0xFF)}));
}

// The parameter is the state the slot is in before the call under test. The suite is also used by
// the failing detection test further down; GoogleTest runs that one too, although it stands after
// the instantiation.
class Reinit : public CoreTest, public ::testing::WithParamInterface<SlotState> {};

// A failing Init keeps what an earlier one recorded.
TEST_P(Reinit, FailingInitKeepsTheGeneration) {
  prepare(GetParam());
  device->set(kModuleId, 0x00);
  EXPECT_EQ(zuk_Vorell_Init(kSlot), -1);
  EXPECT_EQ(recorded_generation(), GetParam().kind);
}

// A new Init detects again and may change the generation.
TEST_P(Reinit, NewInitDetectsAgain) {
  prepare(GetParam());
  // Picks a target that differs from the start: a Marden is turned into a Vorell by 0 in register
  // 45, and the other two states become a Marden by 1. An Init that kept the old record would fail
  // in each case.
  const bool to_marden = GetParam().kind != SlotState::Marden;
  device->set(kGeneration, to_marden ? 1 : 0);
  EXPECT_EQ(zuk_Vorell_Init(kSlot), 0);
  EXPECT_EQ(recorded_generation(), to_marden ? SlotState::Marden : SlotState::Vorell);
}

INSTANTIATE_TEST_SUITE_P(Core, Reinit,
                         ::testing::Values(trace::kUninitialised, trace::kMarden, trace::Vorell(4)),
                         [](const auto &info) { return trace::state_name(info.param); });

// ---- Detection without writes -------------------------------------------

constexpr int kUntouched = 0x5A;

struct DetectCase {
  std::string name;
  std::uint8_t id, generation, setup;
  // 0 whenever the id matches, on either generation. Whether a Marden is set up is told only
  // through set_up, so the two have to be checked separately.
  int result;
  int set_up;  // what the call reports, kUntouched when it must not write
  std::vector<ServiceCall> calls;
  // Detection writes no register but does record the generation in the driver, just as Init does.
  Gen recorded;
};

void PrintTo(const DetectCase &c, std::ostream *out) {
  *out << c.name;
}

class Detect : public CoreTest, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(Detect, ReadsWhatInitReadsAndWritesNothing) {
  const DetectCase &c = GetParam();
  device->set(kModuleId, c.id);
  device->set(kGeneration, c.generation);
  device->set(kMardenSetup, c.setup);
  // 0x5A is none of the answers 1, 0 and -1, so a call that leaves the output alone can be told
  // from one that writes any of them.
  int set_up = kUntouched;
  EXPECT_EQ(zuk_DetectModule(kSlot, &set_up), c.result);
  EXPECT_EQ(set_up, c.set_up);
  EXPECT_TRUE(trace::Matches(calls(), c.calls));
  EXPECT_EQ(recorded_generation(), c.recorded);
}

// Register 19 decides the report on a Marden: 7 gives 1, while 3 and 0 give 0. The Vorell case
// also holds 7 there, yet the register must not be read and the report is -1. With a wrong id
// neither register 45 nor 19 is read.
INSTANTIATE_TEST_SUITE_P(
    Core, Detect,
    ::testing::Values(DetectCase{"MardenSetUp",
                                 0x32,
                                 1,
                                 7,
                                 0,
                                 1,
                                 {L(), R(kModuleId, 0x32), R(kGeneration, 1), R(kMardenSetup, 7)},
                                 SlotState::Marden},
                      DetectCase{"MardenPoweredUp",
                                 0x32,
                                 1,
                                 0,
                                 0,
                                 0,
                                 {L(), R(kModuleId, 0x32), R(kGeneration, 1), R(kMardenSetup, 0)},
                                 SlotState::Marden},
                      // Only all three bits together are Init's setup.
                      DetectCase{"MardenPartlySetUp",
                                 0x32,
                                 1,
                                 3,
                                 0,
                                 0,
                                 {L(), R(kModuleId, 0x32), R(kGeneration, 1), R(kMardenSetup, 3)},
                                 SlotState::Marden},
                      DetectCase{"Vorell",
                                 0x32,
                                 0,
                                 7,
                                 0,
                                 -1,
                                 {L(), R(kModuleId, 0x32), R(kGeneration, 0)},
                                 SlotState::Vorell},
                      DetectCase{"WrongId",
                                 0x33,
                                 1,
                                 7,
                                 -1,
                                 kUntouched,
                                 {L(), R(kModuleId, 0x33)},
                                 SlotState::Uninitialised}),
    [](const auto &info) { return info.param.name; });

// One variable serves all three calls and is compared once at the end, so a write by either of the
// first two would show. The empty record means that not even the slot lookup is made.
TEST_F(CoreTest, DetectRefusesABadSlotOrANullOutputWithoutACall) {
  int set_up = kUntouched;
  EXPECT_EQ(zuk_DetectModule(-1, &set_up), -5);
  EXPECT_EQ(zuk_DetectModule(8, &set_up), -5);
  EXPECT_EQ(zuk_DetectModule(kSlot, nullptr), -5);
  EXPECT_EQ(set_up, kUntouched);
  EXPECT_TRUE(calls().empty());
}

// A failing detection keeps what an earlier Init recorded, like Init.
TEST_P(Reinit, FailingDetectionKeepsTheGeneration) {
  prepare(GetParam());
  // A wrong id ends the detection before register 45 is read, so there is no new generation that
  // could replace the recorded one.
  device->set(kModuleId, 0x00);
  int set_up = kUntouched;
  EXPECT_EQ(zuk_DetectModule(kSlot, &set_up), -1);
  EXPECT_EQ(recorded_generation(), GetParam().kind);
}

// ---- Version queries ------------------------------------------------------

class FirmwareVersion : public CoreTest, public ::testing::WithParamInterface<SlotState> {};

// The two registers hold different values, so reading the wrong one fails. Both values have bit 7
// set to catch sign extension: 0xF3 must come back as 243, not as -13.
TEST_P(FirmwareVersion, ReadsOneRegisterZeroExtended) {
  prepare(GetParam());
  device->set(kVorellFirmware, 0xF3);
  device->set(kMardenFirmware, 0xC8);
  // The uninitialised state goes with the Vorell here and reads register 16.
  const bool marden = GetParam().kind == SlotState::Marden;
  EXPECT_EQ(zuk_Vorell_GetFirmwareVersion(kSlot), marden ? 0xC8 : 0xF3);
  EXPECT_TRUE(
      trace::Matches(calls(), {L(), marden ? R(kMardenFirmware, 0xC8) : R(kVorellFirmware, 0xF3)}));
}

INSTANTIATE_TEST_SUITE_P(Core, FirmwareVersion,
                         ::testing::Values(trace::kUninitialised, trace::kMarden, trace::Vorell(4)),
                         [](const auto &info) { return trace::state_name(info.param); });

TEST_F(CoreTest, LibVersionIs3100) {
  EXPECT_EQ(zuk_Vorell_GetLibVersion(), 0x3100);
  EXPECT_TRUE(calls().empty());
}

TEST_F(CoreTest, LibDateWritesExactlyTwelveBytes) {
  char date[20];
  // The filler makes each byte the call writes visible, including any past the twelfth.
  std::memset(date, '#', sizeof date);
  zuk_Vorell_GetLibDate(date);
  // The explicit length 12 keeps the terminator in the comparison: 11 characters and the closing
  // zero. Built without a length, the expected string would stop before the zero.
  EXPECT_EQ(std::string(date, 12), std::string("Oct 15 2021\0", 12));
  EXPECT_EQ(std::string(date + 12, 8), std::string(8, '#'));
  EXPECT_TRUE(calls().empty());
}

TEST_F(CoreTest, LibDateIgnoresANullBuffer) {
  // No result is compared; the test passes if the call returns without writing through the null
  // pointer and causes no service call.
  zuk_Vorell_GetLibDate(nullptr);
  EXPECT_TRUE(calls().empty());
}

// ---- Refusals ---------------------------------------------------------------
//
// Every function that takes a slot or a channel refuses one out of range,
// and every function with outputs refuses a null pointer: -5, no service
// call at all, outputs as they were.

constexpr int kSentinel = 0x5A5A5A5A;

// Room for the largest number of outputs in the table, three. A function with fewer leaves the
// rest at the sentinel, so untouched() fits all of them.
struct Outputs {
  int a = kSentinel, b = kSentinel, c = kSentinel;
  bool untouched() const { return a == kSentinel && b == kSentinel && c == kSentinel; }
};

// Which output pointers a call passes as null (bit 0: first output, ...).
using Call = int (*)(int slot, int ch, Outputs &out, unsigned null_outputs);

// The bit is a mask value (1, 2, 4), not an index. With null_outputs 2, the pointer asked for with
// bit 2 becomes null and those for 1 and 4 stay valid.
int *pick(int &output, unsigned null_outputs, unsigned bit) {
  return (null_outputs & bit) != 0 ? nullptr : &output;
}

struct Function {
  // Not only a label: takes_channel() compares it, so renaming the Init or GetFirmwareVersion row
  // changes which functions the channel test covers.
  const char *name;
  Call call;
  // Sets how many null cases are run. With 0 the function is passed over by the null pointer test.
  int outputs;  // number of output pointers
};

// Gives every driver function one signature, so that the tests can loop over them. Arguments a
// function does not take are dropped, and setters get a fixed value, leaving slot, channel and
// null mask as all that varies. The lambdas must not capture, or they would not convert to the
// plain function pointer Call.
const std::vector<Function> kFunctions = {
    {"Init", [](int slot, int, Outputs &, unsigned) { return zuk_Vorell_Init(slot); }, 0},
    {"GetFirmwareVersion",
     [](int slot, int, Outputs &, unsigned) {
       // The lambda's return type is deduced and must be exactly int for the conversion to Call;
       // the cast ensures it.
       return static_cast<int>(zuk_Vorell_GetFirmwareVersion(slot));
     },
     0},
    {"Read32BitEncoder",
     [](int slot, int ch, Outputs &out, unsigned null) {
       return zuk_Vorell_Read32BitEncoder(slot, ch, pick(out.a, null, 1));
     },
     1},
    {"ResetEncoder",
     [](int slot, int ch, Outputs &, unsigned) { return zuk_Vorell_ResetEncoder(slot, ch); }, 0},
    {"SetPresetValue",
     [](int slot, int ch, Outputs &, unsigned) {
       return zuk_Vorell_SetPresetValue(slot, ch, 1234);
     },
     0},
    {"GetPresetValue",
     [](int slot, int ch, Outputs &out, unsigned null) {
       return zuk_Vorell_GetPresetValue(slot, ch, pick(out.a, null, 1));
     },
     1},
    {"SetMode",
     [](int slot, int ch, Outputs &, unsigned) { return zuk_Vorell_SetMode(slot, ch, 1); }, 0},
    {"GetMode",
     [](int slot, int ch, Outputs &out, unsigned null) {
       return zuk_Vorell_GetMode(slot, ch, pick(out.a, null, 1));
     },
     1},
    {"SetXOR", [](int slot, int ch, Outputs &, unsigned) { return zuk_Vorell_SetXOR(slot, ch, 1); },
     0},
    {"GetXOR",
     [](int slot, int ch, Outputs &out, unsigned null) {
       return zuk_Vorell_GetXOR(slot, ch, pick(out.a, null, 1));
     },
     1},
    {"GetLineStatus",
     [](int slot, int ch, Outputs &out, unsigned null) {
       return zuk_Vorell_GetLineStatus(slot, ch, pick(out.a, null, 1), pick(out.b, null, 2),
                                       pick(out.c, null, 4));
     },
     3},
    {"GetIndex",
     [](int slot, int ch, Outputs &out, unsigned null) {
       return zuk_Vorell_GetIndex(slot, ch, pick(out.a, null, 1));
     },
     1},
};

bool takes_channel(const Function &f) {
  // The names are compared as std::string because comparing a const char * with a literal would
  // compare addresses.
  return std::string(f.name) != "Init" && std::string(f.name) != "GetFirmwareVersion";
}

// Runs in all three states because a refusal must not depend on the generation recorded.
class Refusal : public CoreTest, public ::testing::WithParamInterface<SlotState> {
 protected:
  void expect_refused(const Function &f, int slot, int ch, unsigned null_outputs) {
    // Many functions and values are looped over in one test, so a failure needs this to tell which
    // call it came from.
    SCOPED_TRACE(::testing::Message() << f.name << "(slot " << slot << ", ch " << ch
                                      << ", null outputs mask " << null_outputs << ")");
    // Clears what prepare() or the previous round left in the record, so the empty list below
    // speaks for this call alone.
    forget();
    Outputs out;
    EXPECT_EQ(f.call(slot, ch, out, null_outputs), -5);
    EXPECT_TRUE(out.untouched());
    EXPECT_TRUE(trace::Matches(calls(), {}));
  }
};

// Slot 259 has the low byte of slot 3, which holds the module: a slot that is
// not refused would reach it through the service.
TEST_P(Refusal, SlotOutsideZeroToSeven) {
  prepare(GetParam());
  for (const Function &f : kFunctions) {
    // -1 and 8 lie just outside the range, the INT limits at its far ends. Channel 0 and no null
    // output leave the slot as the only ground for the refusal.
    for (int slot : {-1, 8, 259, INT_MIN, INT_MAX}) expect_refused(f, slot, 0, 0);
  }
}

TEST_P(Refusal, ChannelOutsideZeroToTwo) {
  prepare(GetParam());
  for (const Function &f : kFunctions) {
    // These two ignore the channel, and with the valid slot used here they would not be refused.
    if (!takes_channel(f)) continue;
    for (int ch : {-1, 3, 4, INT_MIN, INT_MAX}) expect_refused(f, kSlot, ch, 0);
  }
}

TEST_P(Refusal, NullOutputPointer) {
  prepare(GetParam());
  for (const Function &f : kFunctions) {
    for (int output = 0; output < f.outputs; ++output) {
      // One pointer is null at a time, with masks 1, 2 and 4 for GetLineStatus. The valid outputs
      // must stay untouched as well, so the function has to check all its pointers before it
      // writes through any.
      expect_refused(f, kSlot, 1, 1u << output);
    }
  }
  // All three line outputs missing at once.
  for (const Function &f : kFunctions) {
    // Picks out GetLineStatus, the one row with three outputs; 7 is the masks 1, 2 and 4 together.
    if (f.outputs == 3) expect_refused(f, kSlot, 1, 7);
  }
}

INSTANTIATE_TEST_SUITE_P(Core, Refusal,
                         ::testing::Values(trace::kUninitialised, trace::kMarden, trace::Vorell(4)),
                         [](const auto &info) { return trace::state_name(info.param); });

}  // namespace
