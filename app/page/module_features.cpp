#include "page/module_features.hpp"

namespace quillon {

namespace {

constexpr std::int32_t kFrequencyFirmware = 3;
constexpr std::int32_t kIndexLatchFirmware = 4;

QString Hex(std::int32_t value) {
  return QStringLiteral("0x") + QString::number(value, 16).toUpper();
}

}  // namespace

QString GenerationName(ModuleGeneration generation) {
  switch (generation) {
    case ModuleGeneration::Vorell:
      return QStringLiteral("Vorell");
    case ModuleGeneration::Marden:
      return QStringLiteral("Marden");
    case ModuleGeneration::None:
      break;
  }
  return {};
}

bool ModuleFeatures::has(Feature feature) const {
  const bool vorell = generation_ == ModuleGeneration::Vorell;
  const bool marden = generation_ == ModuleGeneration::Marden;
  switch (feature) {
    case Feature::Counter:
      return vorell || marden;
    case Feature::LowPassFilter:
    case Feature::ExternalTrigger:
    case Feature::TriggerOutput:
    case Feature::IndexLatchedPosition:
      return marden;
    case Feature::ClearLatchedIndex:
      return marden || (vorell && firmware_ >= kIndexLatchFirmware);
    case Feature::IndexLatchEnable:
      return vorell && firmware_ >= kIndexLatchFirmware;
    case Feature::Frequency:
      return vorell && firmware_ >= kFrequencyFirmware;
  }
  return false;
}

QString ModuleFeatures::why_not(Feature feature) const {
  if (has(feature)) return {};
  if (generation_ == ModuleGeneration::None) {
    return slot_ < 0 ? QStringLiteral("Choose a slot first")
                     : QStringLiteral("No module answered in slot %1").arg(slot_);
  }
  const QString firmware = Hex(firmware_);
  switch (feature) {
    case Feature::Counter:
      break;
    case Feature::LowPassFilter:
      return QStringLiteral("A Vorell has no input low-pass filter");
    case Feature::ExternalTrigger:
      return QStringLiteral("A Vorell has no external trigger");
    case Feature::TriggerOutput:
      return QStringLiteral("A Vorell has no trigger output");
    case Feature::IndexLatchedPosition:
      return QStringLiteral("A Vorell keeps no index latched position");
    case Feature::ClearLatchedIndex:
      return QStringLiteral(
                 "A Vorell below firmware 0x4 has no index latch to clear (this one has %1)")
          .arg(firmware);
    case Feature::IndexLatchEnable:
      return generation_ == ModuleGeneration::Marden
                 ? QStringLiteral(
                       "A Marden latches every index pulse; only a Vorell from "
                       "firmware 0x4 has this switch")
                 : QStringLiteral(
                       "A Vorell below firmware 0x4 has no index-latch switch (this "
                       "one has %1)")
                       .arg(firmware);
    case Feature::Frequency:
      return generation_ == ModuleGeneration::Marden
                 ? QStringLiteral("A Marden does not measure frequency")
                 : QStringLiteral("A Vorell measures frequency from firmware 0x3 (this one has %1)")
                       .arg(firmware);
  }
  return {};
}

}  // namespace quillon
