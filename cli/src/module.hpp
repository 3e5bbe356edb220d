// The module in a slot as quillon-cli prints it: the shared module access of
// quillon/module.hpp, with readings and settings as output records.
#pragma once

#include <optional>
#include <string>

#include "output.hpp"
#include "quillon/module.hpp"

namespace quillon::cli {

using quillon::attach_slot;
using quillon::Generation;
using quillon::generation_name;
using quillon::Refusal;
using quillon::result_name;
using quillon::SlotInfo;

// The slot's own values: slot, generation, firmware.
Record slot_record(const SlotInfo &info);

// Every reading of a channel; readings the driver refuses on this module are
// NotAvailable. Fields: channel, position, index, index_latched_position,
// ext_trig_latched_position, next_position, frequency_hz, latched,
// latch_enabled.
Record read_channel(int slot, int channel);

// A channel's settings as the driver reads them back: channel, then every
// setting of a channel in the field table's order, under its key; one the
// module lacks is NotAvailable.
Record channel_settings(int slot, int channel);

// The slot's own settings (the external signal selection), the same way.
Record slot_settings(int slot);

}  // namespace quillon::cli
