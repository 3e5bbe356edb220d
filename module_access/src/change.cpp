/*
 * Decides whether a set of requested settings fits one module and then writes those settings to
 * it. SlotChange holds an optional ChannelChange per channel and the slot's own setting;
 * check_change walks the field tables over both and returns the first problem, and apply_change
 * throws that problem as ChangeRefused before it makes a single driver call. Only then does
 * apply_channel write each channel that has a change, in a fixed order, followed by ext_signal.
 */
#include "quillon/change.hpp"

#include <utility>

#include "quillon/driver_calls.hpp"
#include "quillon/fields.hpp"

namespace quillon {

namespace {

// A value of a field, checked against the table and the module.
std::optional<ChangeProblem> check_value(const Field &rule, int value, int channel,
                                         const SlotInfo &module) {
  const std::string key(rule.key);
  // Availability goes by the rule from the settings table, not by the row field_for picks below,
  // so a missing feature is reported before any range.
  if (!available_on(rule, module.generation, module.firmware)) {
    return ChangeProblem{
        key, channel,
        key + ": " + std::string(availability_text(rule)) + "; " + module_text(module)};
  }
  // The inversion field is as wide as the module's.
  const Field &range = field_for(rule, module.generation);
  const Checked<int> checked = check(range, value, key);
  if (!checked) {
    std::string message = checked.error();
    // field_for returns the same object unless it swaps in another row, so comparing addresses
    // tells whether the limits in the message are particular to this generation.
    if (&range != &rule) message += std::string(" on a ") + generation_name(module.generation);
    return ChangeProblem{key, channel, message};
  }
  return std::nullopt;
}

void apply_channel(int slot, int channel, const ChannelChange &change, const SlotInfo &module) {
  if (change.filter) calls::set_low_pass_filter(slot, channel, *change.filter);
  if (change.ext_trig_mode) {
    calls::set_ex_trig_mode(slot, channel, static_cast<unsigned char>(*change.ext_trig_mode));
  }
  // The driver composes the control byte from the mode and the inversion it
  // keeps, which may be another program's or an earlier module's: both are
  // read back from the module first, so that the other half is kept and the
  // byte written between the two setters is the module's own.
  if (change.mode || change.xor_value) load_control_settings(slot, channel);
  if (change.xor_value) calls::set_xor(slot, channel, *change.xor_value);
  if (change.mode) calls::set_mode(slot, channel, *change.mode);
  if (change.preset) calls::set_preset_value(slot, channel, *change.preset);
  // A change that sets index_latch_enable never reaches the clear, whatever clear_latched_index
  // says. check_change does not look at the clear; on a module without the feature it is skipped
  // silently.
  if (change.index_latch_enable) {
    calls::set_index_latch_status(slot, channel, *change.index_latch_enable != 0 ? 1 : 0);
  } else if (change.clear_latched_index &&
             has_feature(Feature::ClearLatchedIndex, module.generation, module.firmware)) {
    calls::clear_latched_index(slot, channel);
  }
  if (change.trigger_out) {
    calls::config_trigger_out(slot, channel, *change.trigger_out != 0 ? 1 : 0);
  }
  if (change.first_trig_position) {
    calls::set_first_trig_position(slot, channel, *change.first_trig_position);
  }
  // Either half may be given alone, so both go on as optionals.
  if (change.trig_distance || change.distance_selector) {
    set_trig_distance(slot, channel, change.distance_selector, change.trig_distance);
  }
}

}  // namespace

bool ChannelChange::empty() const {
  for (const Field *setting : channel_fields()) {
    if ((this->*setting->channel_member).has_value()) return false;
  }
  return !clear_latched_index;
}

// at() throws std::out_of_range for a bad index, a negative one included since the cast makes it
// huge. Asking for a channel creates its change, which SlotChange::empty still counts as nothing
// until something is filled in.
ChannelChange &SlotChange::channel(int channel) {
  std::optional<ChannelChange> &change = channels.at(static_cast<std::size_t>(channel));
  if (!change) change.emplace();
  return *change;
}

bool SlotChange::empty() const {
  for (const std::optional<ChannelChange> &change : channels) {
    if (change && !change->empty()) return false;
  }
  return !ext_signal.has_value();
}

std::optional<ChangeProblem> check_change(const SlotChange &change, const SlotInfo &module) {
  for (int c = 0; c < kChannelCount; ++c) {
    const std::optional<ChannelChange> &channel = change.channels[static_cast<std::size_t>(c)];
    if (!channel) continue;
    for (const Field *setting : channel_fields()) {
      if (const std::optional<int> &value = (*channel).*setting->channel_member) {
        if (auto problem = check_value(*setting, *value, c, module)) return problem;
      }
    }
  }
  for (const Field *setting : slot_fields()) {
    if (const std::optional<int> &value = change.*setting->slot_member) {
      // -1 stands for no channel, as the setting belongs to the slot.
      if (auto problem = check_value(*setting, *value, -1, module)) return problem;
    }
  }
  return std::nullopt;
}

void apply_change(const SlotChange &change, const SlotInfo &module) {
  if (std::optional<ChangeProblem> problem = check_change(change, module)) {
    throw ChangeRefused{std::move(*problem)};
  }
  // A driver refusal from here on throws Refusal and leaves the writes already made in place.
  for (int c = 0; c < kChannelCount; ++c) {
    if (const std::optional<ChannelChange> &channel =
            change.channels[static_cast<std::size_t>(c)]) {
      apply_channel(module.slot, c, *channel, module);
    }
  }
  if (change.ext_signal) {
    calls::set_ex_signal(module.slot, static_cast<unsigned char>(*change.ext_signal));
  }
}

}  // namespace quillon
