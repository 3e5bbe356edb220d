/*
 * Works out what a module can show and turns its settings into text. ReadModuleInfo fills in slot,
 * firmware and generation; the feature queries and ReadSettings then decide from that stored
 * generation and firmware. An unknown generation is dealt with before it is dereferenced: no
 * frequency, all event kinds, no settings.
 */
#include "live/module_info.hpp"

#include "quillon/driver_calls.hpp"
#include "quillon/fields.hpp"

namespace quillon::live {

namespace {

const QString kRefused = QStringLiteral("--");

QString Key(const Field &field) {
  // The length is passed along, so the key needs no terminating null.
  return QString::fromLatin1(field.key.data(), static_cast<qsizetype>(field.key.size()));
}

QString Key(int channel, const Field &field) {
  return QStringLiteral("ch%1.%2").arg(channel).arg(Key(field));
}

QString Text(const std::optional<int> &value) {
  return value ? QString::number(*value) : kRefused;
}

}  // namespace

bool ModuleInfo::measures_frequency() const {
  return generation && has_feature(Feature::Frequency, *generation, firmware);
}

std::vector<EventKind> ModuleInfo::event_kinds() const {
  if (!generation) {
    return {EventKind::IndexLatched, EventKind::ExtTrigLatched, EventKind::NextMoved,
            EventKind::IndexFlagSet, EventKind::ModuleReset};
  }
  std::vector<EventKind> kinds;
  if (has_feature(Feature::IndexLatchedPosition, *generation, firmware)) {
    kinds.push_back(EventKind::IndexLatched);
  }
  if (has_feature(Feature::ExternalTrigger, *generation, firmware)) {
    kinds.push_back(EventKind::ExtTrigLatched);
  }
  if (has_feature(Feature::TriggerOutput, *generation, firmware)) {
    kinds.push_back(EventKind::NextMoved);
  }
  if (has_feature(Feature::IndexLatchEnable, *generation, firmware)) {
    kinds.push_back(EventKind::IndexFlagSet);
  }
  // Only a Marden keeps a trace of its setup that power-up clears.
  if (*generation == Generation::Marden) kinds.push_back(EventKind::ModuleReset);
  return kinds;
}

QString GenerationText(std::optional<Generation> generation) {
  return generation ? QString::fromLatin1(generation_name(*generation)) : QStringLiteral("unknown");
}

ModuleInfo ReadModuleInfo(int slot) {
  ModuleInfo module;
  module.slot = slot;
  try {
    module.firmware = calls::firmware_version(slot);
  } catch (const Refusal &) {
    // A refused firmware read ends here with the slot set, firmware 0 and no generation; the probe
    // is not tried.
    return module;
  }
  module.generation = probe_generation(slot);
  return module;
}

std::vector<Setting> ReadSettings(const ModuleInfo &module) {
  std::vector<Setting> settings;
  // Leaves before slot_settings is called; the lambda below relies on this when it dereferences
  // the generation.
  if (!module.generation) return settings;
  const auto has = [&](const Field &field) {
    return available_on(field, *module.generation, module.firmware);
  };
  const SlotSettings read = slot_settings(module.slot);
  for (int c = 0; c < kChannels; ++c) {
    const ChannelSettings &channel = read.channels[static_cast<std::size_t>(c)];
    for (const Field *field : channel_fields()) {
      // The -> binds tighter than .*, so the field's member pointer is fetched first, then applied
      // to this channel. Channel 0, key "mode" and value 3 give "ch0.mode" and "3".
      if (has(*field)) settings.emplace_back(Key(c, *field), Text(channel.*field->channel_member));
    }
  }
  for (const Field *field : slot_fields()) {
    if (has(*field)) settings.emplace_back(Key(*field), Text(read.*field->slot_member));
  }
  return settings;
}

}  // namespace quillon::live
