// What the module in the bound slot offers, by generation and firmware
// level, and why a feature is missing when it is. Both answers are
// module_access's (has_feature, lacking_text); this adds what the page says
// while no module is bound.
#pragma once

#include <QString>
#include <optional>

#include "quillon/module.hpp"

namespace quillon {

// "Vorell", "Marden", or empty when no module is bound.
QString GenerationName(std::optional<Generation> generation);

class ModuleFeatures {
 public:
  ModuleFeatures() = default;
  // No generation: no module is bound (none chosen yet, or its Init failed).
  ModuleFeatures(std::optional<Generation> generation, int firmware, int slot)
      : generation_(generation), firmware_(firmware), slot_(slot) {}

  bool has(Feature feature) const;
  // Empty when the module has the feature; otherwise one sentence for the
  // disabled control's tooltip.
  QString why_not(Feature feature) const;

  std::optional<Generation> generation() const { return generation_; }
  int firmware() const { return firmware_; }
  // The bound module as module_access describes it; nothing when none is.
  std::optional<SlotInfo> slot_info() const;

 private:
  std::optional<Generation> generation_;
  int firmware_ = 0;
  int slot_ = -1;
};

}  // namespace quillon
