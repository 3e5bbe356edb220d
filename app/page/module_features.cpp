#include "page/module_features.hpp"

namespace quillon {

namespace {

QString Hex(int value) {
  return QStringLiteral("0x") + QString::number(value, 16).toUpper();
}

}  // namespace

QString GenerationName(std::optional<Generation> generation) {
  return generation ? QString::fromLatin1(generation_name(*generation)) : QString();
}

bool ModuleFeatures::has(Feature feature) const {
  return generation_ && has_feature(feature, *generation_, firmware_);
}

std::optional<SlotInfo> ModuleFeatures::slot_info() const {
  if (!generation_) return std::nullopt;
  return SlotInfo{slot_, *generation_, firmware_};
}

QString ModuleFeatures::why_not(Feature feature) const {
  if (has(feature)) return {};
  if (!generation_) {
    return slot_ < 0 ? QStringLiteral("Choose a slot first")
                     : QStringLiteral("No module answered in slot %1").arg(slot_);
  }
  const bool marden = *generation_ == Generation::Marden;
  const QString firmware = Hex(firmware_);
  // The firmware level from which a Vorell has a feature, as the sentences
  // name it: the lowest level has_feature answers yes for.
  const auto from = [](Feature needed) {
    int level = 0;
    while (level < 0x100 && !has_feature(needed, Generation::Vorell, level)) ++level;
    return Hex(level);
  };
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
                 "A Vorell below firmware %1 has no index latch to clear (this one has %2)")
          .arg(from(Feature::ClearLatchedIndex), firmware);
    case Feature::IndexLatchEnable:
      return marden ? QStringLiteral(
                          "A Marden latches every index pulse; only a Vorell from "
                          "firmware %1 has this switch")
                          .arg(from(Feature::IndexLatchEnable))
                    : QStringLiteral(
                          "A Vorell below firmware %1 has no index-latch switch (this "
                          "one has %2)")
                          .arg(from(Feature::IndexLatchEnable), firmware);
    case Feature::Frequency:
      return marden
                 ? QStringLiteral("A Marden does not measure frequency")
                 : QStringLiteral("A Vorell measures frequency from firmware %1 (this one has %2)")
                       .arg(from(Feature::Frequency), firmware);
  }
  return {};
}

}  // namespace quillon
