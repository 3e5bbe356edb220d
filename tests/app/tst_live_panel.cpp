// The live panel as the operator uses it: the Live switch, the rate and plot
// window choices, and what the trend plot shows of the readings: a lane per
// channel however different their ranges, marks in their channel's colour
// with a shape per kind, a legend of what the module produces whose entries
// hide and show, and the whole history kept across window changes.
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "live/live_panel.hpp"
#include "live/trend_plot.hpp"
#include "live_harness.hpp"
#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/default_population.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

using namespace std::chrono_literals;
using live_harness::Hold32;
using quillon::live::EventKind;
using quillon::live::LivePanel;
using quillon::live::MarkShape;
using quillon::live::TrendPlot;
using Item = quillon::live::TrendPlot::Item;

Q_DECLARE_METATYPE(quillon::live::EventKind)
Q_DECLARE_METATYPE(quillon::live::MarkShape)

namespace {

constexpr int kSlot = 5;

// A panel shown in its own window, reading the module in kSlot.
class ShownPanel {
 public:
  explicit ShownPanel(bool read_frequency = false) {
    panel.monitor().set_source(
        [read_frequency] { return live_harness::ReadSlot(kSlot, read_frequency); });
    panel.set_slot_source([] { return kSlot; });
    panel.resize(900, 600);
    panel.show();
  }
  bool ready() { return QTest::qWaitForWindowExposed(&panel); }
  QCheckBox *live_switch() { return panel.findChild<QCheckBox *>(QStringLiteral("LiveSwitch")); }
  QComboBox *list(const char *name) { return panel.findChild<QComboBox *>(QLatin1String(name)); }
  QString message() { return panel.findChild<QLabel *>(QStringLiteral("LiveMessageText"))->text(); }
  TrendPlot *plot() { return panel.plot(); }
  // Starts live on a clock the test moves, switched on as the operator does.
  bool start_on(live_harness::ManualTime &time) {
    panel.set_available(true, QString());
    panel.monitor().set_clock(time.clock());
    QTest::mouseClick(live_switch(), Qt::LeftButton);
    // Readings come from run_cycle(), not from the timer.
    panel.monitor().stop(QString());
    return !panel.monitor().running();
  }
  void cycle(live_harness::ManualTime &time, std::chrono::milliseconds step) {
    time.now += step;
    panel.monitor().run_cycle();
  }

  LivePanel panel;
};

// The legend entry of an item, or nullptr.
const TrendPlot::LegendEntry *Entry(const TrendPlot *plot, Item item, int channel,
                                    EventKind kind = EventKind::IndexLatched) {
  for (const auto &entry : plot->legend()) {
    if (entry.item != item) continue;
    if (item == Item::Marks ? entry.kind == kind : entry.channel == channel) return &entry;
  }
  return nullptr;
}

const TrendPlot::Lane *LaneOf(const TrendPlot::Frame &frame, int channel) {
  for (const auto &lane : frame.lanes) {
    if (lane.channel == channel) return &lane;
  }
  return nullptr;
}

}  // namespace

class LivePanelTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void live_switch_turns_readings_on_and_off();
  void live_switch_waits_for_a_module();
  void rate_choice_sets_the_rate_data();
  void rate_choice_sets_the_rate();
  void window_choice_sets_the_plot_span_data();
  void window_choice_sets_the_plot_span();
  void channels_of_very_different_ranges_each_fill_their_lane();
  void legend_lists_what_the_module_produces_data();
  void legend_lists_what_the_module_produces();
  void legend_click_hides_and_shows_a_curve_data();
  void legend_click_hides_and_shows_a_curve();
  void legend_click_hides_and_shows_a_kind_of_mark();
  void marks_take_the_channel_colour_and_the_kind_shape_data();
  void marks_take_the_channel_colour_and_the_kind_shape();
  void window_change_keeps_the_history();
  void plot_draws_every_reading_without_marks();
  void quiet_channel_keeps_its_events_beside_a_busy_one();

 private:
  std::shared_ptr<zuksdk::emu::ManualClock> clock_;
  std::array<std::shared_ptr<zuksdk::Device>, zuksdk::kSlotCount> modules_;
};

void LivePanelTest::init() {
  clock_ = std::make_shared<zuksdk::emu::ManualClock>();
  modules_ = zuksdk::emu::make_default_modules(clock_);
}

void LivePanelTest::cleanup() {
  zuksdk::Backplane::instance().install_default_population();
}

void LivePanelTest::live_switch_turns_readings_on_and_off() {
  auto marden = std::dynamic_pointer_cast<zuksdk::emu::MardenModule>(
      zuksdk::emu::make_default_modules()[0]);  // on the steady clock: it moves
  zuksdk::Backplane::instance().install(kSlot, marden);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  ShownPanel shown;
  QVERIFY(shown.ready());
  shown.panel.set_available(true, QString());
  QVERIFY(!shown.panel.monitor().running());

  QTest::mouseClick(shown.live_switch(), Qt::LeftButton);
  QVERIFY(shown.live_switch()->isChecked());
  QVERIFY(shown.panel.monitor().running());
  QCOMPARE(shown.panel.module().generation, quillon::Generation::Marden);
  QTRY_VERIFY(shown.panel.monitor().cycles() >= 3);
  // The readings reach the plot: channel 1 turns backwards, so its curve
  // rises on the screen's y axis (which points down).
  const std::uint64_t paints = shown.plot()->paints();
  QTRY_VERIFY(shown.plot()->paints() > paints);
  const TrendPlot::Frame frame = shown.plot()->frame();
  const TrendPlot::Lane *lane = LaneOf(frame, 1);
  QVERIFY(lane != nullptr);
  QVERIFY(lane->position_line.size() >= 2);
  QVERIFY(lane->position_line.back().y > lane->position_line.front().y);

  QTest::mouseClick(shown.live_switch(), Qt::LeftButton);
  QVERIFY(!shown.live_switch()->isChecked());
  QVERIFY(!shown.panel.monitor().running());
  QVERIFY(!shown.message().isEmpty());
}

void LivePanelTest::live_switch_waits_for_a_module() {
  zuksdk::Backplane::instance().install(kSlot, modules_[0]);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  ShownPanel shown;
  QVERIFY(shown.ready());
  QVERIFY(!shown.live_switch()->isEnabled());
  QTest::mouseClick(shown.live_switch(), Qt::LeftButton);
  QVERIFY(!shown.panel.monitor().running());

  shown.panel.set_available(true, QString());
  QTest::mouseClick(shown.live_switch(), Qt::LeftButton);
  QVERIFY(shown.panel.monitor().running());

  // Taken away while running: live stops and says why.
  shown.panel.set_available(false, QStringLiteral("No module answered in slot 5"));
  QVERIFY(!shown.panel.monitor().running());
  QVERIFY(!shown.live_switch()->isChecked());
  QVERIFY(!shown.live_switch()->isEnabled());
  QCOMPARE(shown.message(), QStringLiteral("No module answered in slot 5"));
}

void LivePanelTest::rate_choice_sets_the_rate_data() {
  QTest::addColumn<int>("entry");
  QTest::addColumn<int>("rate");
  QTest::newRow("5 /s") << 0 << 5;
  QTest::newRow("10 /s") << 1 << 10;
  QTest::newRow("20 /s") << 2 << 20;
  QTest::newRow("50 /s") << 3 << 50;
}

// Chosen while live runs: the new rate applies at once and live goes on.
void LivePanelTest::rate_choice_sets_the_rate() {
  QFETCH(int, entry);
  QFETCH(int, rate);
  zuksdk::Backplane::instance().install(kSlot, modules_[0]);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  ShownPanel shown;
  QVERIFY(shown.ready());
  shown.panel.set_available(true, QString());
  QTest::mouseClick(shown.live_switch(), Qt::LeftButton);
  QVERIFY(shown.panel.monitor().running());
  // Away from the entry first, so that choosing it is a change.
  QVERIFY(harness::choose(shown.list("LiveRateList"), entry == 0 ? 1 : 0));
  QVERIFY(harness::choose(shown.list("LiveRateList"), entry));
  QCOMPARE(shown.panel.monitor().rate(), rate);
  QVERIFY(shown.panel.monitor().running());
  const std::uint64_t cycles = shown.panel.monitor().cycles();
  QTRY_VERIFY(shown.panel.monitor().cycles() > cycles);
}

void LivePanelTest::window_choice_sets_the_plot_span_data() {
  QTest::addColumn<int>("entry");
  QTest::addColumn<int>("seconds");
  QTest::newRow("10 s") << 0 << 10;
  QTest::newRow("20 s") << 1 << 20;
  QTest::newRow("30 s") << 2 << 30;
  QTest::newRow("60 s") << 3 << 60;
}

void LivePanelTest::window_choice_sets_the_plot_span() {
  QFETCH(int, entry);
  QFETCH(int, seconds);
  ShownPanel shown;
  QVERIFY(shown.ready());
  QVERIFY(harness::choose(shown.list("PlotWindowList"), entry == 3 ? 0 : 3));
  QVERIFY(harness::choose(shown.list("PlotWindowList"), entry));
  QCOMPARE(shown.panel.window(), std::chrono::seconds(seconds));
  QCOMPARE(shown.plot()->window(), std::chrono::seconds(seconds));
  const TrendPlot::Frame frame = shown.plot()->frame();
  QCOMPARE(frame.right_ms - frame.left_ms, seconds * 1000.0);
}

// Channel 0 swings over +-300,000 counts, channel 1 over 50, channel 2
// over 6: each curve spans most of its own lane, and the painted lane holds
// its channel's colour and no other channel's.
void LivePanelTest::channels_of_very_different_ranges_each_fill_their_lane() {
  auto device = harness::make_marden();
  zuksdk::Backplane::instance().install(kSlot, device);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  ShownPanel shown;
  QVERIFY(shown.ready());
  live_harness::ManualTime time;
  QVERIFY(shown.start_on(time));
  const std::array<int, 3> swing{300'000, 25, 3};
  for (int k = 0; k < 200; ++k) {
    for (int c = 0; c < 3; ++c) {
      const int value = (k % 40 < 20 ? 1 : -1) * swing[static_cast<std::size_t>(c)];
      Hold32(*device, live_harness::Count(c), static_cast<std::uint32_t>(value));
    }
    shown.cycle(time, 50ms);
  }
  const TrendPlot::Frame frame = shown.plot()->frame();
  QCOMPARE(frame.lanes.size(), 3u);
  const QImage image = shown.plot()->grab().toImage();
  for (const TrendPlot::Lane &lane : frame.lanes) {
    double top = lane.area.bottom();
    double bottom = lane.area.top();
    for (const auto &point : lane.position_line) {
      top = std::min(top, point.y);
      bottom = std::max(bottom, point.y);
    }
    QVERIFY2(bottom - top >= 0.5 * lane.area.height(),
             qPrintable(QStringLiteral("channel %1 spans %2 of %3 pixels")
                            .arg(lane.channel)
                            .arg(bottom - top)
                            .arg(lane.area.height())));
    std::array<int, 3> found{};
    const QRect area = lane.area.toAlignedRect().intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) {
        for (int c = 0; c < 3; ++c) {
          if (image.pixelColor(x, y) == TrendPlot::ChannelColour(c)) ++found[c];
        }
      }
    }
    for (int c = 0; c < 3; ++c) {
      if (c == lane.channel) {
        QVERIFY2(found[c] > area.width() / 2, qPrintable(QString::number(found[c])));
      } else {
        QCOMPARE(found[c], 0);
      }
    }
  }
}

void LivePanelTest::legend_lists_what_the_module_produces_data() {
  QTest::addColumn<int>("vorell_firmware");  // 0: a Marden
  QTest::addColumn<bool>("frequency");
  QTest::addColumn<QStringList>("marks");
  QTest::newRow("Marden") << 0 << false
                          << QStringList{QStringLiteral("index latched"),
                                         QStringLiteral("external trigger latched"),
                                         QStringLiteral("next position moved"),
                                         QStringLiteral("module reset (powered up)")};
  QTest::newRow("Vorell 2") << 2 << false << QStringList();
  QTest::newRow("Vorell 3") << 3 << true << QStringList();
  QTest::newRow("Vorell 4") << 4 << true << QStringList{QStringLiteral("index flag set")};
}

// Every entry is drawn whole, inside the plot and apart from the others;
// frequency entries and their lanes' hertz axis appear where the module
// measures frequency.
void LivePanelTest::legend_lists_what_the_module_produces() {
  QFETCH(int, vorell_firmware);
  QFETCH(bool, frequency);
  QFETCH(QStringList, marks);
  std::shared_ptr<zuksdk::emu::EmulatedModule> module;
  if (vorell_firmware == 0) {
    module = std::dynamic_pointer_cast<zuksdk::emu::EmulatedModule>(modules_[0]);
  } else {
    module = std::make_shared<zuksdk::emu::VorellModule>(
        clock_, static_cast<std::uint8_t>(vorell_firmware));
  }
  module->set_speed(0, 4000);  // a line frequency of 1000 Hz
  zuksdk::Backplane::instance().install(kSlot, module);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  ShownPanel shown(true);
  QVERIFY(shown.ready());
  live_harness::ManualTime time;
  QVERIFY(shown.start_on(time));
  for (int k = 0; k < 5; ++k) {
    clock_->advance(100ms);
    shown.cycle(time, 100ms);
  }
  const TrendPlot *plot = shown.plot();
  QStringList curves;
  QStringList kinds;
  for (const auto &entry : plot->legend()) {
    (entry.item == Item::Marks ? kinds : curves) << entry.text;
    QVERIFY(plot->rect().contains(entry.rect));
    for (const auto &other : plot->legend()) {
      QVERIFY(&other == &entry || !other.rect.intersects(entry.rect));
    }
  }
  QStringList expected{QStringLiteral("Ch 0"), QStringLiteral("Ch 1"), QStringLiteral("Ch 2")};
  if (frequency) {
    expected << QStringLiteral("Ch 0 Hz") << QStringLiteral("Ch 1 Hz") << QStringLiteral("Ch 2 Hz");
  }
  QCOMPARE(curves, expected);
  QCOMPARE(kinds, marks);
  const TrendPlot::Frame frame = shown.plot()->frame();
  const TrendPlot::Lane *lane = LaneOf(frame, 0);
  QVERIFY(lane != nullptr);
  QCOMPARE(lane->frequency_shown, frequency);
  if (frequency) {
    QVERIFY(lane->hertz_high >= 1000.0);
    // 1000 Hz throughout: a flat line.
    QCOMPARE(lane->frequency_line.size(), 5u);
    for (const auto &point : lane->frequency_line) {
      QCOMPARE(point.y, lane->frequency_line.front().y);
    }
  }
}

void LivePanelTest::legend_click_hides_and_shows_a_curve_data() {
  QTest::addColumn<int>("item");  // TrendPlot::Item
  QTest::addColumn<int>("channel");
  QTest::addColumn<int>("lanes_when_hidden");
  QTest::newRow("channel 0") << int(Item::Position) << 0 << 3;  // its frequency stays
  QTest::newRow("channel 2") << int(Item::Position) << 2 << 3;
  QTest::newRow("channel 1 Hz") << int(Item::Frequency) << 1 << 3;
}

// On a Vorell of firmware level 4: a click on an entry hides its curve
// (crossed out in the legend), another shows it again; a lane whose curves
// are all hidden gives its room to the others.
void LivePanelTest::legend_click_hides_and_shows_a_curve() {
  QFETCH(int, item);
  QFETCH(int, channel);
  QFETCH(int, lanes_when_hidden);
  auto vorell = std::make_shared<zuksdk::emu::VorellModule>(clock_, std::uint8_t{4});
  for (int c = 0; c < 3; ++c) vorell->set_speed(c, 4000 * (c + 1));
  zuksdk::Backplane::instance().install(kSlot, vorell);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  ShownPanel shown(true);
  QVERIFY(shown.ready());
  live_harness::ManualTime time;
  QVERIFY(shown.start_on(time));
  for (int k = 0; k < 20; ++k) {
    clock_->advance(100ms);
    shown.cycle(time, 100ms);
  }
  TrendPlot *plot = shown.plot();
  const auto kind = static_cast<Item>(item);
  const auto shown_line = [&](const TrendPlot::Frame &frame) {
    const TrendPlot::Lane *lane = LaneOf(frame, channel);
    if (lane == nullptr) return false;
    return kind == Item::Position ? lane->position_shown && !lane->position_line.empty()
                                  : lane->frequency_shown && !lane->frequency_line.empty();
  };
  QVERIFY(shown_line(plot->frame()));

  const QPoint where = Entry(plot, kind, channel)->rect.center();
  QTest::mouseClick(plot, Qt::LeftButton, {}, where);
  QVERIFY(!plot->shown(kind, channel));
  QVERIFY(!Entry(plot, kind, channel)->shown);
  QVERIFY(!shown_line(plot->frame()));
  QCOMPARE(static_cast<int>(plot->frame().lanes.size()), lanes_when_hidden);

  QTest::mouseClick(plot, Qt::LeftButton, {}, where);
  QVERIFY(plot->shown(kind, channel));
  QVERIFY(shown_line(plot->frame()));

  // Both curves of the channel hidden: its lane goes.
  const double three_lanes = plot->frame().lanes.front().area.height();
  QTest::mouseClick(plot, Qt::LeftButton, {}, Entry(plot, Item::Position, channel)->rect.center());
  QTest::mouseClick(plot, Qt::LeftButton, {}, Entry(plot, Item::Frequency, channel)->rect.center());
  const TrendPlot::Frame frame = plot->frame();
  QCOMPARE(frame.lanes.size(), 2u);
  QVERIFY(LaneOf(frame, channel) == nullptr);
  for (const auto &lane : frame.lanes) {
    QVERIFY(lane.area.height() > three_lanes * 1.4);
  }
}

// On a Marden whose external trigger latches on every channel: hiding
// "external trigger latched" removes those marks and keeps the others.
void LivePanelTest::legend_click_hides_and_shows_a_kind_of_mark() {
  auto device = harness::make_marden();
  for (int c = 0; c < 3; ++c) Hold32(*device, live_harness::Count(c), 100 * c);
  zuksdk::Backplane::instance().install(kSlot, device);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  ShownPanel shown;
  QVERIFY(shown.ready());
  live_harness::ManualTime time;
  QVERIFY(shown.start_on(time));
  shown.cycle(time, 20ms);
  for (int c = 0; c < 3; ++c) {
    Hold32(*device, live_harness::ExTrigLatched(c), 5);
    Hold32(*device, live_harness::NextPosition(c), 9);
  }
  shown.cycle(time, 20ms);
  TrendPlot *plot = shown.plot();
  const auto count = [&](EventKind kind) {
    int n = 0;
    for (const auto &mark : plot->frame().marks) n += mark.kind == kind ? 1 : 0;
    return n;
  };
  QCOMPARE(count(EventKind::ExtTrigLatched), 3);
  QCOMPARE(count(EventKind::NextMoved), 3);

  const QPoint where = Entry(plot, Item::Marks, 0, EventKind::ExtTrigLatched)->rect.center();
  QTest::mouseClick(plot, Qt::LeftButton, {}, where);
  QVERIFY(!plot->shown(Item::Marks, 0, EventKind::ExtTrigLatched));
  QCOMPARE(count(EventKind::ExtTrigLatched), 0);
  QCOMPARE(count(EventKind::NextMoved), 3);
  // The log keeps every event whatever the plot shows.
  QCOMPARE(shown.panel.monitor().log()->rowCount(), 6);

  QTest::mouseClick(plot, Qt::LeftButton, {}, where);
  QCOMPARE(count(EventKind::ExtTrigLatched), 3);
}

void LivePanelTest::marks_take_the_channel_colour_and_the_kind_shape_data() {
  QTest::addColumn<bool>("vorell");
  QTest::addColumn<int>("reg");
  QTest::addColumn<int>("channel");
  QTest::addColumn<EventKind>("kind");
  QTest::addColumn<MarkShape>("shape");
  using namespace live_harness;
  QTest::newRow("index latched, channel 0")
      << false << int{IndexLatched(0)} << 0 << EventKind::IndexLatched << MarkShape::Circle;
  QTest::newRow("external trigger latched, channel 2")
      << false << int{ExTrigLatched(2)} << 2 << EventKind::ExtTrigLatched << MarkShape::Square;
  QTest::newRow("next position moved, channel 1")
      << false << int{NextPosition(1)} << 1 << EventKind::NextMoved << MarkShape::Triangle;
  QTest::newRow("index flag set, channel 1")
      << true << int{kIndexLatchControl} << 1 << EventKind::IndexFlagSet << MarkShape::Diamond;
}

// One event 1.5 s into the record: one mark, on its channel's curve at that
// time, in the channel's colour and the kind's shape.
void LivePanelTest::marks_take_the_channel_colour_and_the_kind_shape() {
  QFETCH(bool, vorell);
  QFETCH(int, reg);
  QFETCH(int, channel);
  QFETCH(EventKind, kind);
  QFETCH(MarkShape, shape);
  auto device = vorell ? harness::make_vorell(4) : harness::make_marden();
  for (int c = 0; c < 3; ++c) {
    Hold32(*device, live_harness::Count(c), static_cast<std::uint32_t>(-1000 * (c + 1)));
  }
  zuksdk::Backplane::instance().install(kSlot, device);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  ShownPanel shown;
  QVERIFY(shown.ready());
  live_harness::ManualTime time;
  QVERIFY(shown.start_on(time));
  shown.cycle(time, 0ms);
  if (vorell) {
    device->set(static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(0x11 << channel));
  } else {
    Hold32(*device, static_cast<std::uint8_t>(reg), 12345);
  }
  shown.cycle(time, 1500ms);
  shown.cycle(time, 500ms);

  const TrendPlot::Frame frame = shown.plot()->frame();
  QCOMPARE(frame.marks.size(), 1u);
  const TrendPlot::Mark &mark = frame.marks.front();
  QCOMPARE(mark.channel, channel);
  QCOMPARE(mark.kind, kind);
  QCOMPARE(mark.shape, shape);
  QCOMPARE(mark.colour, TrendPlot::ChannelColour(channel));
  const TrendPlot::Lane *lane = LaneOf(frame, channel);
  QVERIFY(lane != nullptr);
  QVERIFY(lane->area.contains(mark.at));
  // On the curve, which is flat at the channel's count.
  const double y = lane->area.bottom() - (-1000.0 * (channel + 1) - lane->low) *
                                             lane->area.height() / (lane->high - lane->low);
  QVERIFY(std::abs(mark.at.y() - y) < 0.5);
  const double x = lane->area.left() +
                   (1500.0 - frame.left_ms) * lane->area.width() / (frame.right_ms - frame.left_ms);
  QVERIFY(std::abs(mark.at.x() - x) < 0.5);
  // The three colours differ.
  QVERIFY(TrendPlot::ChannelColour(0) != TrendPlot::ChannelColour(1));
  QVERIFY(TrendPlot::ChannelColour(1) != TrendPlot::ChannelColour(2));
}

// Two minutes at 50 a second with the plot on 30 s, then 10 s, then 30 s
// again: the store keeps the last 60 s throughout, and back on 30 s the
// curves reach the left edge again.
void LivePanelTest::window_change_keeps_the_history() {
  auto marden = std::dynamic_pointer_cast<zuksdk::emu::MardenModule>(modules_[0]);
  zuksdk::Backplane::instance().install(kSlot, marden);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  ShownPanel shown;
  QVERIFY(shown.ready());
  QVERIFY(harness::choose(shown.list("PlotWindowList"), 2));  // 30 s
  live_harness::ManualTime time;
  QVERIFY(shown.start_on(time));
  const auto run = [&](int seconds) {
    for (int k = 0; k < seconds * 50; ++k) {
      clock_->advance(20ms);
      shown.cycle(time, 20ms);
    }
  };
  const auto reaches_the_left_edge = [&](double seconds) {
    const TrendPlot::Frame frame = shown.plot()->frame();
    if (frame.right_ms - frame.left_ms != seconds * 1000.0) return false;
    for (const TrendPlot::Lane &lane : frame.lanes) {
      if (lane.position_line.empty()) return false;
      if (lane.position_line.front().x > lane.area.left() + 2.0) return false;
    }
    return true;
  };
  run(120);
  const quillon::live::SampleStore &store = shown.panel.monitor().samples();
  QCOMPARE(store.samples().back().time_ms - store.samples().front().time_ms, 60'000);
  QVERIFY(reaches_the_left_edge(30));

  QVERIFY(harness::choose(shown.list("PlotWindowList"), 0));  // 10 s
  QVERIFY(reaches_the_left_edge(10));
  run(3);
  QCOMPARE(store.samples().back().time_ms - store.samples().front().time_ms, 60'000);

  QVERIFY(harness::choose(shown.list("PlotWindowList"), 2));  // 30 s again
  QVERIFY(reaches_the_left_edge(30));
  QVERIFY(harness::choose(shown.list("PlotWindowList"), 3));  // and 60 s
  QVERIFY(reaches_the_left_edge(60));
}

// A Vorell of firmware 3 makes no latch events: the plot still follows its
// readings from the first one, long before the window starts to scroll, and
// each lane holds painted pixels of its channel's colour.
void LivePanelTest::plot_draws_every_reading_without_marks() {
  zuksdk::Backplane::instance().install(kSlot, modules_[2]);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  ShownPanel shown(true);
  QVERIFY(shown.ready());
  live_harness::ManualTime time;
  QVERIFY(shown.start_on(time));
  QVERIFY(shown.plot()->legend().size() == 6);  // three positions, three frequencies, no marks
  shown.cycle(time, 20ms);
  QTRY_VERIFY(shown.plot()->paints() > 0);
  // Readings at 50 a second over 2 s of a 30 s window: each pixel column
  // reached is painted, without a mark.
  for (int second = 1; second <= 2; ++second) {
    const std::uint64_t paints = shown.plot()->paints();
    for (int k = 0; k < 50; ++k) {
      clock_->advance(20ms);
      shown.cycle(time, 20ms);
    }
    QTRY_VERIFY(shown.plot()->paints() > paints);
  }
  QVERIFY(shown.panel.monitor().marks().events().empty());

  const TrendPlot::Frame frame = shown.plot()->frame();
  QCOMPARE(static_cast<int>(frame.lanes.size()), 3);
  const QImage image = shown.plot()->grab().toImage();
  const qreal ratio = image.devicePixelRatio();
  for (const TrendPlot::Lane &lane : frame.lanes) {
    const QRgb colour = TrendPlot::ChannelColour(lane.channel).rgb();
    int painted = 0;
    const QRect area = lane.area.toRect();
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) {
        const QPoint at(static_cast<int>(x * ratio), static_cast<int>(y * ratio));
        if (image.valid(at) && image.pixel(at) == colour) ++painted;
      }
    }
    QVERIFY2(painted > 0, qPrintable(QStringLiteral("lane of channel %1").arg(lane.channel)));
    // The curve reaches the newest reading, 2 s into the window.
    QVERIFY(!lane.position_line.empty());
    const double x_of_newest =
        lane.area.left() + 2020.0 / (frame.right_ms - frame.left_ms) * lane.area.width();
    QVERIFY(std::abs(lane.position_line.back().x - x_of_newest) <= 2.0);
  }
}

// Channel 0 latches its index at every reading, channel 1 once: the event
// log drops channel 0's oldest rows only and says so, the export keeps
// channel 1's event and the whole record, and the plot keeps every mark of
// the record's newest minute.
void LivePanelTest::quiet_channel_keeps_its_events_beside_a_busy_one() {
  auto device = live_harness::Identify(std::make_shared<zuksdk::ScriptedRegisterFile>(), 0);
  zuksdk::Backplane::instance().install(kSlot, device);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  ShownPanel shown;
  QVERIFY(shown.ready());
  live_harness::ManualTime time;
  QVERIFY(shown.start_on(time));
  quillon::live::LiveMonitor &monitor = shown.panel.monitor();
  // A small bound per channel keeps the test short; the default holds a
  // whole record.
  constexpr int kCapacity = 50;
  monitor.log()->set_capacity(kCapacity);
  const int readings = kCapacity + 200;
  for (int k = 0; k < readings; ++k) {
    live_harness::Hold32(*device, live_harness::IndexLatched(0), static_cast<std::uint32_t>(k));
    if (k == 2) live_harness::Hold32(*device, live_harness::IndexLatched(1), 4242);
    shown.cycle(time, 20ms);
  }
  // The first reading is the reference: every later one latched on channel 0.
  const auto busy_dropped = static_cast<std::uint64_t>(readings - 1 - kCapacity);
  QCOMPARE(monitor.log()->dropped(0), busy_dropped);
  QCOMPARE(monitor.log()->dropped(1), 0u);
  const auto &rows = monitor.log()->events();
  QCOMPARE(std::count_if(rows.begin(), rows.end(),
                         [](const quillon::live::LiveEvent &event) {
                           return event.channel == 1 && event.value == 4242;
                         }),
           1);
  const QString dropped_text =
      shown.panel.findChild<QLabel *>(QStringLiteral("LogDroppedText"))->text();
  QVERIFY2(dropped_text.contains(QStringLiteral("channel 0: %1").arg(busy_dropped)),
           qPrintable(dropped_text));
  QVERIFY2(!dropped_text.contains(QLatin1String("channel 1")), qPrintable(dropped_text));

  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  QString path = dir.filePath(QStringLiteral("record.csv"));
  shown.panel.set_path_chooser([&] { return path; });
  QTest::mouseClick(shown.panel.findChild<QPushButton *>(QStringLiteral("ExportButton")),
                    Qt::LeftButton);
  QFile file(path);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
  const auto &samples = monitor.samples().samples();
  QVERIFY(lines.contains(QStringLiteral("# span_start_s: ") +
                         quillon::live::SecondsText(samples.front().time_ms)));
  QVERIFY(
      lines.contains(QStringLiteral("# samples: %1").arg(static_cast<qulonglong>(samples.size()))));
  QVERIFY(lines.contains(QStringLiteral("# ch0.events_from_s: ") +
                         quillon::live::SecondsText(monitor.log()->dropped_through_ms(0) + 1)));
  const QString quiet_row =
      QStringLiteral(",event,,,,,,,1,%1,4242")
          .arg(quillon::live::EventKindText(quillon::live::EventKind::IndexLatched));
  QCOMPARE(std::count_if(lines.begin(), lines.end(),
                         [&](const QString &line) { return line.endsWith(quiet_row); }),
           1);

  const TrendPlot::Frame frame = shown.plot()->frame();
  int quiet = 0;
  int busy = 0;
  for (const TrendPlot::Mark &mark : frame.marks) {
    (mark.channel == 1 ? quiet : busy) += 1;
  }
  QCOMPARE(quiet, 1);
  QCOMPARE(busy, readings - 1);
}

QTEST_MAIN(LivePanelTest)
#include "tst_live_panel.moc"
