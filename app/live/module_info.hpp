// What live monitoring knows of the module it reads: the generation and
// firmware level (so that the plot offers only what the module can show) and
// every setting read back through the driver (for the exported record).
#pragma once

#include <QString>
#include <utility>
#include <vector>

#include "live/live_events.hpp"

namespace quillon::live {

enum class Generation { Unknown, Vorell, Marden };

struct ModuleInfo {
  int slot = -1;
  Generation generation = Generation::Unknown;
  int firmware = 0;

  // A Vorell measures its input frequency from firmware level 3 on.
  bool measures_frequency() const;
  // The latch events the module's readings can show, in EventKind order:
  // a Marden latches the index and the external trigger and moves its next
  // position; a Vorell from firmware level 4 on sets its latched index flag.
  // Every kind while the generation is unknown.
  std::vector<EventKind> event_kinds() const;
};

// "Marden", "Vorell" or "unknown".
QString GenerationText(Generation generation);

// Asks the driver about the module in the slot (which must have been
// initialised): its firmware level, and its generation by whether it has an
// input filter (only a Marden does; asking changes nothing).
ModuleInfo ReadModuleInfo(int slot);

// One setting as read back: its key ("ch0.mode", "ex_signal", ...) and its
// value as text, "--" where the driver refused the read.
using Setting = std::pair<QString, QString>;

// Every setting of the module read back through the driver's getters, the
// channels' in channel order, then the slot's own. Settings the module's
// generation or firmware lacks are left out.
std::vector<Setting> ReadSettings(const ModuleInfo &module);

}  // namespace quillon::live
