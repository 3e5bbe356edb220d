// What live monitoring knows of the module it reads: the generation and
// firmware level (so that the plot offers only what the module can show) and
// every setting read back through module_access (for the exported record).
#pragma once

#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "live/live_events.hpp"
#include "quillon/module.hpp"

namespace quillon::live {

struct ModuleInfo {
  int slot = -1;
  // Nothing while the module is not known.
  std::optional<Generation> generation;
  int firmware = 0;

  // Whether the module measures its input frequency.
  bool measures_frequency() const;
  // The latch events the module's readings can show, in EventKind order:
  // a Marden latches the index and the external trigger and moves its next
  // position, and its power-up shows as a module reset; a Vorell with the
  // index-latch switch sets its latched index flag. Every kind while the
  // generation is unknown.
  std::vector<EventKind> event_kinds() const;
};

// "Marden", "Vorell" or "unknown".
QString GenerationText(std::optional<Generation> generation);

// Asks about the module in the slot (which must have been initialised): its
// firmware level, and its generation by module_access's one probe.
ModuleInfo ReadModuleInfo(int slot);

// One setting as read back: its key ("ch0.mode", "ext_signal", ...) and its
// value as text, "--" where the driver refused the read.
using Setting = std::pair<QString, QString>;

// Every setting of the module read back through module_access, keyed by
// the field table: each channel's settings ("chC." and the field's key) in
// channel order and the table's order, then the slot's own (the field's
// key). Settings the module's generation or firmware lacks are left out.
std::vector<Setting> ReadSettings(const ModuleInfo &module);

}  // namespace quillon::live
