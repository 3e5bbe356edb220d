// Live monitoring without the page: readings through the driver, latch
// events found between them, the rate and the skipping of readings after an
// overrun, and the bounds on what a long run keeps.
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <memory>

#include "live/event_log_model.hpp"
#include "live/live_monitor.hpp"
#include "live/sample_store.hpp"
#include "live_harness.hpp"
#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/default_population.hpp"
#include "zuksdk/emu/marden_module.hpp"

using namespace std::chrono_literals;
using live_harness::Hold32;
using quillon::live::EventKind;
using quillon::live::LiveEvent;
using quillon::live::LiveMonitor;

Q_DECLARE_METATYPE(quillon::live::EventKind)

namespace {

constexpr int kSlot = 4;

std::vector<LiveEvent> Events(const LiveMonitor &monitor) {
  const auto &events = monitor.log()->events();
  return {events.begin(), events.end()};
}

}  // namespace

class LiveMonitorTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanup();

  void finds_each_latch_event_between_readings_data();
  void finds_each_latch_event_between_readings();
  void rebase_makes_the_next_reading_the_reference();
  void a_power_cycle_is_one_module_reset_event();
  void offers_the_four_rates_data();
  void offers_the_four_rates();
  void overrun_skips_the_next_reading_until_the_rate_allows_it();
  void stops_when_there_is_nothing_to_read();
  void start_begins_a_new_record();
  void store_and_log_stay_bounded_over_an_hour_at_fifty_a_second();
  void store_keeps_sixty_seconds();
  void store_is_bounded_when_time_stands_still();
  void log_keeps_each_channels_newest_rows_and_counts_the_dropped();
  void log_shows_time_channel_kind_and_signed_value();
};

void LiveMonitorTest::cleanup() {
  zuksdk::Backplane::instance().install_default_population();
}

// A reference reading, a register change, a second reading: the change is
// found as the one event of its kind, or as none.
void LiveMonitorTest::finds_each_latch_event_between_readings_data() {
  QTest::addColumn<int>("vorell_firmware");  // 0: Marden
  QTest::addColumn<int>("reg");
  QTest::addColumn<int>("width");
  QTest::addColumn<quint32>("before");
  QTest::addColumn<quint32>("after");
  QTest::addColumn<bool>("expected");
  QTest::addColumn<int>("channel");
  QTest::addColumn<EventKind>("kind");
  QTest::addColumn<int>("value");

  using namespace live_harness;
  const auto ch1_flag = static_cast<quint32>(0x20);
  const auto ch1_enable = static_cast<quint32>(0x02);
  QTest::newRow("index latched, channel 0") << 0 << int{IndexLatched(0)} << 4 << 0u << 0x12345678u
                                            << true << 0 << EventKind::IndexLatched << 0x12345678;
  QTest::newRow("index latched, channel 2, negative")
      << 0 << int{IndexLatched(2)} << 4 << 5u << 0xFFFFFFFEu << true << 2 << EventKind::IndexLatched
      << -2;
  QTest::newRow("external trigger latched, channel 1")
      << 0 << int{ExTrigLatched(1)} << 4 << 77u << static_cast<quint32>(-1000) << true << 1
      << EventKind::ExtTrigLatched << -1000;
  QTest::newRow("next position moved, channel 2") << 0 << int{NextPosition(2)} << 4 << 100u << 5100u
                                                  << true << 2 << EventKind::NextMoved << 5100;
  QTest::newRow("unchanged latch")
      << 0 << int{IndexLatched(1)} << 4 << 9u << 9u << false << 0 << EventKind::IndexLatched << 0;
  QTest::newRow("index flag set, channel 1, Vorell 4")
      << 4 << int{kIndexLatchControl} << 1 << ch1_enable << (ch1_enable | ch1_flag) << true << 1
      << EventKind::IndexFlagSet << 200;
  QTest::newRow("index flag stays set")
      << 4 << int{kIndexLatchControl} << 1 << (ch1_enable | ch1_flag) << (ch1_enable | ch1_flag)
      << false << 0 << EventKind::IndexFlagSet << 0;
  QTest::newRow("index flag cleared")
      << 4 << int{kIndexLatchControl} << 1 << (ch1_enable | ch1_flag) << ch1_enable << false << 0
      << EventKind::IndexFlagSet << 0;
  QTest::newRow("latch enabled, no flag") << 4 << int{kIndexLatchControl} << 1 << 0u << ch1_enable
                                          << false << 0 << EventKind::IndexFlagSet << 0;
  QTest::newRow("flag bit on a Vorell 3, which has no index latch")
      << 3 << int{kIndexLatchControl} << 1 << 0u << (ch1_enable | ch1_flag) << false << 0
      << EventKind::IndexFlagSet << 0;
}

void LiveMonitorTest::finds_each_latch_event_between_readings() {
  QFETCH(int, vorell_firmware);
  QFETCH(int, reg);
  QFETCH(int, width);
  QFETCH(quint32, before);
  QFETCH(quint32, after);
  QFETCH(bool, expected);
  QFETCH(int, channel);
  QFETCH(EventKind, kind);
  QFETCH(int, value);

  auto device =
      live_harness::Identify(std::make_shared<zuksdk::ScriptedRegisterFile>(), vorell_firmware);
  for (int c = 0; c < 3; ++c) {
    Hold32(*device, live_harness::Count(c), static_cast<std::uint32_t>(100 * (c + 1)));
  }
  const auto put = [&](quint32 v) {
    if (width == 4) {
      Hold32(*device, static_cast<std::uint8_t>(reg), v);
    } else {
      device->set(static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(v));
    }
  };
  put(before);
  zuksdk::Backplane::instance().install(kSlot, device);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);

  live_harness::ManualTime time;
  LiveMonitor monitor;
  monitor.set_clock(time.clock());
  monitor.set_source([] { return live_harness::ReadSlot(kSlot, false); });
  QVERIFY(monitor.start());
  monitor.run_cycle();
  QCOMPARE(monitor.log()->events().size(), 0u);

  put(after);
  time.now += 250ms;
  monitor.run_cycle();
  const std::vector<LiveEvent> events = Events(monitor);
  if (!expected) {
    QCOMPARE(events.size(), 0u);
    return;
  }
  QCOMPARE(events.size(), 1u);
  QCOMPARE(events[0].time_ms, 250);
  QCOMPARE(events[0].channel, channel);
  QCOMPARE(events[0].kind, kind);
  QCOMPARE(events[0].value, value);
  QCOMPARE(monitor.latest_events().size(), 1u);
}

// A Marden power-cycled between two readings: the check after the reading
// finds it powered up, the log gets one module reset and no latch event
// (its next positions drop from 500 to 0), and once opened again the
// readings go on without events.
void LiveMonitorTest::a_power_cycle_is_one_module_reset_event() {
  auto marden =
      std::make_shared<zuksdk::emu::MardenModule>(std::make_shared<zuksdk::emu::ManualClock>());
  zuksdk::Backplane::instance().install(kSlot, marden);
  std::optional<quillon::SlotInfo> opened = quillon::attach_slot(kSlot);
  QVERIFY(opened.has_value());
  for (int c = 0; c < 3; ++c) {
    QCOMPARE(zuk_Vorell_SetFirstTrigPosition(kSlot, c, 500), 0);
    QCOMPARE(zuk_Vorell_ConfigTriggerOut(kSlot, c, 1), 0);
  }
  auto presence = std::make_unique<quillon::PresenceCheck>(*opened);
  int reopened = 0;
  LiveMonitor monitor;
  monitor.set_source([] { return live_harness::ReadSlot(kSlot, false); });
  monitor.set_presence([&] {
    const quillon::PresenceCheck::State state = presence->check().state;
    if (state == quillon::PresenceCheck::State::PoweredUp) {
      presence = std::make_unique<quillon::PresenceCheck>(*quillon::attach_slot(kSlot));
      ++reopened;
    }
    return state;
  });
  QVERIFY(monitor.start());
  monitor.run_cycle();

  marden->power_up_reset();
  monitor.run_cycle();
  monitor.run_cycle();
  monitor.run_cycle();
  const std::vector<LiveEvent> events = Events(monitor);
  QCOMPARE(events.size(), 1u);
  QCOMPARE(events[0].kind, EventKind::ModuleReset);
  QCOMPARE(events[0].channel, 0);
  QCOMPARE(events[0].value, 0);
  QCOMPARE(reopened, 1);
  QCOMPARE(quillon::live::EventKindText(events[0].kind),
           QStringLiteral("module reset (powered up)"));
}

void LiveMonitorTest::rebase_makes_the_next_reading_the_reference() {
  auto device = harness::make_marden();
  zuksdk::Backplane::instance().install(kSlot, device);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  LiveMonitor monitor;
  monitor.set_source([] { return live_harness::ReadSlot(kSlot, false); });
  QVERIFY(monitor.start());
  Hold32(*device, live_harness::IndexLatched(0), 1234);
  monitor.run_cycle();

  // Cleared on purpose: not an event.
  Hold32(*device, live_harness::IndexLatched(0), 0);
  monitor.rebase();
  monitor.run_cycle();
  QCOMPARE(monitor.log()->events().size(), 0u);

  Hold32(*device, live_harness::IndexLatched(0), 4321);
  monitor.run_cycle();
  QCOMPARE(monitor.log()->events().size(), 1u);
  QCOMPARE(monitor.log()->events().front().value, 4321);
}

void LiveMonitorTest::offers_the_four_rates_data() {
  QTest::addColumn<int>("rate");
  QTest::addColumn<bool>("accepted");
  QTest::addColumn<int>("period_ms");
  QTest::newRow("5") << 5 << true << 200;
  QTest::newRow("10") << 10 << true << 100;
  QTest::newRow("20") << 20 << true << 50;
  QTest::newRow("50") << 50 << true << 20;
  QTest::newRow("0") << 0 << false << 0;
  QTest::newRow("25") << 25 << false << 0;
  QTest::newRow("100") << 100 << false << 0;
  QTest::newRow("-10") << -10 << false << 0;
}

void LiveMonitorTest::offers_the_four_rates() {
  QFETCH(int, rate);
  QFETCH(bool, accepted);
  QFETCH(int, period_ms);
  LiveMonitor monitor;
  QCOMPARE(monitor.rate(), LiveMonitor::kDefaultRate);
  QCOMPARE(monitor.set_rate(rate), accepted);
  QCOMPARE(monitor.rate(), accepted ? rate : LiveMonitor::kDefaultRate);
  if (accepted) QCOMPARE(monitor.period(), std::chrono::nanoseconds(period_ms * 1ms));
}

// A module that takes 70 ms to read, at 20 readings a second (50 ms): each
// reading overruns, so the one after it is skipped and counted, and readings
// alternate with skips instead of queueing. At 5 a second (200 ms) the same
// module fits and nothing more is skipped.
void LiveMonitorTest::overrun_skips_the_next_reading_until_the_rate_allows_it() {
  auto device = live_harness::Identify(std::make_shared<live_harness::SlowRegisterFile>(), 0);
  zuksdk::Backplane::instance().install(kSlot, device);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  device->set_delay(70ms);

  LiveMonitor monitor;
  monitor.set_source([] { return live_harness::ReadSlot(kSlot, false); });
  QVERIFY(monitor.set_rate(20));
  QSignalSpy skipped_changes(&monitor, &LiveMonitor::skippedChanged);
  QVERIFY(monitor.start());
  QTRY_VERIFY_WITH_TIMEOUT(monitor.skipped() >= 4, 10000);
  QVERIFY(monitor.last_cycle_time() > 50ms);
  const std::uint64_t cycles = monitor.cycles();
  const std::uint64_t skipped = monitor.skipped();
  QVERIFY2(skipped == cycles || skipped + 1 == cycles,
           qPrintable(QStringLiteral("%1 readings, %2 skipped").arg(cycles).arg(skipped)));
  QCOMPARE(skipped_changes.last().at(0).toULongLong(), skipped);

  QVERIFY(monitor.set_rate(5));
  QVERIFY(monitor.running());
  // The first reading at the new rate may still see a skip decided before.
  QTRY_VERIFY_WITH_TIMEOUT(monitor.cycles() >= cycles + 2, 10000);
  const std::uint64_t skipped_at_five = monitor.skipped();
  const std::uint64_t cycles_at_five = monitor.cycles();
  QTRY_VERIFY_WITH_TIMEOUT(monitor.cycles() >= cycles_at_five + 4, 10000);
  QCOMPARE(monitor.skipped(), skipped_at_five);
  monitor.stop(QString());
}

void LiveMonitorTest::stops_when_there_is_nothing_to_read() {
  LiveMonitor monitor;
  QVERIFY(!monitor.start());  // no source
  bool readable = true;
  monitor.set_source([&]() -> std::optional<quillon::SlotReading> {
    if (!readable) return std::nullopt;
    return quillon::SlotReading{};
  });
  QSignalSpy stopped(&monitor, &LiveMonitor::stopped);
  QVERIFY(monitor.start());
  QTRY_VERIFY(monitor.cycles() >= 2);
  readable = false;
  QTRY_VERIFY(!monitor.running());
  QCOMPARE(stopped.size(), 1);
  QVERIFY(!stopped.front().at(0).toString().isEmpty());
  const std::uint64_t cycles = monitor.cycles();
  monitor.stop(QStringLiteral("again"));
  QCOMPARE(stopped.size(), 1);  // stopping a stopped monitor says nothing
  QCOMPARE(monitor.cycles(), cycles);
}

void LiveMonitorTest::start_begins_a_new_record() {
  auto device = harness::make_marden();
  zuksdk::Backplane::instance().install(kSlot, device);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  live_harness::ManualTime time{5s};
  LiveMonitor monitor;
  monitor.set_clock(time.clock());
  monitor.set_source([] { return live_harness::ReadSlot(kSlot, false); });
  QVERIFY(monitor.start());
  for (std::uint32_t k = 0; k < 5; ++k) {
    Hold32(*device, live_harness::NextPosition(1), k);
    monitor.run_cycle();
    time.now += 100ms;
  }
  QCOMPARE(monitor.samples().size(), 5u);
  QCOMPARE(monitor.log()->events().size(), 4u);
  QCOMPARE(monitor.samples().samples().back().time_ms, 400);
  monitor.stop(QString());
  // The record stays after a stop, for export.
  QCOMPARE(monitor.samples().size(), 5u);
  QCOMPARE(monitor.log()->rowCount(), 4);

  time.now += 10s;
  QVERIFY(monitor.start());
  QCOMPARE(monitor.samples().size(), 0u);
  QCOMPARE(monitor.log()->rowCount(), 0);
  QCOMPARE(monitor.cycles(), 0u);
  monitor.run_cycle();
  QCOMPARE(monitor.samples().samples().front().time_ms, 0);
  QCOMPARE(monitor.log()->rowCount(), 0);  // the first reading is a new reference
  monitor.stop(QString());
}

// An hour of readings at 50 a second over the emulated Marden on a manual
// clock, its index marks and both external trigger inputs latching: the
// samples cover the longest plot window only and the log each channel's
// capacity, saying how many rows of each it dropped.
void LiveMonitorTest::store_and_log_stay_bounded_over_an_hour_at_fifty_a_second() {
  auto clock = std::make_shared<zuksdk::emu::ManualClock>();
  auto modules = zuksdk::emu::make_default_modules(clock);
  zuksdk::Backplane::instance().install(kSlot, modules[0]);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  for (int c = 0; c < 3; ++c) QCOMPARE(zuk_Vorell_SetExTrigMode(kSlot, c, 1), 0);

  LiveMonitor monitor;
  monitor.set_clock([clock] { return clock->now(); });
  monitor.set_source([] { return live_harness::ReadSlot(kSlot, false); });
  QVERIFY(monitor.set_rate(50));
  monitor.log()->set_capacity(500);
  QVERIFY(monitor.start());
  constexpr int kCycles = 50 * 3600;
  std::size_t largest_store = 0;
  std::size_t largest_log = 0;
  for (int k = 0; k < kCycles; ++k) {
    monitor.run_cycle();
    largest_store = std::max(largest_store, monitor.samples().size());
    largest_log = std::max(largest_log, monitor.log()->events().size());
    clock->advance(20ms);
  }
  QCOMPARE(monitor.cycles(), static_cast<std::uint64_t>(kCycles));
  QCOMPARE(monitor.skipped(), 0u);
  // 60 s at 20 ms, both ends included.
  QCOMPARE(largest_store, 3001u);
  const auto &samples = monitor.samples().samples();
  QCOMPARE(samples.back().time_ms - samples.front().time_ms, 60000);
  // Every channel latches often enough to fill its own bound.
  QCOMPARE(largest_log, 3 * 500u);
  QCOMPARE(monitor.log()->rowCount(), 3 * 500);
  const auto &rows = monitor.log()->events();
  for (int c = 0; c < 3; ++c) {
    const auto of_channel = [c](const LiveEvent &event) { return event.channel == c; };
    QCOMPARE(std::count_if(rows.begin(), rows.end(), of_channel), 500);
    QVERIFY(monitor.log()->dropped(c) > 1000);
    // The rows kept are the channel's newest: none older than those it
    // dropped (one reading may find two), which reach into the last half
    // hour.
    const auto oldest = std::find_if(rows.begin(), rows.end(), of_channel);
    QVERIFY(monitor.log()->dropped_through_ms(c) > 1'800'000);
    QVERIFY(oldest->time_ms >= monitor.log()->dropped_through_ms(c));
  }
  monitor.stop(QString());
}

// Samples every 100 ms for two minutes: the store keeps the longest plot
// window's worth before the newest, both ends included, and finds the first
// sample at or after a time.
void LiveMonitorTest::store_keeps_sixty_seconds() {
  quillon::live::SampleStore store;
  for (std::int64_t t = 0; t <= 120'000; t += 100) store.append({t, {}, {}});
  QCOMPARE(store.samples().back().time_ms, 120'000);
  QCOMPARE(store.samples().front().time_ms, 60'000);
  QCOMPARE(store.size(), 601u);
  QCOMPARE(store.first_from(0), 0u);
  QCOMPARE(store.first_from(60'000), 0u);
  QCOMPARE(store.first_from(60'001), 1u);
  QCOMPARE(store.first_from(110'000), 500u);
  QCOMPARE(store.first_from(120'001), store.size());
}

void LiveMonitorTest::store_is_bounded_when_time_stands_still() {
  quillon::live::SampleStore store;
  for (int k = 0; k < 10'000; ++k) store.append({42, {}, {}});
  QCOMPARE(store.size(), quillon::live::SampleStore::capacity());
  QCOMPARE(store.size(), 6000u);  // 60 s at twice the highest rate
}

// Each channel keeps its newest rows up to the capacity: a busy channel
// drops its own oldest, never a quiet channel's.
void LiveMonitorTest::log_keeps_each_channels_newest_rows_and_counts_the_dropped() {
  quillon::live::EventLogModel log;
  log.set_capacity(4);
  QSignalSpy dropped(&log, &quillon::live::EventLogModel::droppedChanged);
  const auto event = [](std::int64_t t, int channel = 0) {
    return LiveEvent{t, channel, EventKind::NextMoved, 0};
  };
  const auto times = [&log] {
    QStringList shown;
    for (const LiveEvent &one : log.events()) {
      shown << QStringLiteral("%1@%2").arg(one.channel).arg(one.time_ms);
    }
    return shown.join(QLatin1Char(' '));
  };

  log.append({event(0, 1), event(1), event(2), event(3, 2)});
  QCOMPARE(log.rowCount(), 4);
  QCOMPARE(log.dropped(), 0u);
  QCOMPARE(dropped.size(), 0);

  log.append({event(4), event(5), event(6)});
  QCOMPARE(times(), QStringLiteral("1@0 0@2 2@3 0@4 0@5 0@6"));
  QCOMPARE(log.dropped(), 1u);
  QCOMPARE(log.dropped(0), 1u);
  QCOMPARE(log.dropped(1), 0u);
  QCOMPARE(log.dropped_through_ms(0), 1);
  QCOMPARE(log.dropped_through_ms(1), -1);
  QCOMPARE(dropped.size(), 1);

  // More of one channel in one batch than it keeps: only its newest stay;
  // the rows of the other channels, older or between, stay too.
  log.append({event(7), event(8, 1), event(9), event(10), event(11), event(12)});
  QCOMPARE(times(), QStringLiteral("1@0 2@3 1@8 0@9 0@10 0@11 0@12"));
  QCOMPARE(log.dropped(0), 6u);
  QCOMPARE(log.dropped(), 6u);
  QCOMPARE(log.dropped_through_ms(0), 7);
  QCOMPARE(dropped.last().at(0).toULongLong(), 6u);

  // An event of no channel counts against a bound of its own.
  log.append({event(13, -1)});
  QCOMPARE(log.dropped(), 6u);
  QCOMPARE(log.rowCount(), 8);

  // A smaller capacity drops at once, channel by channel.
  log.set_capacity(1);
  QCOMPARE(times(), QStringLiteral("2@3 1@8 0@12 -1@13"));
  QCOMPARE(log.dropped(1), 1u);
  QCOMPARE(log.dropped_through_ms(1), 0);
  QCOMPARE(log.dropped(), 10u);

  log.clear();
  QCOMPARE(log.rowCount(), 0);
  QCOMPARE(log.dropped(), 0u);
  QCOMPARE(log.dropped(0), 0u);
  QCOMPARE(log.dropped_through_ms(0), -1);
}

void LiveMonitorTest::log_shows_time_channel_kind_and_signed_value() {
  quillon::live::EventLogModel log;
  log.append({{1500, 2, EventKind::ExtTrigLatched, -2147483647 - 1},
              {1520, 0, EventKind::IndexFlagSet, 77},
              {3'600'007, 1, EventKind::NextMoved, 0}});
  QCOMPARE(log.columnCount(), 4);
  const auto cell = [&](int row, int column) {
    return log.data(log.index(row, column)).toString();
  };
  // Seconds since live started, as on the plot.
  QCOMPARE(cell(0, 0), QStringLiteral("1.500"));
  QCOMPARE(cell(1, 0), QStringLiteral("1.520"));
  QCOMPARE(cell(2, 0), QStringLiteral("3600.007"));
  QCOMPARE(cell(0, 1), QStringLiteral("2"));
  QCOMPARE(cell(0, 2), QStringLiteral("external trigger latched"));
  QCOMPARE(cell(0, 3), QStringLiteral("-2147483648"));
  QCOMPARE(cell(1, 2), QStringLiteral("index flag set"));
  QCOMPARE(log.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Time (s)"));
}

QTEST_MAIN(LiveMonitorTest)
#include "tst_live_monitor.moc"
