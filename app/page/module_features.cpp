/*
 * Answers which features the bound module offers; while no generation is known, has() is false for
 * any feature and why_not() speaks of the slot instead.
 */
#include "page/module_features.hpp"

namespace quillon {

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
    // A negative slot means none is chosen yet; slot 0 is a real one.
    return slot_ < 0 ? QStringLiteral("Choose a slot first")
                     : QStringLiteral("No module answered in slot %1").arg(slot_);
  }
  return QString::fromStdString(lacking_text(feature, *generation_, firmware_));
}

}  // namespace quillon
