/*
 * Puts emulated modules on the process-wide backplane, counts the writes that reach it, and
 * compares what a module reads back with the field table or with a change just sent. The checking
 * functions return the first problem as text, or an empty string, so they can be chained. The rack
 * and the counter both alter the one Backplane instance when built and undo that when destroyed,
 * so two of either kind must not overlap.
 */
#include "harness/module_checks.hpp"

#include "quillon/fields.hpp"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/module_model.hpp"
#include "zuksdk/emu/vorell_module.hpp"

namespace fuzzing {

namespace {

constexpr std::int64_t kClockStart = 1'000'000;  // ns

// A negative channel stands for a setting of the whole slot, and the channel part is then left
// out.
std::string where(const quillon::SlotInfo &module, int channel, const quillon::Field &field) {
  return quillon::module_text(module) +
         (channel < 0 ? "" : ", channel " + std::to_string(channel)) + ": " +
         std::string(field.key);
}

// Judges one reading in three steps: a setting the module's generation and firmware lack must read
// as nothing, one it has must read as something, and that value must lie within the row's
// inclusive min and max.
std::string value_problem(const quillon::SlotInfo &module, int channel, const quillon::Field &field,
                          const std::optional<int> &value) {
  const bool has = quillon::available_on(field, module.generation, module.firmware);
  if (!has) {
    return value ? where(module, channel, field) + " reads " + std::to_string(*value) +
                       " on a module that lacks it"
                 : "";
  }
  // A filter register holding no known code reads as nothing; every other
  // setting the module has reads back.
  if (!value) return where(module, channel, field) + " reads nothing";
  // The limits, and the allowed values in the message, are taken from the row field_for gives for
  // this generation, not from the field passed in.
  const quillon::Field &row = quillon::field_for(field, module.generation);
  if (*value < row.min || *value > row.max) {
    return where(module, channel, field) + " reads " + std::to_string(*value) + ", outside " +
           quillon::allowed_values(row);
  }
  return "";
}

}  // namespace

EmulatedRack::EmulatedRack()
    : clock_(std::make_shared<zuksdk::emu::ManualClock>(zuksdk::emu::Nanoseconds(kClockStart))) {
  using namespace zuksdk::emu;
  devices_[0] = std::make_shared<MardenModule>(clock_);
  devices_[1] = std::make_shared<VorellModule>(clock_, ModuleModel::kVorellIndexLatchFirmware);
  // One below the constant, so slots 1 and 2 hold the same kind of module on either side of that
  // firmware level.
  devices_[2] = std::make_shared<VorellModule>(clock_, ModuleModel::kVorellIndexLatchFirmware - 1);
  auto &backplane = zuksdk::Backplane::instance();
  backplane.clear();
  for (int slot = 0; slot < kModules; ++slot) backplane.install(slot, devices_.at(slot));
  for (int slot = 0; slot < kModules; ++slot) {
    const std::optional<quillon::SlotInfo> info = quillon::attach_slot(slot);
    if (!info) throw std::logic_error("an emulated module does not answer");
    infos_.at(slot) = *info;
  }
}

EmulatedRack::~EmulatedRack() {
  zuksdk::Backplane::instance().clear();
}

std::string EmulatedRack::model_problem() const {
  for (int slot = 0; slot < kModules; ++slot) {
    if (const char *problem = zuksdk::emu::ModuleModel::check(devices_.at(slot)->state())) {
      return "slot " + std::to_string(slot) + " left outside its model's range: " + problem;
    }
  }
  return "";
}

WriteCounter::WriteCounter() {
  // The callback holds this object's address, so it must be taken out before the counter dies. A
  // copy would not be the object being counted into.
  zuksdk::Backplane::instance().set_observer([this](const zuksdk::BusAccess &access) {
    if (access.kind != zuksdk::BusAccess::Kind::Write) return;
    const bool in_slot = access.slot >= 0 && access.slot < zuksdk::kSlotCount;
    // Writes aimed at no real slot share the extra last element: slot -1 lands at index
    // kSlotCount, slot 1 at index 1.
    ++writes_.at(in_slot ? static_cast<std::size_t>(access.slot) : zuksdk::kSlotCount);
  });
}

WriteCounter::~WriteCounter() {
  zuksdk::Backplane::instance().set_observer(nullptr);
}

std::size_t WriteCounter::total() const {
  std::size_t sum = 0;
  for (const std::size_t n : writes_) sum += n;
  return sum;
}

// With five writes to slot 1 and two elsewhere, outside(1) gives 7 - 5 = 2. A slot out of range
// owns no writes, so the whole total comes back.
std::size_t WriteCounter::outside(int slot) const {
  const bool in_slot = slot >= 0 && slot < zuksdk::kSlotCount;
  return total() - (in_slot ? writes_.at(static_cast<std::size_t>(slot)) : 0);
}

std::string settings_problem(const quillon::SlotInfo &module) {
  const quillon::SlotSettings held = quillon::slot_settings(module.slot);
  for (int channel = 0; channel < quillon::kChannelCount; ++channel) {
    for (const quillon::Field *field : quillon::channel_fields()) {
      std::string problem = value_problem(module, channel, *field,
                                          held.channels.at(channel).*(field->channel_member));
      if (!problem.empty()) return problem;
    }
  }
  for (const quillon::Field *field : quillon::slot_fields()) {
    std::string problem = value_problem(module, -1, *field, held.*(field->slot_member));
    if (!problem.empty()) return problem;
  }
  return "";
}

std::string holds_problem(const quillon::SlotInfo &module, const quillon::SlotChange &change) {
  const quillon::SlotSettings held = quillon::slot_settings(module.slot);
  // A setting the change leaves empty is passed over. Comparing the optionals themselves makes a
  // reading of nothing count as a difference from any value sent.
  const auto compare = [&](int channel, const quillon::Field &field, const std::optional<int> &sent,
                           const std::optional<int> &read) -> std::string {
    if (!sent || read == sent) return "";
    return where(module, channel, field) + " was set to " + std::to_string(*sent) + " but reads " +
           (read ? std::to_string(*read) : std::string("nothing"));
  };
  for (int channel = 0; channel < quillon::kChannelCount; ++channel) {
    const std::optional<quillon::ChannelChange> &sent = change.channels.at(channel);
    if (!sent) continue;
    for (const quillon::Field *field : quillon::channel_fields()) {
      std::string problem = compare(channel, *field, (*sent).*(field->channel_member),
                                    held.channels.at(channel).*(field->channel_member));
      if (!problem.empty()) return problem;
    }
  }
  for (const quillon::Field *field : quillon::slot_fields()) {
    std::string problem =
        compare(-1, *field, change.*(field->slot_member), held.*(field->slot_member));
    if (!problem.empty()) return problem;
  }
  return "";
}

std::string accepted_problem(const EmulatedRack &rack, const quillon::SlotInfo &module,
                             const quillon::SlotChange &change) {
  // A later check runs only while no problem is found, so a setting that did not hold is reported
  // ahead of a range problem it may have caused.
  std::string problem = holds_problem(module, change);
  if (problem.empty()) problem = settings_problem(module);
  if (problem.empty()) problem = rack.model_problem();
  return problem;
}

}  // namespace fuzzing
