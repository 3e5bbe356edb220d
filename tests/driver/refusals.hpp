// Test support for refused driver calls: a call with its outputs preset to a
// sentinel, the places where it is made, and the check that it was refused
// without a stray bus access and with the driver lock left free.
#pragma once

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "register_trace.hpp"

namespace trace {

// One driver call with its outputs preset to a sentinel: the result, and
// whether every output still holds its sentinel afterwards (always true for
// a call without outputs).
struct CallOutcome {
  int result;
  bool outputs_untouched;
};
using CallRunner = CallOutcome (*)(int slot, int ch);

struct DriverCall {
  const char *name;
  CallRunner run;
};
inline void PrintTo(const DriverCall &call, std::ostream *out) {
  *out << call.name;
}

// Where a call is made: the slot's state when the case starts, and the slot
// and channel numbers passed.
struct Where {
  const char *name;
  SlotState state;
  int slot;
  int ch;
};
inline void PrintTo(const Where &w, std::ostream *out) {
  *out << w.name;
}

// Where a function that only a Marden serves is refused, whatever the
// channel: not a Marden, or a slot number outside the backplane (259 has the
// low byte 3, the slot that holds the module). The channel passed on the
// uninitialised slot is the caller's choice.
inline std::vector<Where> marden_slot_refusals(int uninitialised_ch) {
  return {{"OnVorell", Vorell(4), kSlot, 0},
          {"Uninitialised", kUninitialised, kSlot, uninitialised_ch},
          {"SlotMinus1", kMarden, -1, 0},
          {"Slot8", kMarden, 8, 0},
          {"Slot259", kMarden, 259, 0}};
}
// A channel number outside 0..2, on a Marden.
inline constexpr Where kMardenChannelRefusals[] = {
    {"ChannelMinus1", kMarden, kSlot, -1},
    {"Channel3", kMarden, kSlot, 3},
};
// A Marden, for calls refused for their other arguments.
inline constexpr Where kOnMarden[] = {{"OnMarden", kMarden, kSlot, 0}};

// One refusal case of a table: where the call is made, what the module in the
// slot sees before the refusal, and the result.
struct Refusal {
  const char *name;
  SlotState state;
  int slot;
  int ch;
  CallRunner run;
  std::vector<Step> trace;
  int result = -5;
};
inline void PrintTo(const Refusal &r, std::ostream *out) {
  *out << r.name;
}

class RefusalFixture : public DriverSlotFixture {
 protected:
  // Makes the call with the slot as it was prepared and checks that it is
  // refused: the result, every output as it was, and the lock free again.
  // The module in the slot sees `seen` and nothing else reaches the bus;
  // with `seen` empty the bus stays silent.
  void expect_refused(CallRunner run, int slot, int ch, int result = -5,
                      const std::vector<Step> &seen = {}) {
    device->clear_trace();

    const CallOutcome outcome = run(slot, ch);

    EXPECT_EQ(outcome.result, result);
    EXPECT_TRUE(outcome.outputs_untouched);
    EXPECT_TRUE(Matches(device->trace(), seen));
    if (seen.empty()) {
      EXPECT_TRUE(BusIsSilent(bus));
    } else {
      EXPECT_EQ(bus.accesses().size(), seen.size()) << "accesses outside the slot's module";
    }
    EXPECT_TRUE(LockIsFree());
  }
  // The same for a table row, with the slot put into the row's state first.
  void expect_refused(const Refusal &r) {
    prepare(r.state);
    expect_refused(r.run, r.slot, r.ch, r.result, r.trace);
  }
};

// Cases that pair every call of one table with every place of another.
class RefusedCallTest : public RefusalFixture,
                        public ::testing::WithParamInterface<std::tuple<DriverCall, Where>> {
 protected:
  const DriverCall &call() const { return std::get<0>(GetParam()); }
  const Where &where() const { return std::get<1>(GetParam()); }
};

// "<call>_<place>", as in "SetExTrigMode_Slot8".
inline std::string refusal_name(
    const ::testing::TestParamInfo<std::tuple<DriverCall, Where>> &info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

}  // namespace trace
