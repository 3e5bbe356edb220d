// A change of a module's settings, and the one function that makes it.
//
// quillon-cli's set, trigger and ext-signal commands, quillon-agent's set,
// trigger, ext-signal and apply commands and configuration profiles all
// build a SlotChange and hand it to apply_change, so the same request leaves
// a module in the same state whichever program sent it.
//
// The order of the driver calls, per channel named in the change (channels
// in ascending order), then for the slot:
//   1. filter                          zuk_Vorell_SetLowPassFilter
//   2. ext_trig_mode                   zuk_Vorell_SetExTrigMode
//   3. when mode or xor is given: both read back first (zuk_Vorell_GetMode,
//      zuk_Vorell_GetXOR), because the driver writes the control byte from
//      the mode and inversion it keeps: without them a setter would write
//      the other half as this process last knew it (0 on a fresh channel),
//      not as the module holds it
//   4. xor                             zuk_Vorell_SetXOR
//   5. mode                            zuk_Vorell_SetMode
//      (inversion before mode: each setter writes both halves, and a Vorell
//      refuses an inversion above 1 before anything is written)
//   6. preset                          zuk_Vorell_SetPresetValue (resets the
//      count to the preset: after the mode, whose setter also resets it)
//   7. index_latch_enable              zuk_Vorell_SetIndexLatchStatus (also
//      clears the latched flag), or, when clear_latched_index is set and the
//      module has the clearing, zuk_Vorell_ClearLatchedIndex
//   8. trigger_out                     zuk_Vorell_ConfigTriggerOut
//   9. first_trig_position             zuk_Vorell_SetFirstTrigPosition
//  10. trig_distance, distance_selector zuk_Vorell_SetTrigDistance; the one
//      not given is read first (zuk_Vorell_GetTrigDistance) and kept
// then ext_signal                      zuk_Vorell_SetExSignal.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "quillon/module.hpp"

namespace quillon {

// A change of a channel: its settings type, each setting given or left
// alone, and one action a profile asks for.
struct ChannelChange : ChannelSettings {
  // Clear the index-latched position (or a Vorell's latched flag) where the
  // module can, when index_latch_enable is not given. Profiles ask for it.
  bool clear_latched_index = false;

  // True when the change names no setting and asks for no clearing.
  bool empty() const;
  bool operator==(const ChannelChange &) const = default;
};

struct SlotChange : SlotWideSettings {
  std::array<std::optional<ChannelChange>, kChannelCount> channels{};

  // The change of one channel, made on first use.
  ChannelChange &channel(int channel);
  bool empty() const;
  bool operator==(const SlotChange &) const = default;
};

// Why a change cannot be made on the module, before any driver call: a
// value outside the field table, or a setting the module's generation or
// firmware lacks.
struct ChangeProblem {
  std::string field;    // the field's key ("filter"), empty for the whole change
  int channel = -1;     // the channel it concerns, -1 for the slot
  std::string message;  // one line: "filter: Marden only; slot 0 holds a Vorell with firmware 0x04"
};

// Checks every value against the field table and against the module;
// calls no driver function.
std::optional<ChangeProblem> check_change(const SlotChange &change, const SlotInfo &module);

// Thrown by apply_change when check_change finds a problem; nothing was sent.
struct ChangeRefused {
  ChangeProblem problem;
};

// Checks the change, then makes it in the order above. Throws ChangeRefused
// before any call, or Refusal at the first call the driver refuses (what
// was sent before it stays sent).
void apply_change(const SlotChange &change, const SlotInfo &module);

}  // namespace quillon
