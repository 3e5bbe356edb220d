// The driver's own sequences are bound inside the library. This program
// defines zuk_Vorell_ResetEncoder and zuk_Vorell_ClearNextPosition itself, as
// a user's wrapper or mock would: its definitions come first in the process's
// symbol lookup, and they write nothing. The setters that run a reset or a
// re-arm as a step of their own must still write the driver's sequence.
#include <dlfcn.h>

#include <atomic>
#include <functional>
#include <string>

#include "register_trace.hpp"

namespace {
std::atomic<int> outside_reset_calls{0};
std::atomic<int> outside_clear_calls{0};
}  // namespace

extern "C" int zuk_Vorell_ResetEncoder(int, int) {
  ++outside_reset_calls;
  return ZUK_OK;
}
extern "C" int zuk_Vorell_ClearNextPosition(int, int) {
  ++outside_clear_calls;
  return ZUK_OK;
}

namespace {

using trace::R;
using trace::SlotState;
using trace::Step;
using trace::W;

// Registers, offsets from the slot's base.
constexpr std::uint8_t control(int ch) {
  return static_cast<std::uint8_t>(ch * 5 + 1);
}
constexpr std::uint8_t preset(int ch, int byte) {  // Marden, byte 0 least significant
  return static_cast<std::uint8_t>(ch * 4 + 20 + byte);
}
constexpr std::uint8_t first_trig(int ch, int byte) {
  return static_cast<std::uint8_t>(ch * 12 + 46 + byte);
}
constexpr std::uint8_t trig_distance(int ch, int byte) {
  return static_cast<std::uint8_t>(ch * 12 + 50 + byte);
}
constexpr std::uint8_t trig_out_control(int ch) {
  return static_cast<std::uint8_t>(ch * 12 + 53);
}
constexpr std::uint8_t kDistanceSelector = 95;

// What the control byte reads back as inside a reset: line levels beside the
// configuration, so that the masking shows.
constexpr std::uint8_t kControlReadBack = 0xAD;
// The trigger-output register inside a re-arm: enabled.
constexpr std::uint8_t kTrigOutEnabled = 0x01;

// The reset of a channel: read back, 0, then the configuration bits.
std::vector<Step> reset(int ch, std::uint8_t config_mask) {
  return {{R, control(ch), kControlReadBack},
          {W, control(ch), 0},
          {W, control(ch), static_cast<std::uint8_t>(kControlReadBack & config_mask)}};
}
// The re-arm of an enabled trigger output: enable bit 0, then 1 again.
std::vector<Step> rearm(int ch) {
  return {{R, trig_out_control(ch), kTrigOutEnabled},
          {W, trig_out_control(ch), 0},
          {W, trig_out_control(ch), kTrigOutEnabled}};
}
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct BindingCase {
  const char *name;
  SlotState slot;
  std::function<int()> call;
  std::vector<Step> expected;
};
void PrintTo(const BindingCase &c, std::ostream *out) {
  *out << c.name;
}

constexpr int kSlot = trace::kSlot;
constexpr std::uint8_t kMardenConfig = 0x1F;
constexpr std::uint8_t kVorellConfig = 0x07;

const BindingCase kCases[] = {
    {"SetModeOnMarden", trace::kMarden, [] { return zuk_Vorell_SetMode(kSlot, 1, 2); },
     std::vector<Step>{{W, control(1), 2 << 3}} + reset(1, kMardenConfig)},
    {"SetModeOnVorell", trace::Vorell(4), [] { return zuk_Vorell_SetMode(kSlot, 2, 3); },
     std::vector<Step>{{W, control(2), 3 << 1}} + reset(2, kVorellConfig)},
    {"SetXOROnMarden", trace::kMarden, [] { return zuk_Vorell_SetXOR(kSlot, 0, 5); },
     std::vector<Step>{{W, control(0), 5}} + reset(0, kMardenConfig)},
    {"SetPresetValueOnMarden", trace::kMarden,
     [] { return zuk_Vorell_SetPresetValue(kSlot, 2, 0x11223344); },
     std::vector<Step>{{W, preset(2, 0), 0x44},
                       {W, preset(2, 1), 0x33},
                       {W, preset(2, 2), 0x22},
                       {W, preset(2, 3), 0x11}} +
         reset(2, kMardenConfig)},
    {"SetPresetValueOnVorell", trace::Vorell(4),
     [] { return zuk_Vorell_SetPresetValue(kSlot, 0, -7); }, reset(0, kVorellConfig)},
    {"SetFirstTrigPosition", trace::kMarden,
     [] { return zuk_Vorell_SetFirstTrigPosition(kSlot, 1, 0x0A0B0C0D); },
     std::vector<Step>{{W, first_trig(1, 3), 0x0A},
                       {W, first_trig(1, 2), 0x0B},
                       {W, first_trig(1, 1), 0x0C},
                       {W, first_trig(1, 0), 0x0D}} +
         rearm(1)},
    {"SetTrigDistance", trace::kMarden,
     [] { return zuk_Vorell_SetTrigDistance(kSlot, 2, 1, 0x010203); },
     std::vector<Step>{{W, trig_distance(2, 2), 0x01},
                       {W, trig_distance(2, 1), 0x02},
                       {W, trig_distance(2, 0), 0x03},
                       {R, kDistanceSelector, 0},
                       {W, kDistanceSelector, 0x04}} +
         rearm(2)},
    {"ConfigTriggerOut", trace::kMarden, [] { return zuk_Vorell_ConfigTriggerOut(kSlot, 0, 1); },
     std::vector<Step>{{W, trig_out_control(0), 0xFF}} + rearm(0)},
};

class InternalBinding : public trace::SlotFixture,
                        public ::testing::WithParamInterface<BindingCase> {};

// The outside definitions are in force in this process: a lookup by name,
// as the library's own calls through the exported names would make, finds
// them and not the driver's.
TEST(InternalBindingSetUp, OutsideDefinitionsComeFirstInTheLookup) {
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "zuk_Vorell_ResetEncoder"),
            reinterpret_cast<void *>(&zuk_Vorell_ResetEncoder));
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "zuk_Vorell_ClearNextPosition"),
            reinterpret_cast<void *>(&zuk_Vorell_ClearNextPosition));
  // And the library does define the names it exports.
  void *driver = dlopen("libzuk_Vorell_UWP_x64.so.3", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(driver, nullptr) << dlerror();
  EXPECT_NE(dlsym(driver, "zuk_Vorell_ResetEncoder"), nullptr);
  dlclose(driver);
}

TEST_P(InternalBinding, SetterWritesTheDriversOwnSequence) {
  const BindingCase &c = GetParam();
  prepare(c.slot);
  device->script_reads(control(0), {kControlReadBack});
  device->script_reads(control(1), {kControlReadBack});
  device->script_reads(control(2), {kControlReadBack});
  for (int ch = 0; ch < 3; ++ch) device->script_reads(trig_out_control(ch), {kTrigOutEnabled});
  forget();
  outside_reset_calls = 0;
  outside_clear_calls = 0;

  EXPECT_EQ(c.call(), ZUK_OK);
  EXPECT_TRUE(trace::Matches(device->trace(), c.expected));
  EXPECT_EQ(outside_reset_calls.load(), 0) << "the program's zuk_Vorell_ResetEncoder was called";
  EXPECT_EQ(outside_clear_calls.load(), 0)
      << "the program's zuk_Vorell_ClearNextPosition was called";
}

INSTANTIATE_TEST_SUITE_P(Setters, InternalBinding, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
