// Each command of the page over a scripted module: which registers it
// touches in which order, what it shows, and the guards around it.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimeZone>
#include <QTimer>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <vector>

#include "page/main_page.hpp"
#include "page_harness.hpp"

using harness::kAnyReads;
using harness::R;
using harness::Step;
using harness::W;
using zuksdk::ScriptedRegisterFile;

namespace {

// Register offsets of the module, from the slot's base.
constexpr std::uint8_t Control(int c) {
  // Channels 0, 1 and 2 give 1, 6 and 11. Each control byte sits right below its channel's four
  // count bytes, which is where the stride of 5 comes from.
  return static_cast<std::uint8_t>(c * 5 + 1);
}
// Lowest of the four count bytes: 2, 7 and 12 for the three channels, so the last channel ends at
// 15. The expected traces write 0 to this byte before they read the count, which is why tests that
// script a count hold it.
constexpr std::uint8_t Count(int c) {
  return static_cast<std::uint8_t>(c * 5 + 2);
}
constexpr std::uint8_t Filter(int c) {
  return static_cast<std::uint8_t>(16 + c);
}
// Lowest of four bytes per channel, starting at 33, 37 and 41. Like the count, the value is read
// only after a 0 has been written to this lowest byte.
constexpr std::uint8_t ExTrigLatched(int c) {
  return static_cast<std::uint8_t>(c * 4 + 33);
}
// Gives 53, 65 and 77. The trigger output of a channel fills twelve registers: for channel 0 the
// first position is at 46 to 49, the distance at 50 to 52, this control byte at 53 and the next
// position at 54 to 57. Bit 0 is the enable: the tests use 0xFF for an enabled output and 0xFE for
// a disabled one.
constexpr std::uint8_t TrigOutControl(int c) {
  return static_cast<std::uint8_t>(c * 12 + 53);
}
// Lowest of four bytes, at 54, 66 and 78. Channel 2 ends at 81, directly below the firmware
// register at 82.
constexpr std::uint8_t NextPosition(int c) {
  return static_cast<std::uint8_t>(c * 12 + 54);
}
// Lowest of four bytes, at 83, 87 and 91, so channel 2 ends at 94, directly below the distance
// selector. A Read takes these bytes without writing first; a write of 0 to the lowest one is the
// step that clears the latch.
constexpr std::uint8_t IndexLatched(int c) {
  return static_cast<std::uint8_t>(c * 4 + 83);
}
// Lowest of a channel's three trigger-distance bytes.
constexpr std::uint8_t TrigDistance(int c) {
  // Channels give 50, 62 and 74. Three bytes hold at most 0xFFFFFF, which is the limit of 16777215
  // that the typed distance is checked against.
  return static_cast<std::uint8_t>(c * 12 + 50);
}
// The same offset means different things on the two generations: on a Marden, 16 is the filter
// byte of channel 0. An expected trace therefore has to be built for the generation that the
// scripted device plays.
constexpr std::uint8_t kVorellFirmware = 16;
// Init writes 7 here on a Marden. On a Vorell offset 19 falls among the period count bytes of
// channel 0 (17 to 20), and Init on that generation is expected to write nothing at all.
constexpr std::uint8_t kMardenSetup = 19;
// Used on a Vorell from firmware level 4 on; the traces for level 3 do not touch it. On a Marden
// offsets 28 to 31 take the preset of channel 2, so 29 is one of its bytes there.
constexpr std::uint8_t kIndexLatchControl = 29;
// Written as a pulse, a bit and then 0. For channel 1 the expected pulse is 0x02 followed by 0x00.
constexpr std::uint8_t kLatchClear = 30;
// One register serves all three channels' external-trigger modes and also the signal choice in bit
// 7, so a command that changes one of them has to read the byte before it writes.
constexpr std::uint8_t kExTrigControl = 32;
constexpr std::uint8_t kMardenFirmware = 82;
// One bit per channel in a shared register. Setting the selector of channel 0 turns 0x00 into
// 0x01; clearing that of channel 2 turns 0xFF into 0x03, since bit 2 goes and only the three
// channel bits are written back.
constexpr std::uint8_t kDistanceSelector = 95;

// Slot of the device under test. Tests that need a second slot use 5 or 6, so the two modules do
// not displace each other.
constexpr int kSlot = 3;

// Byte 0 is the least significant one, and the cast drops whatever the shift leaves above eight
// bits: of 0x12345678, byte 3 is 0x12 and byte 0 is 0x78.
std::uint8_t Byte(std::uint32_t value, int byte) {
  return static_cast<std::uint8_t>(value >> (8 * byte));
}

// Four reads of a 32-bit value, most significant byte first.
std::vector<Step> Read32(std::uint8_t first, std::uint32_t value) {
  // With first = 2 and value = 100 this expects 0 from registers 5, 4 and 3 and then 100 from
  // register 2. The order counts, because the result is compared as part of a trace.
  return {{R, static_cast<std::uint8_t>(first + 3), Byte(value, 3)},
          {R, static_cast<std::uint8_t>(first + 2), Byte(value, 2)},
          {R, static_cast<std::uint8_t>(first + 1), Byte(value, 1)},
          {R, first, Byte(value, 0)}};
}

// Counter reset: the control byte read, 0 written, the byte written back
// masked to its configuration bits.
std::vector<Step> Reset(int c, std::uint8_t read, std::uint8_t mask) {
  // The mask depends on the generation: the tests pass 0x1F for a Marden and 0x07 for a Vorell. A
  // Marden byte read as 0x9B is written back as 0x1B, so the line levels in the upper bits are not
  // sent to the module.
  return {{R, Control(c), read},
          {W, Control(c), 0},
          {W, Control(c), static_cast<std::uint8_t>(read & mask)}};
}

// The re-arm pulse of an enabled trigger output.
std::vector<Step> Rearm(int c) {
  // Bit 0 is dropped and raised again, which leaves the output enabled. The pulse is expected only
  // if the control byte reads 0xFF; for a disabled output the traces hold the single read of 0xFE
  // and no write.
  return {{R, TrigOutControl(c), 0xFF}, {W, TrigOutControl(c), 0xFE}, {W, TrigOutControl(c), 0xFF}};
}

// Appends the parts in order into a new vector. The list holds copies, so a caller may pass its
// own accumulator and assign the result back to it, as the loops below do. An empty part adds
// nothing, which lets a data row say that no step is expected.
std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Rebuilds the number that Read32 takes apart, starting with the highest byte: 0x12, 0x34, 0x56,
// 0x78 at first+3 down to first give 0x12345678. Callers compare the device's trace afterwards, so
// looking at a value here must not count as a bus access.
std::uint32_t Value32(const ScriptedRegisterFile &device, std::uint8_t first) {
  std::uint32_t value = 0;
  for (int byte = 3; byte >= 0; --byte) {
    value = (value << 8) | device.value(static_cast<std::uint8_t>(first + byte));
  }
  return value;
}

// The Read of a Marden's readings, with the values the module holds: what a
// command that changes counts, latches or next positions ends with.
std::vector<Step> MardenReadings(const ScriptedRegisterFile &device) {
  // Call this after the click, not before: the values are taken from the device at the moment of
  // the call, and a command such as Apply has by then changed the control bytes. Each channel
  // contributes 20 steps, so a round has 60.
  std::vector<Step> round;
  for (int c = 0; c < 3; ++c) {
    // Fetched once for two expected reads, since nothing in the round writes the control byte
    // between them.
    const std::uint8_t control = device.value(Control(c));
    // The channel's steps are in the order the driver calls run: latch and read the count, index
    // line, index latch, latch and read the external-trigger position, next position, and the
    // control byte once more. All of channel 0 comes before any of channel 1.
    round = Join({round,
                  {{W, Count(c), 0}},
                  Read32(Count(c), Value32(device, Count(c))),
                  {{R, Control(c), control}},
                  Read32(IndexLatched(c), Value32(device, IndexLatched(c))),
                  {{W, ExTrigLatched(c), 0}},
                  Read32(ExTrigLatched(c), Value32(device, ExTrigLatched(c))),
                  Read32(NextPosition(c), Value32(device, NextPosition(c))),
                  {{R, Control(c), control}}});
  }
  return round;
}

// The same on a Vorell: count, index line, line levels and the period
// count of the frequency; the index latch from firmware level 4.
std::vector<Step> VorellReadings(const ScriptedRegisterFile &device, std::uint8_t firmware) {
  // Like MardenReadings, this must be built after the click, because it copies the register
  // contents as they are then. The firmware level is passed in because it decides which steps
  // exist.
  std::vector<Step> round;
  for (int c = 0; c < 3; ++c) {
    const std::uint8_t control = device.value(Control(c));
    round = Join({round,
                  {{W, Count(c), 0}},
                  Read32(Count(c), Value32(device, Count(c))),
                  {{R, kVorellFirmware, firmware}}});
    // Below level 4 there is no index latch, so the round goes from the firmware check straight to
    // the control byte.
    if (firmware >= 4) round.push_back({R, kIndexLatchControl, device.value(kIndexLatchControl)});
    // Two reads of the same byte in a row are intended: the first serves the index line, the
    // second the line levels. Merging them would make the expected trace one step short per
    // channel.
    round.push_back({R, Control(c), control});
    round.push_back({R, Control(c), control});
    // The firmware level is read a second time, now ahead of the period count.
    round.push_back({R, kVorellFirmware, firmware});
    for (int byte = 0; byte < 4; ++byte) {
      // The period count is read from its lowest byte upwards, the reverse of Read32, so that
      // helper cannot be used here. The channels start at 17, 21 and 25, and the last one ends at
      // 28, just below the index latch control.
      const auto reg = static_cast<std::uint8_t>(17 + 4 * c + byte);
      round.push_back({R, reg, device.value(reg)});
    }
  }
  return round;
}

// A 32-bit value in four registers whose first is held: a write of 0 to it
// latches or clears on the module, so the scripted value must survive it.
void Put32(ScriptedRegisterFile &device, std::uint8_t first, std::uint32_t value, bool hold_first) {
  // The hold comes after set32 and covers only the lowest byte, the one that the latch or clear
  // write goes to. Without it a scripted 400 (0x190) would read back as 256 (0x100), because the
  // write of 0 would have replaced 0x90.
  device.set32(first, value);
  if (hold_first) device.hold(first, Byte(value, 0));
}

// The names come out grouped by stem, then by channel: {"PositionBox", "IndexStatusBox"} gives
// PositionBox0, PositionBox1, PositionBox2, IndexStatusBox0 and so on. They are the object names
// by which the page's controls are looked up.
QStringList PerChannel(std::initializer_list<const char *> stems) {
  QStringList names;
  for (const char *stem : stems) {
    for (int c = 0; c < 3; ++c) names << QString::fromLatin1(stem) + QString::number(c);
  }
  return names;
}

}  // namespace

// Lets the test tables carry a list of steps: addColumn and QFETCH move values through Qt's
// meta-type system. The macro specialises a Qt template, so it has to stand outside the unnamed
// namespace, and before the first table that uses the type.
Q_DECLARE_METATYPE(std::vector<Step>)

class PageCommandsTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls init and cleanup around each test function and, for a test with a _data slot,
  // around each of its rows. Rows therefore do not share modules or the access count.
  void init();
  void cleanup();

  void init_on_marden_shows_firmware_and_inversion_data();
  void init_on_marden_shows_firmware_and_inversion();
  void init_on_vorell_shows_firmware_and_inversion();
  void failed_init_keeps_the_slot_and_disables_the_commands_data();
  void failed_init_keeps_the_slot_and_disables_the_commands();
  void commands_are_disabled_until_init_succeeds();
  void controls_a_generation_lacks_are_disabled_with_a_reason_data();
  void controls_a_generation_lacks_are_disabled_with_a_reason();

  void read_all_on_marden_fills_every_display_in_channel_order();
  void read_all_on_vorell_shows_refused_readings_as_dashes_data();
  void read_all_on_vorell_shows_refused_readings_as_dashes();
  void reset_and_read_resets_each_channel_before_reading_it();
  void reset_and_read_on_vorell_shows_the_preset();
  void clear_latched_index_clears_then_reads_every_display();
  void clear_next_position_rearms_then_reads_every_display();
  void reading_time_says_when_the_boxes_were_read();
  void apply_shows_the_count_reset_to_the_preset();
  void refused_readings_replace_stale_values_with_dashes_data();
  void refused_readings_replace_stale_values_with_dashes();

  void apply_on_marden_sends_the_channel_settings_in_order_data();
  void apply_on_marden_sends_the_channel_settings_in_order();
  void apply_on_vorell_sends_what_the_generation_has_data();
  void apply_on_vorell_sends_what_the_generation_has();
  void trigger_output_sends_enable_first_position_and_distance_data();
  void trigger_output_sends_enable_first_position_and_distance();
  void external_signal_is_sent_on_each_change_of_choice();

  void typed_number_is_checked_before_anything_is_sent_data();
  void typed_number_is_checked_before_anything_is_sent();

  void exit_ends_the_application_without_driver_calls();

 private:
  // Puts the device into kSlot, chooses that slot on the page and waits for
  // the Init to succeed; the device's trace is cleared afterwards.
  bool StartOn(harness::ShownPage &shown, const std::shared_ptr<ScriptedRegisterFile> &device);
  // Sets the page's per-channel list and check box of one channel.
  bool Choose(harness::ShownPage &shown, const QString &list, int index);
  bool SetChecked(harness::ShownPage &shown, const QString &check, bool checked);

  // Bus accesses seen by the backplane's observer since init(), whichever slot they went to.
  // Choosing a slot adds to it, so tests that expect no access take the value after their setup
  // and compare with that instead of with 0. Being atomic, it can be counted up on one thread and
  // read on another.
  std::atomic<int> bus_accesses_{0};
};

// Starts from a backplane without modules, so a slot answers only if the test has put a device
// there. The tests with an empty slot depend on this, as the default population would otherwise be
// what the page finds.
void PageCommandsTest::init() {
  zuksdk::Backplane::instance().clear();
  bus_accesses_ = 0;
  zuksdk::Backplane::instance().set_observer(
      [this](const zuksdk::BusAccess &) { bus_accesses_.fetch_add(1); });
}

void PageCommandsTest::cleanup() {
  // The observer holds a pointer to this object and would go on counting, so it is removed before
  // the default modules are put back for whoever uses the shared backplane next.
  zuksdk::Backplane::instance().set_observer({});
  zuksdk::Backplane::instance().install_default_population();
}

// The device has to be in its slot before the slot is chosen, because the choice itself runs Init.
// The result is false if the page is not ready, the choice does not take or Init fails; callers
// wrap it in QVERIFY so that the test stops there.
bool PageCommandsTest::StartOn(harness::ShownPage &shown,
                               const std::shared_ptr<ScriptedRegisterFile> &device) {
  zuksdk::Backplane::instance().install(kSlot, device);
  // The slot list is chosen from by index, and the index equals the slot number: entry 3 is slot
  // 3.
  if (!shown.ready() || !harness::choose(shown.list("SlotList"), kSlot)) return false;
  // A choice that took effect says nothing about the module, since the page keeps a slot whose
  // Init failed. The status line is what tells the two apart.
  if (!shown.page.status()->message().startsWith(QLatin1String("Init OK!!"))) return false;
  // Drops the steps of Init and of the settings read after it, so a test compares only what its
  // own clicks cause. The access count is not reset here.
  device->clear_trace();
  return true;
}

bool PageCommandsTest::Choose(harness::ShownPage &shown, const QString &list, int index) {
  return harness::choose(shown.list(list), index);
}

// A click toggles the box, so it is made only if the state differs from the one wanted. The state
// is then read again, and a box that ignored the click, for example a disabled one, yields false.
bool PageCommandsTest::SetChecked(harness::ShownPage &shown, const QString &check, bool checked) {
  auto *box = shown.get<QCheckBox>(check);
  harness::reveal(box);
  if (box->isChecked() != checked) QTest::mouseClick(box, Qt::LeftButton);
  return box->isChecked() == checked;
}

// ---- Init ----------------------------------------------------------------

void PageCommandsTest::init_on_marden_shows_firmware_and_inversion_data() {
  // The firmware box shows two hexadecimal digits in upper case: 0 has to appear as 0x00, not as
  // 0x0.
  QTest::addColumn<int>("firmware");
  QTest::addColumn<QString>("firmware_text");
  QTest::newRow("0") << 0 << "0x00";
  QTest::newRow("0x1F") << 0x1F << "0x1F";
  QTest::newRow("0xAB") << 0xAB << "0xAB";
}

// Covers the whole path of a slot choice on a Marden: the registers touched, in order, and then
// the firmware box, the inversion boxes, the status, the generation and the window title that
// result from the values read.
void PageCommandsTest::init_on_marden_shows_firmware_and_inversion() {
  QFETCH(int, firmware);
  QFETCH(QString, firmware_text);
  auto device = harness::make_marden(static_cast<std::uint8_t>(firmware));
  // Inversion fields 0, 1 and 3 in the control bytes, with line bits above.
  device->set(Control(0), 0xE0);
  // On a Marden the inversion field is in the low bits and the mode above it: 0x09 is mode 1 with
  // inversion field 1. The next channel's 0x03 is field 3 in mode 0, and its box must be checked
  // too, as any value but 0 counts as inverted.
  device->set(Control(1), 0x09);
  device->set(Control(2), 0x03);
  zuksdk::Backplane::instance().install(kSlot, device);
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  QCOMPARE(shown.text("LibVersionBox"), QStringLiteral("3100"));
  QCOMPARE(shown.text("LibDateBox"), QStringLiteral("Oct 15 2021"));
  // Set by hand to the opposite of what the module holds. Control byte 0xE0 has an inversion field
  // of 0, so the box is unchecked at the end only if Init really carries the module's state to the
  // page.
  shown.get<QCheckBox>("XorCheck0")->setChecked(true);

  QVERIFY(harness::choose(shown.list("SlotList"), kSlot));

  std::vector<Step> expected{
      // Before Init, the detection that writes nothing and each channel's
      // distance and selector, read so that the status can name what Init
      // sets back.
      {R, 0, 0x32},
      {R, 45, 1},
      {R, kMardenSetup, 0},
  };
  // The distance is read from its highest byte down. The selector register is shared, yet it is
  // read once for each channel, so it appears three times.
  for (int c = 0; c < 3; ++c) {
    expected.insert(expected.end(), {{R, static_cast<std::uint8_t>(TrigDistance(c) + 2), 0},
                                     {R, static_cast<std::uint8_t>(TrigDistance(c) + 1), 0},
                                     {R, TrigDistance(c), 0},
                                     {R, kDistanceSelector, 0}});
  }
  // Init runs the detection again and then writes the setup and selector registers. The selector
  // is overwritten with 0 here, which is why the earlier reads have to come before this part.
  expected.insert(expected.end(), {
                                      {R, 0, 0x32},
                                      {R, 45, 1},
                                      {W, kMardenSetup, 7},
                                      {W, kDistanceSelector, 0},
                                      {R, kMardenFirmware, static_cast<std::uint8_t>(firmware)},
                                      {R, Control(0), 0xE0},
                                      {R, Control(1), 0x09},
                                      {R, Control(2), 0x03},
                                      // The generation probe: the external signal selection, read
                                      // and left alone.
                                      {R, kExTrigControl, 0},
                                  });
  // The settings read back afterwards only read.
  const QString difference = harness::trace_prefix_difference(device->trace(), expected);
  // Only the beginning of the trace is compared, because the page goes on to read the settings
  // back and those steps are not listed.
  QVERIFY2(difference.isEmpty(), qPrintable(difference));
  QCOMPARE(shown.text("FirmwareVersionBox"), firmware_text);
  QCOMPARE(shown.get<QCheckBox>("XorCheck0")->isChecked(), false);
  QCOMPARE(shown.get<QCheckBox>("XorCheck1")->isChecked(), true);
  QCOMPARE(shown.get<QCheckBox>("XorCheck2")->isChecked(), true);
  QVERIFY(shown.page.status()->message().startsWith(QLatin1String("Init OK!!")));
  QCOMPARE(shown.page.selected_slot(), kSlot);
  QCOMPARE(shown.page.generation(), std::optional(quillon::Generation::Marden));
  QCOMPARE(shown.page.windowTitle(), QStringLiteral("Quillon \u2014 slot 3, Marden"));
}

// The counterpart of the Marden test. The module id at register 0 is the same, 0x32, and it is
// register 45 that differs, 0 here against 1 on a Marden.
void PageCommandsTest::init_on_vorell_shows_firmware_and_inversion() {
  auto device = harness::make_vorell(4);
  device->set(Control(0), 0x01);
  device->set(Control(1), 0x3E);
  device->set(Control(2), 0x07);
  zuksdk::Backplane::instance().install(kSlot, device);
  harness::ShownPage shown;
  QVERIFY(shown.ready());

  QVERIFY(harness::choose(shown.list("SlotList"), kSlot));

  // Nothing is written to a Vorell, and its generation probe is refused
  // before it reaches a register. The detection before Init finds no
  // selectors to read.
  const std::vector<Step> expected{
      {R, 0, 0x32},
      {R, 45, 0},
      {R, 0, 0x32},
      {R, 45, 0},
      {R, kVorellFirmware, 4},
      {R, Control(0), 0x01},
      {R, Control(1), 0x3E},
      {R, Control(2), 0x07},
  };
  const QString difference = harness::trace_prefix_difference(device->trace(), expected);
  QVERIFY2(difference.isEmpty(), qPrintable(difference));
  QCOMPARE(shown.text("FirmwareVersionBox"), QStringLiteral("0x04"));
  // On a Vorell bit 0 alone is the inversion: 0x01 and 0x07 have it set, while 0x3E has bits 1 to
  // 5 set and bit 0 clear, so channel 1 must stay unchecked.
  QCOMPARE(shown.get<QCheckBox>("XorCheck0")->isChecked(), true);
  QCOMPARE(shown.get<QCheckBox>("XorCheck1")->isChecked(), false);
  QCOMPARE(shown.get<QCheckBox>("XorCheck2")->isChecked(), true);
  QVERIFY(shown.page.status()->message().startsWith(QLatin1String("Init OK!!")));
  QCOMPARE(shown.page.generation(), std::optional(quillon::Generation::Vorell));
  QCOMPARE(shown.page.windowTitle(), QStringLiteral("Quillon \u2014 slot 3, Vorell"));
}

void PageCommandsTest::failed_init_keeps_the_slot_and_disables_the_commands_data() {
  QTest::addColumn<bool>("foreign_module");
  QTest::newRow("empty slot") << false;
  QTest::newRow("module of another family") << true;
}

// Starts on a working Marden and moves to a slot where Init cannot succeed. The page must keep the
// new slot selected, remove what the old module showed and let no command through to either slot.
void PageCommandsTest::failed_init_keeps_the_slot_and_disables_the_commands() {
  QFETCH(bool, foreign_module);
  constexpr int kOtherSlot = 6;
  auto foreign = std::make_shared<ScriptedRegisterFile>();
  // The supported modules answer 0x32 at register 0. With 0x31 the slot is occupied but is refused
  // at that first read, and the message must be the same as for an empty slot.
  foreign->set(0, 0x31);
  if (foreign_module) zuksdk::Backplane::instance().install(kOtherSlot, foreign);
  auto device = harness::make_marden();
  // Makes inversion box 0 checked after the first Init, so the later test that the boxes are
  // unchecked has something to detect.
  device->set(Control(0), 0x01);
  harness::ShownPage shown;
  QVERIFY(StartOn(shown, device));
  QVERIFY(shown.button("ReadButton")->isEnabled());

  QVERIFY(harness::choose(shown.list("SlotList"), kOtherSlot));

  QCOMPARE(shown.text("FirmwareVersionBox"), QStringLiteral("--"));
  QCOMPARE(shown.page.status()->message(),
           QStringLiteral("Init Failed!! No module answered in slot 6"));
  QCOMPARE(shown.page.status()->severity(), quillon::StatusLine::Severity::Error);
  QCOMPARE(shown.page.selected_slot(), kOtherSlot);
  QCOMPARE(shown.page.generation(), std::nullopt);
  // Nothing of the module in the slot before stays on screen.
  for (const QString &name : PerChannel({"XorCheck", "TrigOutCheck"})) {
    QVERIFY2(!shown.get<QCheckBox>(name)->isChecked(), qPrintable(name));
  }
  QCOMPARE(shown.page.windowTitle(), QStringLiteral("Quillon \u2014 slot 6, no module"));
  if (foreign_module) {
    // The detection before Init, then Init: both stop at the module id.
    const std::vector<Step> expected{{R, 0, 0x31}, {R, 0, 0x31}};
    const QString difference = harness::trace_difference(foreign->trace(), expected);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
  }

  // No command reaches the driver for a slot where no module answered.
  for (const QString &name :
       PerChannel({"ApplyButton", "TrigOutButton"}) +
           QStringList{"ReadButton", "ResetReadButton", "ClearIndexButton", "ClearNextButton"}) {
    // Buttons are disabled with the reason as their tooltip, and the reason names the slot that
    // failed, not the one used before.
    QPushButton *button = shown.button(name);
    QVERIFY2(!button->isEnabled(), qPrintable(name));
    QCOMPARE(button->toolTip(), QStringLiteral("No module answered in slot 6"));
  }
  // Taken after both Inits, whose accesses are counted too. The clicks that follow go to disabled
  // buttons and must leave the number as it is.
  const int before = bus_accesses_;
  for (const char *name : {"ReadButton", "ResetReadButton", "ClearIndexButton", "ClearNextButton",
                           "ApplyButton0", "TrigOutButton1"}) {
    QVERIFY(shown.click(QString::fromLatin1(name)));
  }
  QCOMPARE(bus_accesses_.load(), before);
  // The earlier Marden is still installed in its slot, so a page that kept sending to its previous
  // slot would show up here.
  QVERIFY(device->trace().empty());
}

// A page on which no slot has been chosen. The slot list and Exit must work, since choosing a slot
// is the way to enable the rest; every command control listed here is disabled with a hint to do
// so.
void PageCommandsTest::commands_are_disabled_until_init_succeeds() {
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  QCOMPARE(shown.page.selected_slot(), -1);
  QCOMPARE(shown.page.windowTitle(), QStringLiteral("Quillon"));
  const QStringList commands =
      PerChannel({"ApplyButton", "TrigOutButton", "ModeList", "FilterList", "PresetBox", "XorCheck",
                  "ExTrigModeList", "TrigOutCheck", "FirstTrigBox", "DistanceModeList",
                  "DistanceBox"}) +
      QStringList{"ReadButton", "ResetReadButton", "ClearIndexButton", "ClearNextButton",
                  "ExSignalList"};
  for (const QString &name : commands) {
    // Fetched as QWidget because the list mixes buttons, lists, check boxes and line edits; only
    // the enabled state and the tooltip, which they share, are looked at.
    QWidget *control = shown.get<QWidget>(name);
    QVERIFY2(!control->isEnabled(), qPrintable(name));
    QCOMPARE(control->toolTip(), QStringLiteral("Choose a slot first"));
  }
  QVERIFY(shown.list("SlotList")->isEnabled());
  QVERIFY(shown.button("ExitButton")->isEnabled());

  for (const char *name : {"ReadButton", "ResetReadButton", "ClearIndexButton", "ClearNextButton",
                           "ApplyButton2", "TrigOutButton0"}) {
    QVERIFY(shown.click(QString::fromLatin1(name)));
  }
  // Compared with 0 and not with an earlier count: building and showing the page must not reach
  // the bus either.
  QCOMPARE(bus_accesses_.load(), 0);
  QCOMPARE(shown.text("PositionBox0"), QStringLiteral("--"));
}

void PageCommandsTest::controls_a_generation_lacks_are_disabled_with_a_reason_data() {
  QTest::addColumn<bool>("marden");
  QTest::newRow("Marden") << true;
  QTest::newRow("Vorell") << false;
}

// The page is bound to the other generation first and only then to the one under test. For the
// Marden row the controls must come back from their disabled state; for the Vorell row they must
// leave their enabled one.
void PageCommandsTest::controls_a_generation_lacks_are_disabled_with_a_reason() {
  QFETCH(bool, marden);
  harness::ShownPage shown;
  // A page first bound to the other generation must not keep its state.
  zuksdk::Backplane::instance().install(5,
                                        marden ? harness::make_vorell(4) : harness::make_marden());
  QVERIFY(shown.ready());
  QVERIFY(harness::choose(shown.list("SlotList"), 5));
  QVERIFY(StartOn(shown, marden ? harness::make_marden() : harness::make_vorell(4)));

  // Controls that a Vorell lacks, grouped by the tooltip that explains it. The same groups serve
  // both rows, with the expected enabled state reversed.
  struct Lacking {
    QStringList names;
    QString reason;
  };
  const std::vector<Lacking> lacking{
      {PerChannel({"FilterList"}), "A Vorell has no input low-pass filter"},
      {PerChannel({"ExTrigModeList", "ExTrigLatchedBox"}) + QStringList{"ExSignalList"},
       "A Vorell has no external trigger"},
      {PerChannel({"TrigOutCheck", "FirstTrigBox", "DistanceModeList", "DistanceBox",
                   "TrigOutButton", "NextPositionBox"}) +
           QStringList{"TrigOutGroup", "ClearNextButton"},
       "A Vorell has no trigger output"},
      {PerChannel({"IndexLatchedBox"}), "A Vorell keeps no index latched position"},
  };
  for (const Lacking &group : lacking) {
    for (const QString &name : group.names) {
      QWidget *control = shown.get<QWidget>(name);
      // Also the expected value for a Marden: the flag is true exactly if these controls must be
      // enabled.
      QCOMPARE(control->isEnabled(), marden);
      if (marden) {
        // A Vorell came first in this row, so a tooltip that still names it would be a reason left
        // over from the module before.
        QVERIFY2(!control->toolTip().contains(QLatin1String("Vorell")), qPrintable(name));
      } else {
        QCOMPARE(control->toolTip(), group.reason);
      }
    }
  }
  // What both generations offer. ClearIndexButton is among them even though the latched position
  // itself is listed above as lacking on a Vorell.
  for (const QString &name : PerChannel({"ModeList", "PresetBox", "XorCheck", "ApplyButton"}) +
                                 QStringList{"ReadButton", "ResetReadButton", "ClearIndexButton"}) {
    QVERIFY2(shown.get<QWidget>(name)->isEnabled(), qPrintable(name));
  }
  // The box keeps its own tooltip once it is enabled again.
  if (marden) {
    QCOMPARE(shown.box("DistanceBox1")->toolTip(),
             QStringLiteral("Trigger distance of channel 1: an integer from 0 to 16777215 "
                            "(Marden only)"));
  }
}

// ---- Monitoring ----------------------------------------------------------

void PageCommandsTest::read_all_on_marden_fills_every_display_in_channel_order() {
  // Each channel has its own values, so a box filled from the wrong channel or the wrong register
  // shows a wrong text.
  auto device = harness::make_marden();
  harness::ShownPage shown;
  QVERIFY(StartOn(shown, device));
  struct ChannelValues {
    std::uint32_t count;
    std::uint8_t control;
    std::uint32_t index_latched;
    std::uint32_t ex_trig_latched;
    std::uint32_t next;
  };
  // Registers hold unsigned bytes but the boxes show signed 32-bit numbers: 0xFFFFFFFE must appear
  // as -2 and 0x80000000 as -2147483648. In the control byte, bit 7 is the index line, so 0x80 and
  // 0xE0 show 1 and 0x00 shows 0.
  const ChannelValues values[3] = {
      {100, 0x80, 0x12345678, 5, 0x80000000},
      {0xFFFFFFFE, 0x00, 0xFFFFFFFE, static_cast<std::uint32_t>(-100), 1000},
      {0x7FFFFFFF, 0xE0, 0, 70000, 0xFFFFFFFF},
  };
  std::vector<Step> round;
  for (int c = 0; c < 3; ++c) {
    const ChannelValues &v = values[c];
    // Count and external-trigger latch are held because the Read writes 0 to their lowest byte.
    // The index latch and the next position are not written by a Read, so they need no hold.
    Put32(*device, Count(c), v.count, true);
    device->set(Control(c), v.control);
    Put32(*device, IndexLatched(c), v.index_latched, false);
    Put32(*device, ExTrigLatched(c), v.ex_trig_latched, true);
    Put32(*device, NextPosition(c), v.next, false);
    round = Join({round,
                  {{W, Count(c), 0}},
                  Read32(Count(c), v.count),
                  {{R, Control(c), v.control}},
                  Read32(IndexLatched(c), v.index_latched),
                  {{W, ExTrigLatched(c), 0}},
                  Read32(ExTrigLatched(c), v.ex_trig_latched),
                  Read32(NextPosition(c), v.next),
                  {{R, Control(c), v.control}}});
  }

  QVERIFY(shown.click("ReadButton"));
  // A second click runs the command again.
  QVERIFY(shown.click("ReadButton"));

  // Each Read checks first that the module still answers, and reads the
  // settings back after the readings.
  const std::vector<Step> read = Join({harness::marden_presence(), round, {kAnyReads}});
  // Two clicks must give the same complete sequence twice, presence check included. A second Read
  // that reused results of the first would make the trace too short.
  const QString difference = harness::trace_difference(device->trace(), Join({read, read}));
  QVERIFY2(difference.isEmpty(), qPrintable(difference));
  const QStringList expected{
      // Position, index line, index latched, external-trigger latched, next
      "100",  "1",    "305419896",  "5", "-2147483648", "-2",    "0",  "-2",
      "-100", "1000", "2147483647", "1", "0",           "70000", "-1",
  };
  QStringList shown_texts;
  for (int c = 0; c < 3; ++c) {
    for (const char *stem : {"PositionBox", "IndexStatusBox", "IndexLatchedBox", "ExTrigLatchedBox",
                             "NextPositionBox"}) {
      shown_texts << shown.text(QString::fromLatin1(stem) + QString::number(c));
    }
  }
  QCOMPARE(shown_texts, expected);
}

void PageCommandsTest::read_all_on_vorell_shows_refused_readings_as_dashes_data() {
  QTest::addColumn<int>("firmware");
  QTest::newRow("firmware 4") << 4;
  QTest::newRow("firmware 3") << 3;
}

// Readings a Vorell does not have must show dashes without a register access, while position and
// index line still come through. The firmware row decides whether the index latch control is part
// of the trace.
void PageCommandsTest::read_all_on_vorell_shows_refused_readings_as_dashes() {
  QFETCH(int, firmware);
  auto device = harness::make_vorell(static_cast<std::uint8_t>(firmware));
  harness::ShownPage shown;
  QVERIFY(StartOn(shown, device));
  // With the presets below, the positions are 10 + 1000 = 1010, -1 + 0 = -1 and 5 - 5 = 0. The
  // middle count is 0xFFFFFFFF, which is -1 as a signed number.
  const std::uint32_t counts[3] = {10, 0xFFFFFFFF, 5};
  const char *presets[3] = {"1000", "0", "-5"};
  // On a Vorell the index line is bit 5 of the control byte, not bit 7 as on a Marden: 0x20 and
  // 0x38 show 1, 0x00 shows 0.
  const std::uint8_t controls[3] = {0x20, 0x00, 0x38};
  for (int c = 0; c < 3; ++c) {
    Put32(*device, Count(c), counts[c], true);
    harness::retype(shown.box(QStringLiteral("PresetBox%1").arg(c)),
                    QString::fromLatin1(presets[c]));
    QVERIFY(shown.click(QStringLiteral("ApplyButton%1").arg(c)));
  }
  device->set(kIndexLatchControl, 0x21);
  // Set after the Apply clicks, because Apply writes the control bytes and would otherwise replace
  // these values. The trace is cleared next, so that only the Read below is compared.
  for (int c = 0; c < 3; ++c) device->hold(Control(c), controls[c]);
  device->clear_trace();

  QVERIFY(shown.click("ReadButton"));

  std::vector<Step> expected = harness::vorell_presence(static_cast<std::uint8_t>(firmware));
  for (int c = 0; c < 3; ++c) {
    expected = Join({expected,
                     {{W, Count(c), 0}},
                     Read32(Count(c), counts[c]),
                     {{R, kVorellFirmware, static_cast<std::uint8_t>(firmware)}}});
    if (firmware >= 4) expected.push_back({R, kIndexLatchControl, 0x21});
    expected.push_back({R, Control(c), controls[c]});
    // Line levels, then the frequency from its period count.
    expected.push_back({R, Control(c), controls[c]});
    expected.push_back({R, kVorellFirmware, static_cast<std::uint8_t>(firmware)});
    // The period counts were not scripted, so all four bytes are expected as 0. They are read from
    // the lowest byte up.
    for (int byte = 0; byte < 4; ++byte) {
      expected.push_back({R, static_cast<std::uint8_t>(17 + 4 * c + byte), 0});
    }
  }
  expected.push_back(kAnyReads);
  const QString difference = harness::trace_difference(device->trace(), expected);
  QVERIFY2(difference.isEmpty(), qPrintable(difference));
  // The driver adds each channel's preset to its count.
  const char *positions[3] = {"1010", "-1", "0"};
  const char *index_lines[3] = {"1", "0", "1"};
  for (int c = 0; c < 3; ++c) {
    const QString n = QString::number(c);
    QCOMPARE(shown.text("PositionBox" + n), QString::fromLatin1(positions[c]));
    QCOMPARE(shown.text("IndexStatusBox" + n), QString::fromLatin1(index_lines[c]));
    QCOMPARE(shown.text("IndexLatchedBox" + n), QStringLiteral("--"));
    QCOMPARE(shown.text("ExTrigLatchedBox" + n), QStringLiteral("--"));
    QCOMPARE(shown.text("NextPositionBox" + n), QStringLiteral("--"));
  }
}

// Each channel is reset and read completely before the next one is touched; three resets followed
// by three readings would not match. The trace ends with the readings, since this command changes
// no setting that would have to be read back.
void PageCommandsTest::reset_and_read_resets_each_channel_before_reading_it() {
  auto device = harness::make_marden();
  harness::ShownPage shown;
  QVERIFY(StartOn(shown, device));
  std::vector<Step> expected = harness::marden_presence();
  for (int c = 0; c < 3; ++c) {
    // Mode and inversion bits plus line levels: the reset keeps the first.
    const std::uint8_t control = static_cast<std::uint8_t>(0x9B - c);
    const std::uint32_t count = 7u + static_cast<std::uint32_t>(c);
    // The hold keeps the full byte through the two writes of the reset. For channel 0 the module
    // is sent 0 and then 0x9B & 0x1F = 0x1B; if that were stored, the reads after it would lose
    // bit 7 and the index line would show 0 instead of 1.
    device->hold(Control(c), control);
    Put32(*device, Count(c), count, true);
    Put32(*device, ExTrigLatched(c), 0, true);
    expected = Join({expected,
                     Reset(c, control, 0x1F),
                     {{W, Count(c), 0}},
                     Read32(Count(c), count),
                     {{R, Control(c), control}},
                     Read32(IndexLatched(c), 0),
                     {{W, ExTrigLatched(c), 0}},
                     Read32(ExTrigLatched(c), 0),
                     Read32(NextPosition(c), 0),
                     {{R, Control(c), control}}});
  }

  QVERIFY(shown.click("ResetReadButton"));

  const QString difference = harness::trace_difference(device->trace(), expected);
  QVERIFY2(difference.isEmpty(), qPrintable(difference));
  for (int c = 0; c < 3; ++c) {
    QCOMPARE(shown.text(QStringLiteral("PositionBox%1").arg(c)), QString::number(7 + c));
    QCOMPARE(shown.text(QStringLiteral("IndexStatusBox%1").arg(c)), QStringLiteral("1"));
  }
}

// The count is 0 after the reset, so each position must equal its preset. The smallest 32-bit
// number is among them, to show that adding it to the count keeps its value.
void PageCommandsTest::reset_and_read_on_vorell_shows_the_preset() {
  auto device = harness::make_vorell(4);
  harness::ShownPage shown;
  QVERIFY(StartOn(shown, device));
  const char *presets[3] = {"-2147483648", "123", "0"};
  for (int c = 0; c < 3; ++c) {
    // The module clears its count on a reset.
    device->hold(Count(c), 0);
    harness::retype(shown.box(QStringLiteral("PresetBox%1").arg(c)),
                    QString::fromLatin1(presets[c]));
    QVERIFY(shown.click(QStringLiteral("ApplyButton%1").arg(c)));
  }

  QVERIFY(shown.click("ResetReadButton"));

  for (int c = 0; c < 3; ++c) {
    QCOMPARE(shown.text(QStringLiteral("PositionBox%1").arg(c)), QString::fromLatin1(presets[c]));
  }
}

// The clear and the reads of the index line and latch come first, then the
// whole Read: no box keeps a value older than the command.
void PageCommandsTest::clear_latched_index_clears_then_reads_every_display() {
  // Checks two passes: first the clear with the index line and latch of each channel, then a full
  // round of readings. The boxes outside the first pass are filled with "old", which only the
  // second pass can replace.
  auto device = harness::make_marden();
  harness::ShownPage shown;
  QVERIFY(StartOn(shown, device));
  const QStringList stale = PerChannel({"PositionBox", "ExTrigLatchedBox", "NextPositionBox"});
  for (const QString &name : stale) shown.box(name)->setText(QStringLiteral("old"));
  std::vector<Step> expected = harness::marden_presence();
  for (int c = 0; c < 3; ++c) {
    // Gives -16, -15 and -14 as signed numbers, so the channels can be told apart.
    const std::uint32_t latched = 0xFFFFFFF0u + static_cast<std::uint32_t>(c);
    // Held, because the clear is a write of 0 to this very byte. The scripted value stays, so the
    // clear is seen in the trace and not in the number shown.
    Put32(*device, IndexLatched(c), latched, true);
    Put32(*device, Count(c), 400u + static_cast<std::uint32_t>(c), true);
    Put32(*device, NextPosition(c), 70u + static_cast<std::uint32_t>(c), false);
    device->set(Control(c), c == 1 ? 0x80 : 0x00);
    expected = Join({expected,
                     {{W, IndexLatched(c), 0}},
                     {{R, Control(c), static_cast<std::uint8_t>(c == 1 ? 0x80 : 0x00)}},
                     Read32(IndexLatched(c), latched)});
  }

  QVERIFY(shown.click("ClearIndexButton"));

  // Appended after the click, when the device's contents are final for this command.
  expected = Join({expected, MardenReadings(*device)});
  const QString difference = harness::trace_difference(device->trace(), expected);
  QVERIFY2(difference.isEmpty(), qPrintable(difference));
  QCOMPARE(shown.text("IndexLatchedBox0"), QStringLiteral("-16"));
  QCOMPARE(shown.text("IndexLatchedBox2"), QStringLiteral("-14"));
  QCOMPARE(shown.text("IndexStatusBox1"), QStringLiteral("1"));
  QCOMPARE(shown.text("IndexStatusBox2"), QStringLiteral("0"));
  for (int c = 0; c < 3; ++c) {
    QCOMPARE(shown.text(QStringLiteral("PositionBox%1").arg(c)), QString::number(400 + c));
    QCOMPARE(shown.text(QStringLiteral("NextPositionBox%1").arg(c)), QString::number(70 + c));
    QCOMPARE(shown.text(QStringLiteral("ExTrigLatchedBox%1").arg(c)), QStringLiteral("0"));
  }
}

// The enabled outputs get the re-arm pulse, the disabled one only has its control byte read. After
// this pass over the next positions a full round follows, and it must replace the text in the
// other boxes.
void PageCommandsTest::clear_next_position_rearms_then_reads_every_display() {
  auto device = harness::make_marden();
  harness::ShownPage shown;
  QVERIFY(StartOn(shown, device));
  const QStringList stale =
      PerChannel({"PositionBox", "IndexStatusBox", "IndexLatchedBox", "ExTrigLatchedBox"});
  for (const QString &name : stale) shown.box(name)->setText(QStringLiteral("old"));
  for (int c = 0; c < 3; ++c) Put32(*device, Count(c), 900u + static_cast<std::uint32_t>(c), true);
  // Channels 0 and 2 have their trigger output enabled, channel 1 not.
  device->set(TrigOutControl(0), 0xFF);
  // Bit 0 clear means disabled. A pulse on this channel would switch its output on, so the
  // expected trace has no write to it.
  device->set(TrigOutControl(1), 0xFE);
  device->set(TrigOutControl(2), 0xFF);
  // Nothing in this command writes to the next position registers, so these values need no hold.
  Put32(*device, NextPosition(0), 250, false);
  Put32(*device, NextPosition(1), static_cast<std::uint32_t>(-250), false);
  Put32(*device, NextPosition(2), 0, false);
  QVERIFY(shown.click("ClearNextButton"));

  const std::vector<Step> expected =
      Join({harness::marden_presence(),
            Rearm(0),
            Read32(NextPosition(0), 250),
            {{R, TrigOutControl(1), 0xFE}},
            Read32(NextPosition(1), static_cast<std::uint32_t>(-250)),
            Rearm(2),
            Read32(NextPosition(2), 0),
            MardenReadings(*device)});
  const QString difference = harness::trace_difference(device->trace(), expected);
  QVERIFY2(difference.isEmpty(), qPrintable(difference));
  QCOMPARE(shown.text("NextPositionBox0"), QStringLiteral("250"));
  QCOMPARE(shown.text("NextPositionBox1"), QStringLiteral("-250"));
  QCOMPARE(shown.text("NextPositionBox2"), QStringLiteral("0"));
  for (int c = 0; c < 3; ++c) {
    QCOMPARE(shown.text(QStringLiteral("PositionBox%1").arg(c)), QString::number(900 + c));
  }
  for (const QString &name : stale)
    QVERIFY2(shown.text(name) != QLatin1String("old"), qPrintable(name));
}

// The label over the Monitoring box says when its readings were taken, in
// the time of day of UTC, and changes with every command that reads.
void PageCommandsTest::reading_time_says_when_the_boxes_were_read() {
  // Brackets each click between two clock readings and requires the time on the label to lie
  // between them. The label carries only a time of day, so a date has to be supplied to compare.
  auto device = harness::make_marden();
  harness::ShownPage shown;
  QVERIFY(StartOn(shown, device));
  auto *label = shown.get<QLabel>("ReadingTimeText");
  QVERIFY(label != nullptr);
  QCOMPARE(label->text(), QStringLiteral("not read yet"));
  const QRegularExpression pattern(QStringLiteral("^read at (\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d)Z$"));
  // The time shown, on the day of `day`.
  const auto shown_time = [&](const QDateTime &day) {
    // Text that does not have the form of a reading time, such as "not read yet", gives an invalid
    // QDateTime, which the check below rejects.
    const QRegularExpressionMatch match = pattern.match(label->text());
    if (!match.hasMatch()) return QDateTime();
    return QDateTime(day.date(),
                     QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss.zzz")),
                     QTimeZone::utc());
  };
  const auto within = [](const QDateTime &time, const QDateTime &from, const QDateTime &to) {
    return time.isValid() && time >= from && time <= to;
  };

  for (const char *button :
       {"ReadButton", "ClearIndexButton", "ApplyButton1", "TrigOutButton2", "ClearNextButton"}) {
    const QString before_text = label->text();
    // One millisecond on, so that a label left as it was cannot pass.
    const QDateTime earlier = QDateTime::currentDateTimeUtc();
    // Waits until the clock has moved by at least one millisecond, the label's resolution. Two
    // commands within the same millisecond could otherwise show equal texts and fail the
    // comparison with the text before.
    QTRY_VERIFY(QDateTime::currentDateTimeUtc() > earlier);
    const QDateTime from = QDateTime::currentDateTimeUtc();
    QVERIFY(shown.click(QString::fromLatin1(button)));
    const QDateTime to = QDateTime::currentDateTimeUtc();
    QVERIFY2(label->text() != before_text, button);
    // Both dates are tried because a click may run across midnight. If it starts at 23:59:59.990
    // and ends at 00:00:00.010, a label of 23:59:59.995 fits only with the date of the start.
    QVERIFY2(within(shown_time(to), from, to) || within(shown_time(from), from, to),
             qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(button), label->text())));
    QVERIFY2(label->toolTip().contains(QLatin1String("(UTC)")), qPrintable(label->toolTip()));
  }

  // A module no longer there: its readings go, and so does their time.
  zuksdk::Backplane::instance().install(kSlot, nullptr);
  // The slot is empty now, and the presence check ahead of the readings finds that out. The label
  // must go back to its first text, as no reading is left for it to date.
  QVERIFY(shown.click("ReadButton"));
  QCOMPARE(shown.text("PositionBox0"), QStringLiteral("--"));
  QCOMPARE(label->text(), QStringLiteral("not read yet"));
}

// Apply resets the count to the preset: the Position box shows it at once,
// not the count of the Read before.
void PageCommandsTest::apply_shows_the_count_reset_to_the_preset() {
  auto device = harness::make_vorell(4);
  harness::ShownPage shown;
  QVERIFY(StartOn(shown, device));
  // Gives the box a value from before the Apply, so that showing an old count can be told from
  // showing the new one.
  Put32(*device, Count(2), 5000, true);
  QVERIFY(shown.click("ReadButton"));
  QCOMPARE(shown.text("PositionBox2"), QStringLiteral("5000"));
  // The module clears its count on the reset; the driver adds the preset.
  device->hold(Count(2), 0);
  // The hold replaced only the lowest byte. 5000 is 0x1388, so the 0x13 above it would remain and
  // count as 4864; with the preset of -75 the box would show 4789.
  for (int byte = 1; byte < 4; ++byte) device->set(static_cast<std::uint8_t>(Count(2) + byte), 0);
  harness::retype(shown.box("PresetBox2"), QStringLiteral("-75"));

  QVERIFY(shown.click("ApplyButton2"));

  QVERIFY2(shown.page.status()->message().startsWith(QLatin1String("Channel 2 applied")),
           qPrintable(shown.page.status()->message()));
  QCOMPARE(shown.text("PositionBox2"), QStringLiteral("-75"));
}

void PageCommandsTest::refused_readings_replace_stale_values_with_dashes_data() {
  // One row for each button that reads, with the boxes that must then hold a fresh number.
  QTest::addColumn<QString>("button");
  QTest::addColumn<QStringList>("read");
  QTest::newRow("read all") << "ReadButton" << PerChannel({"PositionBox", "IndexStatusBox"});
  QTest::newRow("reset and read") << "ResetReadButton"
                                  << PerChannel({"PositionBox", "IndexStatusBox"});
  QTest::newRow("clear latched index") << "ClearIndexButton" << PerChannel({"IndexStatusBox"});
}

void PageCommandsTest::refused_readings_replace_stale_values_with_dashes() {
  QFETCH(QString, button);
  QFETCH(QStringList, read);
  // What a Vorell lacks shows "--" from its Init on, and no command reads it.
  const QStringList lacking =
      PerChannel({"IndexLatchedBox", "ExTrigLatchedBox", "NextPositionBox"});
  auto device = harness::make_vorell(4);
  harness::ShownPage shown;
  // Written before the slot is chosen, so it is Init that has to put the dashes there. The boxes
  // with real readings get their stale text after Init, as Init may fill them too.
  for (const QString &name : lacking) shown.box(name)->setText(QStringLiteral("12345"));
  QVERIFY(StartOn(shown, device));
  for (const QString &name : lacking) QCOMPARE(shown.text(name), QStringLiteral("--"));
  for (const QString &name : read) shown.box(name)->setText(QStringLiteral("12345"));

  QVERIFY(shown.click(button));

  for (const QString &name : lacking) QCOMPARE(shown.text(name), QStringLiteral("--"));
  for (const QString &name : read) {
    // A fresh reading must parse as a whole number and differ from the planted 12345; dashes left
    // in the box fail the first condition.
    bool number = false;
    shown.text(name).toInt(&number);
    QVERIFY2(number && shown.text(name) != QLatin1String("12345"), qPrintable(name));
  }
  // Readings that the generation does not have are no failure of the command, so the status must
  // not be an error.
  QCOMPARE(shown.page.status()->severity(), quillon::StatusLine::Severity::Info);
}

// ---- Channel configuration -----------------------------------------------

void PageCommandsTest::apply_on_marden_sends_the_channel_settings_in_order_data() {
  // The rows share one order: mode, two resets, index latch cleared, preset, reset, filter,
  // inversion, reset, external-trigger mode. The registers are written as plain numbers and follow
  // the channel: control at 1, 6 or 11, latch at 83, 87 or 91, preset from 20, 24 or 28, filter at
  // 16, 17 or 18.
  QTest::addColumn<int>("channel");
  // The mode goes into bits 3 and 4 of the control byte: 3 gives 0x18, 2 gives 0x10 and 1 gives
  // 0x08. It is first written with the inversion bit clear.
  QTest::addColumn<int>("mode");
  // Level 0 writes 0, and level n sets bit n - 1 alone: 4 gives 0x08 and 8 gives 0x80.
  QTest::addColumn<int>("filter");
  // Written from the lowest byte up, the reverse of how values are read: -2 goes out as FE, FF,
  // FF, FF and 0x01020304 as 04, 03, 02, 01. An empty box counts as 0.
  QTest::addColumn<QString>("preset");
  // Sets bit 0 in a later write of the same control byte, so an inverted channel in mode 2 goes
  // from 0x10 to 0x11. The reset after it must write back the new byte.
  QTest::addColumn<bool>("invert");
  QTest::addColumn<int>("ex_trig_mode");
  QTest::addColumn<int>("ex_trig_control");  // register 32 before the command
  QTest::addColumn<std::vector<Step>>("expected");

  // Channel 0: mode 3, no filter, empty preset (0), no inversion, trigger off.
  QTest::newRow("channel 0") << 0 << 3 << 0 << "" << false << 0 << 0x85
                             << Join({{{W, 1, 0x18}},
                                      Reset(0, 0x18, 0x1F),
                                      Reset(0, 0x18, 0x1F),
                                      {{W, 83, 0}},
                                      {{W, 20, 0x00}, {W, 21, 0x00}, {W, 22, 0x00}, {W, 23, 0x00}},
                                      Reset(0, 0x18, 0x1F),
                                      {{W, 16, 0x00}},
                                      {{W, 1, 0x18}},
                                      Reset(0, 0x18, 0x1F),
                                      {{R, 32, 0x85}, {W, 32, 0x84}, {R, 32, 0x84}}});
  // Channel 1: mode 2, filter level 4, preset -2, inverted, trigger mode 2.
  QTest::newRow("channel 1") << 1 << 2 << 4 << "-2" << true << 2 << 0x08
                             << Join({{{W, 6, 0x10}},
                                      Reset(1, 0x10, 0x1F),
                                      Reset(1, 0x10, 0x1F),
                                      {{W, 87, 0}},
                                      {{W, 24, 0xFE}, {W, 25, 0xFF}, {W, 26, 0xFF}, {W, 27, 0xFF}},
                                      Reset(1, 0x10, 0x1F),
                                      {{W, 17, 0x08}},
                                      {{W, 6, 0x11}},
                                      Reset(1, 0x11, 0x1F),
                                      {{R, 32, 0x08}, {W, 32, 0x2A}, {R, 32, 0x2A}}});
  // Channel 2: mode 1, filter level 8, preset 0x01020304, inverted, mode 1.
  QTest::newRow("channel 2") << 2 << 1 << 8 << "16909060" << true << 1 << 0x40
                             << Join({{{W, 11, 0x08}},
                                      Reset(2, 0x08, 0x1F),
                                      Reset(2, 0x08, 0x1F),
                                      {{W, 91, 0}},
                                      {{W, 28, 0x04}, {W, 29, 0x03}, {W, 30, 0x02}, {W, 31, 0x01}},
                                      Reset(2, 0x08, 0x1F),
                                      {{W, 18, 0x80}},
                                      {{W, 11, 0x09}},
                                      Reset(2, 0x09, 0x1F),
                                      {{R, 32, 0x40}, {W, 32, 0x04}, {R, 32, 0x04}}});
}

// Sets every control of one channel, clicks Apply once and compares the complete trace: presence
// check, settings, the read-back and the final round of readings.
void PageCommandsTest::apply_on_marden_sends_the_channel_settings_in_order() {
  QFETCH(int, channel);
  QFETCH(int, mode);
  QFETCH(int, filter);
  QFETCH(QString, preset);
  QFETCH(bool, invert);
  QFETCH(int, ex_trig_mode);
  QFETCH(int, ex_trig_control);
  QFETCH(std::vector<Step>, expected);
  auto device = harness::make_marden();
  harness::ShownPage shown;
  QVERIFY(StartOn(shown, device));
  const QString n = QString::number(channel);
  // The module is checked before anything is sent.
  expected = Join({harness::marden_presence(), expected});
  QVERIFY(Choose(shown, "ModeList" + n, mode));
  QVERIFY(Choose(shown, "FilterList" + n, filter));
  harness::retype(shown.box("PresetBox" + n), preset);
  QVERIFY(SetChecked(shown, "XorCheck" + n, invert));
  QVERIFY(Choose(shown, "ExTrigModeList" + n, ex_trig_mode));
  // Changed on the device after Init, so the command can arrive at the expected write only by
  // reading the register itself, not from what the page read earlier.
  device->set(kExTrigControl, static_cast<std::uint8_t>(ex_trig_control));
  // Choosing and typing must send nothing on their own; these settings wait for the button.
  QVERIFY(device->trace().empty());

  QVERIFY(shown.click("ApplyButton" + n));

  // The settings sent, read back, then every reading read.
  expected = Join({expected, {kAnyReads}, MardenReadings(*device)});
  const QString difference = harness::trace_difference(device->trace(), expected);
  QVERIFY2(difference.isEmpty(), qPrintable(difference));
  QVERIFY2(shown.page.status()->message().startsWith(QStringLiteral("Channel %1 applied").arg(n)),
           qPrintable(shown.page.status()->message()));
}

void PageCommandsTest::apply_on_vorell_sends_what_the_generation_has_data() {
  QTest::addColumn<int>("firmware");
  // The steps between the second and third reset, the part that depends on the firmware. The pulse
  // on the clear register uses 0x02 because the test applies channel 1.
  QTest::addColumn<std::vector<Step>>("clear_latched_index");
  // From level 4: the latched index cleared, then the index latch switched
  // as its box says (off, as read back).
  QTest::newRow("firmware 4") << 4
                              << Join({{{R, kVorellFirmware, 4},
                                        {R, kIndexLatchControl, 0x00},
                                        {W, kLatchClear, 0x02},
                                        {W, kLatchClear, 0x00},
                                        {R, kIndexLatchControl, 0x00},
                                        {W, Count(1), 0}},
                                       Read32(Count(1), 0),
                                       {{R, kVorellFirmware, 4},
                                        {R, kIndexLatchControl, 0x00},
                                        {W, kIndexLatchControl, 0x00},
                                        {W, kLatchClear, 0x02},
                                        {W, kLatchClear, 0x00}}});
  // Below level 4 a Vorell has no index latch: nothing is sent for it.
  QTest::newRow("firmware 3") << 3 << std::vector<Step>{};
}

// Same command as on a Marden, but the control byte is packed more tightly: the mode starts at bit
// 1 and the inversion is bit 0. Mode 3 is therefore 0x06, then 0x07 with inversion, and a reset
// keeps the bits in 0x07.
void PageCommandsTest::apply_on_vorell_sends_what_the_generation_has() {
  QFETCH(int, firmware);
  QFETCH(std::vector<Step>, clear_latched_index);
  auto device = harness::make_vorell(static_cast<std::uint8_t>(firmware));
  harness::ShownPage shown;
  QVERIFY(StartOn(shown, device));
  QVERIFY(Choose(shown, "ModeList1", 3));
  harness::retype(shown.box("PresetBox1"), QStringLiteral("7"));
  QVERIFY(SetChecked(shown, "XorCheck1", true));

  QVERIFY(shown.click("ApplyButton1"));

  // Mode 3 and inversion 1 make the byte 0x07; the preset stays in the
  // driver; filter and external-trigger mode are refused without a register
  // access.
  const std::vector<Step> expected =
      Join({harness::vorell_presence(static_cast<std::uint8_t>(firmware)),
            {{W, Control(1), 0x06}},
            Reset(1, 0x06, 0x07),
            Reset(1, 0x06, 0x07),
            clear_latched_index,
            Reset(1, 0x06, 0x07),
            {{W, Control(1), 0x07}},
            Reset(1, 0x07, 0x07),
            {kAnyReads},
            VorellReadings(*device, static_cast<std::uint8_t>(firmware))});
  const QString difference = harness::trace_difference(device->trace(), expected);
  QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void PageCommandsTest::trigger_output_sends_enable_first_position_and_distance_data() {
  QTest::addColumn<int>("channel");
  // Decides the shape of the trace: an enabled output is written as 0xFF and pulsed after the
  // enable, after the first position and after the distance; a disabled one is written as 0xFE and
  // only read at the last two of these points.
  QTest::addColumn<bool>("enabled");
  // Sent from the highest byte down, unlike the preset: -2 goes out as FF, FF, FF, FE and 100000
  // (0x000186A0) as 00, 01, 86, A0.
  QTest::addColumn<QString>("first");
  QTest::addColumn<int>("selector");
  // Three bytes, highest first: 2311527 is 0x234567 and goes out as 23, 45, 67, and 16777215 is
  // the largest distance, three times FF.
  QTest::addColumn<QString>("distance");
  QTest::addColumn<int>("selector_register");  // register 95 before the command
  QTest::addColumn<std::vector<Step>>("expected");

  QTest::newRow("channel 0 enabled")
      << 0 << true << "-2" << 1 << "2311527" << 0x00
      << Join({{{W, 53, 0xFF}},
               Rearm(0),
               {{W, 49, 0xFF}, {W, 48, 0xFF}, {W, 47, 0xFF}, {W, 46, 0xFE}},
               Rearm(0),
               {{W, 52, 0x23}, {W, 51, 0x45}, {W, 50, 0x67}},
               {{R, 95, 0x00}, {W, 95, 0x01}},
               Rearm(0)});
  QTest::newRow("channel 2 disabled")
      << 2 << false << "100000" << 0 << "16777215" << 0xFF
      << std::vector<Step>{{W, 77, 0xFE}, {W, 73, 0x00}, {W, 72, 0x01}, {W, 71, 0x86},
                           {W, 70, 0xA0}, {R, 77, 0xFE}, {W, 76, 0xFF}, {W, 75, 0xFF},
                           {W, 74, 0xFF}, {R, 95, 0xFF}, {W, 95, 0x03}, {R, 77, 0xFE}};
}

// Besides the trace this checks that the controls still show what was sent. The command reads the
// settings back into them, so a byte written to the wrong register would come back as a different
// text.
void PageCommandsTest::trigger_output_sends_enable_first_position_and_distance() {
  QFETCH(int, channel);
  QFETCH(bool, enabled);
  QFETCH(QString, first);
  QFETCH(int, selector);
  QFETCH(QString, distance);
  QFETCH(int, selector_register);
  QFETCH(std::vector<Step>, expected);
  auto device = harness::make_marden();
  harness::ShownPage shown;
  QVERIFY(StartOn(shown, device));
  const QString n = QString::number(channel);
  expected = Join({harness::marden_presence(), expected});
  QVERIFY(SetChecked(shown, "TrigOutCheck" + n, enabled));
  harness::retype(shown.box("FirstTrigBox" + n), first);
  QVERIFY(Choose(shown, "DistanceModeList" + n, selector));
  harness::retype(shown.box("DistanceBox" + n), distance);
  // Put on the device right before the click, so the bits of the other channels in the expected
  // write come from the command's own read.
  device->set(kDistanceSelector, static_cast<std::uint8_t>(selector_register));
  QVERIFY(device->trace().empty());

  QVERIFY(shown.click("TrigOutButton" + n));

  // The settings sent, read back into the controls, then every reading read.
  expected = Join({expected, {kAnyReads}, MardenReadings(*device)});
  const QString difference = harness::trace_difference(device->trace(), expected);
  QVERIFY2(difference.isEmpty(), qPrintable(difference));
  QCOMPARE(shown.get<QCheckBox>("TrigOutCheck" + n)->isChecked(), enabled);
  QCOMPARE(shown.text("FirstTrigBox" + n), first);
  QCOMPARE(shown.list("DistanceModeList" + n)->currentIndex(), selector);
  QCOMPARE(shown.text("DistanceBox" + n), distance);
  QVERIFY2(
      shown.page.status()->message().startsWith(QStringLiteral("Trigger of channel %1 set").arg(n)),
      qPrintable(shown.page.status()->message()));
}

void PageCommandsTest::external_signal_is_sent_on_each_change_of_choice() {
  auto device = harness::make_marden();
  harness::ShownPage shown;
  QVERIFY(StartOn(shown, device));
  // The low bits belong to the trigger modes and must come through unchanged. Choosing entry 1
  // sets bit 7, 0x05 to 0x85, and entry 0 clears it again. There is no button: the choice itself
  // is the command.
  device->set(kExTrigControl, 0x05);

  QVERIFY(Choose(shown, "ExSignalList", 1));
  QVERIFY(Choose(shown, "ExSignalList", 1));  // the same entry again: no change
  QVERIFY(Choose(shown, "ExSignalList", 0));

  // Each choice is sent after the module is checked, then read back.
  const std::vector<Step> expected =
      Join({harness::marden_presence(),
            {{R, kExTrigControl, 0x05}, {W, kExTrigControl, 0x85}, {R, kExTrigControl, 0x85}},
            harness::marden_presence(),
            {{R, kExTrigControl, 0x85}, {W, kExTrigControl, 0x05}, {R, kExTrigControl, 0x05}}});
  const QString difference = harness::trace_difference(device->trace(), expected);
  QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

// ---- Typed numbers -------------------------------------------------------

void PageCommandsTest::typed_number_is_checked_before_anything_is_sent_data() {
  // Each row names the box with the wrong text and the button that would send it. The messages
  // quote the text exactly as typed, blanks included, and name the box and its channel.
  QTest::addColumn<QString>("button");
  QTest::addColumn<QString>("box");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("message");
  // Two kinds of refusal: text that is not a whole number, and a number outside its range. Digits
  // too many for 32 bits, as in the row with 99999999999, still have to get the range message.
  const QString int_range = QStringLiteral("is out of range (-2147483648 to 2147483647)");
  const QString distance_range = QStringLiteral("is out of range (0 to 16777215)");
  QTest::newRow("preset with a letter") << "ApplyButton1"
                                        << "PresetBox1"
                                        << "12a"
                                        << "Preset of channel 1: '12a' is not a whole number";
  QTest::newRow("preset of 2^31") << "ApplyButton0"
                                  << "PresetBox0"
                                  << "2147483648"
                                  << "Preset of channel 0: '2147483648' " + int_range;
  QTest::newRow("preset of blanks") << "ApplyButton2"
                                    << "PresetBox2"
                                    << "  "
                                    << "Preset of channel 2: '  ' is not a whole number";
  QTest::newRow("first position in hexadecimal")
      << "TrigOutButton0"
      << "FirstTrigBox0"
      << "0x10"
      << "First trigger position of channel 0: '0x10' is not a whole number";
  QTest::newRow("first position below -2^31")
      << "TrigOutButton2"
      << "FirstTrigBox2"
      << "-2147483649"
      << "First trigger position of channel 2: '-2147483649' " + int_range;
  // The distance is checked before the trigger output is switched.
  QTest::newRow("distance of 2^24")
      << "TrigOutButton2"
      << "DistanceBox2"
      << "16777216"
      << "Trigger distance of channel 2: '16777216' " + distance_range;
  QTest::newRow("negative distance") << "TrigOutButton1"
                                     << "DistanceBox1"
                                     << "-1"
                                     << "Trigger distance of channel 1: '-1' " + distance_range;
  QTest::newRow("distance beyond 32 bits")
      << "TrigOutButton1"
      << "DistanceBox1"
      << "99999999999"
      << "Trigger distance of channel 1: '99999999999' " + distance_range;
  QTest::newRow("distance with a blank after it")
      << "TrigOutButton0"
      << "DistanceBox0"
      << "5 "
      << "Trigger distance of channel 0: '5 ' is not a whole number";
}

// A wrong number stops the command before the presence check, so there is no bus access at all,
// and the box is marked and focused. After a correction the same button works and the mark is
// gone.
void PageCommandsTest::typed_number_is_checked_before_anything_is_sent() {
  QFETCH(QString, button);
  QFETCH(QString, box);
  QFETCH(QString, text);
  QFETCH(QString, message);
  auto device = harness::make_marden();
  harness::ShownPage shown;
  QVERIFY(StartOn(shown, device));
  QLineEdit *entry = shown.box(box);
  harness::retype(entry, text);
  // The box has to take the text as typed. If it filtered or shortened the entry, the row would
  // test a different input from the one it names.
  QCOMPARE(entry->text(), text);
  const int before = bus_accesses_;

  QVERIFY(shown.click(button));

  // The count covers reads as well as writes, so even a look at whether the module is present
  // would be noticed.
  QCOMPARE(bus_accesses_.load(), before);
  QCOMPARE(shown.page.status()->message(), message + QStringLiteral("; nothing was sent"));
  QCOMPARE(shown.page.status()->severity(), quillon::StatusLine::Severity::Error);
  QVERIFY(entry->property("invalid").toBool());
  // Waits, because the focus may arrive only after further events have been handled.
  QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(entry));

  // Corrected, the same click sends the settings and the mark goes away.
  harness::retype(entry, QStringLiteral("12"));
  // 12 is valid in all the boxes used by the rows, so one correction serves for presets, positions
  // and distances.
  QVERIFY(shown.click(button));
  QVERIFY(bus_accesses_.load() > before);
  QVERIFY(!device->trace().empty());
  QVERIFY(!entry->property("invalid").toBool());
  QCOMPARE(shown.page.status()->severity(), quillon::StatusLine::Severity::Info);
}

// ---- Exit ----------------------------------------------------------------

void PageCommandsTest::exit_ends_the_application_without_driver_calls() {
  auto device = harness::make_marden();
  harness::ShownPage shown;
  QVERIFY(StartOn(shown, device));
  // Taken after Init, so the comparison at the end covers only the click on Exit and the end of
  // the event loop.
  const int before = bus_accesses_;
  // Runs once exec() below has started its loop. A click made before that could not end a loop
  // that was not yet running.
  QTimer::singleShot(0, &shown.page, [&] { shown.click("ExitButton"); });
  // Ends a stuck loop instead of hanging the test; the code tells it apart.
  QTimer::singleShot(20000, &shown.page, [] { QCoreApplication::exit(99); });

  // Returns 0 only if Exit ended the loop; the timer above would return 99. Both timers are tied
  // to the page and cannot fire after it is gone.
  QCOMPARE(QCoreApplication::exec(), 0);

  QCOMPARE(bus_accesses_.load(), before);
  QVERIFY(device->trace().empty());
}

// Supplies main() with the application object that widgets need. The moc file is included below it
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(PageCommandsTest)
#include "tst_page_commands.moc"
