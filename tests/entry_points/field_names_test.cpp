// Every way a setting reaches a module names it by its row of the field
// table: quillon-cli's options and settings columns, the agent's JSON keys,
// the Sparkplug B settings metrics and the profile's keys. For each kind of
// module, each front end names exactly the table's settings that module has,
// and a value sent under a setting's name lands in that setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "commands.hpp"
#include "quillon/fields.hpp"
#include "quillon/module.hpp"
#include "quillon/profile.hpp"
#include "sparkplug/session.hpp"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

namespace quillon {
// Settings as their profile text, in failure messages.
void PrintTo(const SlotSettings &settings, std::ostream *out) {
  Profile profile;
  static_cast<SlotSettings &>(profile) = settings;
  *out << to_json(profile).dump();
}
}  // namespace quillon

namespace {

using quillon::Field;
using quillon::Generation;

class NeverStop : public quillon::cli::StopSignal {
 public:
  bool wait_until(std::chrono::steady_clock::time_point) override { return false; }
};

struct Module {
  std::string name;
  Generation generation;
  int firmware;
};

std::ostream &operator<<(std::ostream &out, const Module &module) {
  return out << module.name;
}

class FieldNames : public ::testing::TestWithParam<Module> {
 protected:
  void SetUp() override {
    auto &backplane = zuksdk::Backplane::instance();
    backplane.clear();
    const Module &m = GetParam();
    if (m.generation == Generation::Marden) {
      backplane.install(kSlot, std::make_shared<zuksdk::emu::MardenModule>(clock_));
    } else {
      backplane.install(kSlot, std::make_shared<zuksdk::emu::VorellModule>(clock_, m.firmware));
    }
    info_ = {kSlot, m.generation, m.firmware};
    // The driver learns the module's generation at Init.
    ASSERT_TRUE(quillon::open_slot(kSlot).has_value());
  }
  void TearDown() override { zuksdk::Backplane::instance().install_default_population(); }

  // The table's settings this module has, by key.
  std::vector<std::string> channel_keys() const {
    std::vector<std::string> keys;
    for (const Field *f : quillon::channel_fields()) {
      if (quillon::available_on(*f, info_.generation, info_.firmware)) keys.emplace_back(f->key);
    }
    return keys;
  }
  std::vector<std::string> slot_keys() const {
    std::vector<std::string> keys;
    for (const Field *f : quillon::slot_fields()) {
      if (quillon::available_on(*f, info_.generation, info_.firmware)) keys.emplace_back(f->key);
    }
    return keys;
  }

  int cli(const std::vector<std::string> &args, std::string *out_text = nullptr) {
    std::ostringstream out;
    std::ostringstream err;
    NeverStop never;
    const int code = quillon::cli::run(args, out, err, never);
    if (out_text != nullptr) *out_text = out.str();
    EXPECT_EQ(code, 0) << err.str();
    return code;
  }

  // A value of the setting other than its power-up 0.
  static int sample_value(const Field &field) { return field.max == 0 ? field.min : 1; }

  static constexpr int kSlot = 2;
  std::shared_ptr<zuksdk::emu::ManualClock> clock_ = std::make_shared<zuksdk::emu::ManualClock>();
  quillon::SlotInfo info_{};
};

// "set", "trigger" or "ext-signal": the command and operation of a setting.
std::string command_of(const Field &field) {
  switch (field.group) {
    case quillon::SettingGroup::Counter:
      return "set";
    case quillon::SettingGroup::Trigger:
      return "trigger";
    case quillon::SettingGroup::Slot:
      return "ext-signal";
    case quillon::SettingGroup::None:
      break;
  }
  return "none";
}

TEST_P(FieldNames, ProfileKeysAreTheSettingsTheModuleHas) {
  const nlohmann::ordered_json document = quillon::to_json(quillon::read_profile(info_));
  std::vector<std::string> keys;
  for (const auto &item : document["channels"][0].items()) keys.push_back(item.key());
  std::vector<std::string> expected{"channel"};
  for (const std::string &key : channel_keys()) expected.push_back(key);
  EXPECT_EQ(keys, expected);
  for (const std::string &key : slot_keys()) EXPECT_TRUE(document.contains(key)) << key;
  for (const Field *f : quillon::slot_fields()) {
    if (!quillon::available_on(*f, info_.generation, info_.firmware)) {
      EXPECT_FALSE(document.contains(f->key)) << f->key;
    }
  }
}

TEST_P(FieldNames, CliSettingsColumnsAreEveryKeyOfTheTable) {
  std::string out;
  cli({"config", "--slot", std::to_string(kSlot), "--format", "csv"}, &out);
  const std::string header = out.substr(0, out.find('\n'));
  std::string expected = "slot,generation,firmware";
  for (const Field *f : quillon::slot_fields()) expected += "," + std::string(f->key);
  expected += ",channel";
  for (const Field *f : quillon::channel_fields()) expected += "," + std::string(f->key);
  EXPECT_EQ(header, expected);
}

TEST_P(FieldNames, SparkplugSettingsMetricsAreTheSettingsTheModuleHas) {
  std::vector<std::string> channel0;
  std::vector<std::string> slot;
  for (const auto &def : quillon::agent::sparkplug::device_metrics(info_)) {
    if (!def.writable()) continue;
    EXPECT_EQ(def.name.find(std::string(def.setting->metric)) != std::string::npos, true)
        << def.name;
    if (def.channel == 0) channel0.emplace_back(def.setting->key);
    if (def.channel < 0) slot.emplace_back(def.setting->key);
  }
  EXPECT_EQ(channel0, channel_keys());
  EXPECT_EQ(slot, slot_keys());
}

// Each setting the module has, sent alone under its name by quillon-cli
// (the option) and by an agent command (the JSON key), is read back in that
// setting and nowhere else.
TEST_P(FieldNames, EachSettingSentByItsNameLandsInItsMember) {
  for (const Field *f : quillon::setting_fields()) {
    if (!quillon::available_on(*f, info_.generation, info_.firmware)) continue;
    const Field &field = quillon::field_for(*f, info_.generation);
    const int value = sample_value(field);
    const bool channel = f->channel_member != nullptr;
    // The settings as they were with this one changed to the value. Read
    // without another Init, which on a Marden sets the distance modes back
    // to 0.
    const auto expected = [&] {
      quillon::SlotSettings settings = quillon::slot_settings(kSlot);
      if (channel) {
        settings.channels[1].*f->channel_member = value;
      } else {
        settings.*f->slot_member = value;
      }
      return settings;
    };

    SetUp();
    const quillon::SlotSettings by_cli = expected();
    std::vector<std::string> args{command_of(*f), "--slot", std::to_string(kSlot)};
    if (channel) args.insert(args.end(), {"--channel", "1"});
    args.insert(args.end(), {quillon::option_name(*f), std::to_string(value)});
    cli(args);
    EXPECT_EQ(quillon::slot_settings(kSlot), by_cli) << "quillon-cli " << quillon::option_name(*f);

    SetUp();
    nlohmann::json command{{"op", command_of(*f)}, {std::string(f->key), value}};
    if (channel) command["channel"] = 1;
    const auto parsed = quillon::agent::parse_command(command.dump(), 1 << 20);
    const auto *checked = std::get_if<quillon::agent::Command>(&parsed);
    ASSERT_NE(checked, nullptr) << std::get<quillon::agent::CommandError>(parsed).message;
    ASSERT_FALSE(quillon::agent::check_for_module(*checked, info_).has_value()) << f->key;
    const quillon::SlotSettings by_agent = expected();
    quillon::agent::execute(info_, checked->action);
    EXPECT_EQ(quillon::slot_settings(kSlot), by_agent) << "agent " << f->key;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfModule, FieldNames,
                         ::testing::Values(Module{"Marden", Generation::Marden, 0x21},
                                           Module{"VorellFirmware4", Generation::Vorell, 4},
                                           Module{"VorellFirmware3", Generation::Vorell, 3}),
                         [](const auto &info) { return info.param.name; });

}  // namespace
