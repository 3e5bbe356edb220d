#include "live/module_info.hpp"

#include "quillon/driver_calls.hpp"

namespace quillon::live {

namespace {

const QString kRefused = QStringLiteral("--");

QString Key(int channel, const char *name) {
  return QStringLiteral("ch%1.%2").arg(channel).arg(QLatin1String(name));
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
            EventKind::IndexFlagSet};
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
    return module;
  }
  module.generation = probe_generation(slot);
  return module;
}

std::vector<Setting> ReadSettings(const ModuleInfo &module) {
  std::vector<Setting> settings;
  if (!module.generation) return settings;
  const int slot = module.slot;
  const auto has = [&](Feature feature) {
    return has_feature(feature, *module.generation, module.firmware);
  };
  for (int c = 0; c < kChannels; ++c) {
    const ChannelSettings read = channel_settings(slot, c);
    settings.emplace_back(Key(c, "mode"), Text(read.mode));
    settings.emplace_back(Key(c, "xor"), Text(read.xor_value));
    settings.emplace_back(Key(c, "preset"), Text(read.preset));
    if (has(Feature::LowPassFilter)) {
      settings.emplace_back(Key(c, "low_pass_filter"), Text(read.filter));
    }
    if (has(Feature::ExternalTrigger)) {
      settings.emplace_back(Key(c, "ex_trig_mode"), Text(read.ext_trig_mode));
    }
    if (has(Feature::TriggerOutput)) {
      settings.emplace_back(Key(c, "trigger_output"), Text(read.trigger_out));
      settings.emplace_back(Key(c, "first_trig_position"), Text(read.first_trig_position));
      settings.emplace_back(Key(c, "trig_distance_mode"), Text(read.distance_selector));
      settings.emplace_back(Key(c, "trig_distance"), Text(read.trig_distance));
    }
    if (has(Feature::IndexLatchEnable)) {
      settings.emplace_back(Key(c, "index_latch"), Text(read.index_latch_enable));
    }
  }
  if (has(Feature::ExternalTrigger)) {
    settings.emplace_back(QStringLiteral("ex_signal"), Text(ext_signal(slot)));
  }
  return settings;
}

}  // namespace quillon::live
