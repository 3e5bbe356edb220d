#include "live/module_info.hpp"

#include "zuk_Vorell_UWP_x64.h"

namespace quillon::live {

namespace {

constexpr int kFirstFrequencyFirmware = 3;
constexpr int kFirstIndexLatchFirmware = 4;

const QString kRefused = QStringLiteral("--");

QString Key(int channel, const char *name) {
  return QStringLiteral("ch%1.%2").arg(channel).arg(QLatin1String(name));
}

// The value of a getter of one int, or "--" when the driver refused it.
template <class Get>
QString IntSetting(Get get, int slot, int channel) {
  int value = 0;
  return get(slot, channel, &value) == ZUK_OK ? QString::number(value) : kRefused;
}

}  // namespace

bool ModuleInfo::measures_frequency() const {
  return generation == Generation::Vorell && firmware >= kFirstFrequencyFirmware;
}

std::vector<EventKind> ModuleInfo::event_kinds() const {
  switch (generation) {
    case Generation::Marden:
      return {EventKind::IndexLatched, EventKind::ExTrigLatched, EventKind::NextMoved};
    case Generation::Vorell:
      if (firmware >= kFirstIndexLatchFirmware) return {EventKind::IndexFlagSet};
      return {};
    case Generation::Unknown:
      break;
  }
  return {EventKind::IndexLatched, EventKind::ExTrigLatched, EventKind::NextMoved,
          EventKind::IndexFlagSet};
}

QString GenerationText(Generation generation) {
  switch (generation) {
    case Generation::Marden:
      return QStringLiteral("Marden");
    case Generation::Vorell:
      return QStringLiteral("Vorell");
    case Generation::Unknown:
      break;
  }
  return QStringLiteral("unknown");
}

ModuleInfo ReadModuleInfo(int slot) {
  ModuleInfo module;
  module.slot = slot;
  const short firmware = zuk_Vorell_GetFirmwareVersion(slot);
  if (firmware < 0) return module;
  module.firmware = firmware;
  int level = 0;
  module.generation = zuk_Vorell_GetLowPassFilter(slot, 0, &level) == ZUK_OK ? Generation::Marden
                                                                             : Generation::Vorell;
  return module;
}

std::vector<Setting> ReadSettings(const ModuleInfo &module) {
  std::vector<Setting> settings;
  if (module.generation == Generation::Unknown) return settings;
  const int slot = module.slot;
  const bool marden = module.generation == Generation::Marden;
  for (int c = 0; c < kChannels; ++c) {
    settings.emplace_back(Key(c, "mode"), IntSetting(&zuk_Vorell_GetMode, slot, c));
    settings.emplace_back(Key(c, "xor"), IntSetting(&zuk_Vorell_GetXOR, slot, c));
    settings.emplace_back(Key(c, "preset"), IntSetting(&zuk_Vorell_GetPresetValue, slot, c));
    if (marden) {
      settings.emplace_back(Key(c, "low_pass_filter"),
                            IntSetting(&zuk_Vorell_GetLowPassFilter, slot, c));
      unsigned char mode = 0;
      settings.emplace_back(
          Key(c, "ex_trig_mode"),
          zuk_Vorell_GetExTrigMode(slot, c, &mode) == ZUK_OK ? QString::number(mode) : kRefused);
      unsigned char enable = 0;
      settings.emplace_back(Key(c, "trigger_output"),
                            zuk_Vorell_GetTriggerOutConfig(slot, c, &enable) == ZUK_OK
                                ? QString::number(enable)
                                : kRefused);
      settings.emplace_back(Key(c, "first_trig_position"),
                            IntSetting(&zuk_Vorell_GetFirstTrigPosition, slot, c));
      int selector = 0;
      int distance = 0;
      const bool read = zuk_Vorell_GetTrigDistance(slot, c, &selector, &distance) == ZUK_OK;
      settings.emplace_back(Key(c, "trig_distance_mode"),
                            read ? QString::number(selector) : kRefused);
      settings.emplace_back(Key(c, "trig_distance"), read ? QString::number(distance) : kRefused);
    } else if (module.firmware >= kFirstIndexLatchFirmware) {
      int latched = 0;
      int enabled = 0;
      settings.emplace_back(Key(c, "index_latch"),
                            zuk_Vorell_GetIndexLatchStatus(slot, c, &latched, &enabled) == ZUK_OK
                                ? QString::number(enabled)
                                : kRefused);
    }
  }
  if (marden) {
    unsigned char signal = 0;
    settings.emplace_back(
        QStringLiteral("ex_signal"),
        zuk_Vorell_GetExSignal(slot, &signal) == ZUK_OK ? QString::number(signal) : kRefused);
  }
  return settings;
}

}  // namespace quillon::live
