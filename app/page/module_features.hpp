// What the module in the bound slot offers, by generation and firmware
// level, and why a feature is missing when it is.
#pragma once

#include <QString>
#include <cstdint>

namespace quillon {

// Generation of the module the page is bound to; None until an Init
// succeeds and again after one fails.
enum class ModuleGeneration { None, Vorell, Marden };

QString GenerationName(ModuleGeneration generation);

enum class Feature {
  Counter,               // position, reset, preset, mode, inversion, index line
  LowPassFilter,         // Marden
  ExternalTrigger,       // mode, latched position, external signal: Marden
  TriggerOutput,         // output, first position, distance, next position: Marden
  IndexLatchedPosition,  // Marden
  ClearLatchedIndex,     // Marden; Vorell from firmware 4
  IndexLatchEnable,      // Vorell from firmware 4
  Frequency,             // Vorell from firmware 3
};

class ModuleFeatures {
 public:
  ModuleFeatures() = default;
  ModuleFeatures(ModuleGeneration generation, std::int32_t firmware, int slot)
      : generation_(generation), firmware_(firmware), slot_(slot) {}

  bool has(Feature feature) const;
  // Empty when the module has the feature; otherwise one sentence for the
  // disabled control's tooltip.
  QString why_not(Feature feature) const;

  ModuleGeneration generation() const { return generation_; }
  std::int32_t firmware() const { return firmware_; }

 private:
  ModuleGeneration generation_ = ModuleGeneration::None;
  std::int32_t firmware_ = 0;
  int slot_ = -1;
};

}  // namespace quillon
