// The Capture window on the offscreen platform over the emulated modules the
// service starts with (slot 0 a Marden, slots 3 to 7 empty), and the series
// arithmetic behind its plots.
#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <climits>

#include "capture/capture_plot.hpp"
#include "capture/capture_series.hpp"
#include "capture/capture_view.hpp"
#include "live/plot_style.hpp"

using quillon::capture_view::CaptureSeries;
using quillon::capture_view::CaptureView;
using quillon::capture_view::Column;

namespace {

// Builds a sample with its three times equal, so an expected velocity does not depend on which of
// them the series divides by. The braces zero the flags and the other channels' positions, so a
// test sets just what it needs on top.
quillon_capture_sample taken(std::uint64_t k, std::int64_t time_ns, std::int32_t position) {
  quillon_capture_sample sample{};
  sample.index = k;
  sample.deadline_ns = time_ns;
  sample.wake_ns = time_ns;
  sample.done_ns = time_ns;
  sample.position[0] = position;
  return sample;
}

// A column whose any is false stands for a gap, so this count tells how much of a plot's width is
// drawn.
int columns_with_data(const std::vector<Column> &columns) {
  int n = 0;
  for (const Column &column : columns) n += column.any ? 1 : 0;
  return n;
}

// Finds a control by type and object name together. A missing or differently typed one ends the
// whole run through qFatal, which is why callers use the result without a null check.
template <typename T>
T *child(QWidget &parent, const char *name) {
  T *found = parent.findChild<T *>(QString::fromLatin1(name));
  if (found == nullptr) qFatal("no child %s", name);
  return found;
}

}  // namespace

// Qt Test finds the tests as private slots and runs them in the order declared. Each window test
// builds a view of its own, so control states set in one do not carry over by way of the widget;
// settings are shared, and live in a temporary directory that goes away with this object.
class TestCaptureView : public QObject {
  Q_OBJECT

  QTemporaryDir settings_dir_;

 private slots:
  // Qt Test runs this once before the tests. A default-built QSettings takes its names, format and
  // path when it is constructed, so all of them are set before the first one is made below.
  void initTestCase() {
    // The export's folder is remembered in settings of the test's own.
    QCoreApplication::setOrganizationName(QStringLiteral("QuillonTest"));
    QCoreApplication::setApplicationName(QStringLiteral("tst_capture_view"));
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings_dir_.path());
    QSettings().clear();
  }

  // ---- Series ------------------------------------------------------------

  void thinning_keeps_the_minimum_and_maximum_of_each_column() {
    // A million samples over 100 columns gives 10,000 samples a column, so one spike is a
    // ten-thousandth of what its column stands for.
    const std::size_t n = 1'000'000;
    const std::vector<Column> columns =
        quillon::capture_view::thin(n, 100, [](std::size_t k) -> std::optional<double> {
          // The value is k itself except at the middle of each column, where it is -k. Column 3
          // holds samples 30000 to 39999, so its minimum is -35000 and its maximum 39999.
          return static_cast<double>(k % 10'000 == 5'000 ? -1.0 * k : 1.0 * k);
        });
    QCOMPARE(columns.size(), std::size_t{100});
    for (std::size_t c = 0; c < columns.size(); ++c) {
      QVERIFY(columns[c].any);
      // Column c holds samples c * 10000 .. c * 10000 + 9999; the one in the
      // middle is negative: a spike must survive the thinning.
      QCOMPARE(columns[c].min, -1.0 * (c * 10'000 + 5'000));
      // The maximum is the column's last sample, so a column boundary off by one sample would show
      // here.
      QCOMPARE(columns[c].max, 1.0 * (c * 10'000 + 9'999));
    }
  }

  void thinning_fewer_samples_than_columns_and_gaps() {
    // With 3 samples for 10 columns a sample is drawn in several columns, so none is left empty:
    // the first column still shows sample 0 and the last one sample 2.
    const std::vector<Column> few = quillon::capture_view::thin(
        3, 10, [](std::size_t k) -> std::optional<double> { return static_cast<double>(k); });
    QCOMPARE(columns_with_data(few), 10);
    QCOMPARE(few.front().min, 0.0);
    QCOMPARE(few.back().max, 2.0);
    const std::vector<Column> gap =
        quillon::capture_view::thin(100, 10, [](std::size_t k) -> std::optional<double> {
          // Ten samples fall in each column, so the missing samples 30 to 59 empty columns 3, 4
          // and 5 and leave seven with data. Column 6 starts at sample 60 and is the first one
          // filled again.
          if (k >= 30 && k < 60) return std::nullopt;
          return 1.0;
        });
    QCOMPARE(columns_with_data(gap), 7);
    QVERIFY(!gap[3].any && !gap[5].any && gap[6].any);
  }

  // velocity(k, channel, window) is the position change from sample k - window to sample k over
  // the time between them, in counts a second. It is empty when either end is missing or unusable;
  // samples in between do not matter.
  void velocity_over_the_smoothing_window() {
    CaptureSeries series;
    // 1000 samples a second, with channel 0 alone captured: the 1 is a bit mask like the channels
    // field of a capture's configuration.
    series.reset(1000, 1);
    std::vector<quillon_capture_sample> samples;
    for (std::uint64_t k = 0; k < 20; ++k) {
      // 5 counts a millisecond with +3 on every odd sample.
      samples.push_back(taken(k, static_cast<std::int64_t>(k) * 1'000'000,
                              static_cast<std::int32_t>(5 * k + (k % 2 == 1 ? 3 : 0))));
    }
    // The flags must be in the array before append hands it to the series. An overflow or a
    // skipped sample leaves its position unusable.
    samples[10].flags = QUILLON_CAPTURE_OVERFLOW;
    samples[16].flags = QUILLON_CAPTURE_LATE | QUILLON_CAPTURE_SKIPPED;
    series.append(samples.data(), samples.size());
    // Sample 1 has no sample two places before it, so there is no velocity yet.
    QVERIFY(!series.velocity(1, 0, 2));
    // Positions 2, 3 and 4 are 10, 18 and 20. Over two samples the +3 cancels: 20 - 10 counts in 2
    // ms is 5000 a second. Over one sample it shows: 18 - 10 gives 8000 and 20 - 18 gives 2000.
    QCOMPARE(*series.velocity(4, 0, 2), 5000.0);
    QCOMPARE(*series.velocity(3, 0, 1), 8000.0);
    QCOMPARE(*series.velocity(4, 0, 1), 2000.0);
    QVERIFY(!series.velocity(10, 0, 2));  // lost
    QVERIFY(!series.velocity(12, 0, 2));  // from a lost one
    // Samples 11 and 13 are at 58 and 68, both usable, so 10 counts in 2 ms gives 5000 again: the
    // lost sample 10 affects just the windows that begin or end on it.
    QCOMPARE(*series.velocity(13, 0, 2), 5000.0);
    QVERIFY(!series.velocity(18, 0, 2));  // from a skipped one
    QVERIFY(!series.position(16, 0));
    QVERIFY(!series.velocity(5, 1, 2));  // channel 1 not captured
    // The window in milliseconds times the rate: 10 ms at 1000 Hz is 10 samples and 2.5 ms at
    // 10000 Hz is 25. A tenth of a sample is raised to 1, since a velocity needs an earlier sample
    // to compare with.
    QCOMPARE(quillon::capture_view::window_samples(10, 1000), std::size_t{10});
    QCOMPARE(quillon::capture_view::window_samples(0.1, 1000), std::size_t{1});
    QCOMPARE(quillon::capture_view::window_samples(2.5, 10000), std::size_t{25});
  }

  // The counter goes from INT_MAX - 1 through INT_MAX and INT_MIN to INT_MIN + 1, which is 3
  // counts forward. Over 1 ms that is 3000 a second, where a plain wide subtraction would give a
  // jump of about -4.29 billion counts.
  void velocity_across_the_32_bit_wrap() {
    CaptureSeries series;
    series.reset(1000, 1);
    const quillon_capture_sample samples[] = {taken(0, 0, INT_MAX - 1),
                                              taken(1, 1'000'000, INT_MIN + 1)};
    series.append(samples, 2);
    QCOMPARE(*series.velocity(1, 0, 1), 3000.0);
  }

  // ---- The window --------------------------------------------------------

  void a_capture_plots_every_sample_and_exports_it() {
    CaptureView view;
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    child<QSpinBox>(view, "CaptureSlot")->setValue(0);
    child<QCheckBox>(view, "CaptureChannel1")->setChecked(false);
    child<QSpinBox>(view, "CaptureRate")->setValue(1000);
    // 0.3 s at 1000 Hz asks for the 300 samples that the checks below count.
    child<QDoubleSpinBox>(view, "CaptureSeconds")->setValue(0.3);
    auto *export_button = child<QPushButton>(view, "CaptureExport");
    QVERIFY(!export_button->isEnabled());
    QTest::mouseClick(child<QPushButton>(view, "CaptureStart"), Qt::LeftButton);
    // Checked without waiting: the view already counts as running when the click returns, and
    // Start is locked so that a second run cannot begin over the first.
    QVERIFY(view.running());
    QVERIFY(!child<QPushButton>(view, "CaptureStart")->isEnabled());
    // The run needs 0.3 s; the long limit is for a loaded machine. The wait keeps handling events,
    // which the view needs to take in the samples and notice the end.
    QTRY_VERIFY_WITH_TIMEOUT(!view.running(), 60000);

    QCOMPARE(view.series().size(), std::size_t{300});
    QCOMPARE(child<QProgressBar>(view, "CaptureProgress")->value(),
             child<QProgressBar>(view, "CaptureProgress")->maximum());
    QVERIFY2(
        child<QLabel>(view, "CaptureSummary")->text().startsWith("samples: 300, achieved rate: "),
        qPrintable(child<QLabel>(view, "CaptureSummary")->text()));
    auto *positions = view.position_plot();
    // The plot is thinned to one column for each pixel of its width. Channel 1 was unticked, so
    // its columns are there but hold no data.
    QCOMPARE(positions->columns(0).size(), static_cast<std::size_t>(positions->plot_width()));
    QVERIFY(columns_with_data(positions->columns(0)) > 0);
    QCOMPARE(columns_with_data(positions->columns(1)), 0);
    QVERIFY(columns_with_data(positions->columns(2)) > 0);

    QTemporaryDir directory;
    const QString path = directory.filePath("capture.csv");
    // The export asks this function for its path, so the click below can run without anyone
    // answering a file dialog.
    view.set_export_chooser([path] { return path; });
    QVERIFY(export_button->isEnabled());
    QTest::mouseClick(export_button, Qt::LeftButton);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    // Five lines of run details, one line of column names and 300 rows. Skipping empty parts drops
    // the empty string that follows a final newline.
    QCOMPARE(lines.size(), 5 + 1 + 300);
    QCOMPARE(lines[0], QStringLiteral("# slot: 0"));
    QCOMPARE(lines[1], QStringLiteral("# generation: Marden"));
    QCOMPARE(lines[2], QStringLiteral("# firmware: 0x21"));
    QVERIFY(lines[3].startsWith("# start: 20") && lines[3].endsWith("Z"));
    QCOMPARE(lines[4], QStringLiteral("# rate: 1000"));
    // Only captured channels get a position column, so ch1 is absent and each row has eight fixed
    // fields plus two positions.
    QCOMPARE(lines[5], QStringLiteral("sample,deadline_ns,wake_ns,done_ns,late,skipped,lost,failed,"
                                      "ch0_position,ch2_position"));
    for (int k = 0; k < 300; ++k) {
      const QStringList fields = lines[6 + k].split(',');
      QCOMPARE(fields.size(), 10);
      QCOMPARE(fields[0].toInt(), k);
      // Deadlines count from the first sample and stay on the exact 1 ms grid whatever the real
      // wake times were: row 299 is due at 299,000,000 ns.
      QCOMPARE(fields[1].toLongLong(), k * 1'000'000LL);
    }
    QVERIFY(child<QLabel>(view, "CaptureStatus")->text().startsWith("Exported 300 samples"));
  }

  void the_smoothing_window_sets_where_velocity_begins() {
    CaptureView view;
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    quillon_capture_config config{};
    config.channels = 1;
    config.rate = 1000;
    config.count = 200;
    std::vector<quillon_capture_sample> samples;
    for (std::uint64_t k = 0; k < 200; ++k) {
      // Position k * k gives a velocity that keeps rising, so a longer window, which averages over
      // older and slower samples, must give a lower value at the end.
      samples.push_back(
          taken(k, static_cast<std::int64_t>(k) * 1'000'000, static_cast<std::int32_t>(k * k)));
    }
    auto *smoothing = child<QDoubleSpinBox>(view, "CaptureSmoothing");
    smoothing->setValue(1);
    // Puts ready-made samples into the window, so the expected plot is exact and no module is
    // read.
    QVERIFY(view.show_capture(config, quillon_capture_info{}, samples));
    const int width = view.velocity_plot()->plot_width();
    // The first `window` of the 200 samples have no velocity: about
    // width * window / 200 columns stay empty.
    const auto empty_columns = [&] {
      return width - columns_with_data(view.velocity_plot()->columns(0));
    };
    // The tolerance of two columns covers rounding where samples are mapped to pixels.
    QVERIFY2(std::abs(empty_columns() - width / 200) <= 2,
             qPrintable(QString::number(empty_columns())));
    // At sample 199 a 1 ms window gives 199² - 198² = 397 counts in a millisecond, or 397,000 a
    // second. With 100 ms it is (199² - 99²) / 100 = 298 a millisecond, or 298,000.
    const double fast = view.velocity_plot()->columns(0).back().max;
    // Changing the smoothing replots the samples already held, without another capture. A window
    // of 100 of the 200 samples leaves half the width empty.
    smoothing->setValue(100);
    QVERIFY2(std::abs(empty_columns() - width / 2) <= 2,
             qPrintable(QString::number(empty_columns())));
    // Over 100 ms the velocity of k^2 at the end is its mean slope: lower.
    QVERIFY(view.velocity_plot()->columns(0).back().max < fast);
  }

  // A slow channel and a fast one each fill a lane of their own, on axes
  // written with k and M; the velocity states its smoothing and its axis
  // keeps one count's step small.
  void each_channel_has_a_lane_and_an_axis_of_its_own() {
    CaptureView view;
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    quillon_capture_config config{};
    config.channels = 0b101;  // channels 0 and 2
    config.rate = 1000;
    config.count = 500;
    std::vector<quillon_capture_sample> samples;
    for (std::uint64_t k = 0; k < 500; ++k) {
      // Integer division makes channel 0 step by one count every five samples, from 0 up to 99 at
      // sample 499.
      quillon_capture_sample sample =
          taken(k, static_cast<std::int64_t>(k) * 1'000'000, static_cast<std::int32_t>(k / 5));
      // The last value is 499 * 40,000 = 19,960,000, which still fits the 32-bit position.
      sample.position[2] = static_cast<std::int32_t>(k * 40'000);  // 40 counts a microsecond
      samples.push_back(sample);
    }
    child<QDoubleSpinBox>(view, "CaptureSmoothing")->setValue(10);
    QVERIFY(view.show_capture(config, quillon_capture_info{}, samples));

    const auto &lanes = view.position_plot()->lanes();
    QCOMPARE(static_cast<int>(lanes.size()), 2);
    QCOMPARE(lanes[0].channel, 0);
    QCOMPARE(lanes[1].channel, 2);
    // Vertical coordinates grow downwards, so this places channel 0's lane wholly above channel
    // 2's, with no overlap.
    QVERIFY(lanes[0].area.bottom() < lanes[1].area.top());
    // Each axis spans its own channel's values.
    QVERIFY(lanes[0].low <= 0.0 && lanes[0].high >= 99.0 && lanes[0].high < 1000.0);
    QVERIFY(lanes[1].high >= 499.0 * 40'000 && lanes[1].low < 1e6);
    // 19.96M is rounded to 20M to keep the label short, and 4900 is still written out while 25,000
    // takes the k.
    QCOMPARE(quillon::plot_style::AxisText(19'960'000.0), QStringLiteral("20M"));
    QCOMPARE(quillon::plot_style::AxisText(-4'900.0), QStringLiteral("-4900"));
    QCOMPARE(quillon::plot_style::AxisText(25'000.0), QStringLiteral("25k"));

    // Channel 0 moves 200 counts/s in steps of one count: over 10 ms one
    // count is 100 counts/s, and the axis spans at least ten such steps.
    const auto &velocity = view.velocity_plot()->lanes();
    QCOMPARE(static_cast<int>(velocity.size()), 2);
    QVERIFY(velocity[0].high - velocity[0].low >= 1000.0);
    QVERIFY2(view.velocity_plot()->title_text().contains(QLatin1String("over 10 ms (10 samples)")),
             qPrintable(view.velocity_plot()->title_text()));
    // A picture for a look by eye, when asked for.
    const QString screenshots = qEnvironmentVariable("QUILLON_SCREENSHOT_DIR");
    // With the variable unset the text is empty and no picture is written.
    if (!screenshots.isEmpty()) {
      QVERIFY(view.grab().save(QStringLiteral("%1/quillon-capture.png").arg(screenshots)));
    }
  }

  void window_fits_a_1024_by_640_screen_and_escape_closes_it() {
    CaptureView view;
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QSize least = view.minimumSizeHint();
    // The height limit of 600 leaves 40 pixels of the screen outside the window. Both the smallest
    // size the layout allows and the size it opens at must fit, as either alone could be too
    // large.
    QVERIFY2(least.width() <= 1024 && least.height() <= 600,
             qPrintable(QStringLiteral("%1x%2").arg(least.width()).arg(least.height())));
    QVERIFY(view.width() <= 1024 && view.height() <= 600);
    // Qt matches a window's shortcuts only while that window is active, so the key is sent after
    // activation is confirmed.
    view.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&view));
    QTest::keyClick(&view, Qt::Key_Escape);
    QTRY_VERIFY(!view.isVisible());
  }

  void stop_keeps_every_sample_taken() {
    CaptureView view;
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    child<QSpinBox>(view, "CaptureRate")->setValue(500);
    // An hour at 500 Hz is 1,800,000 samples, far beyond the waits below, so the run can end in
    // time only through Stop.
    child<QDoubleSpinBox>(view, "CaptureSeconds")->setValue(3600);
    QTest::mouseClick(child<QPushButton>(view, "CaptureStart"), Qt::LeftButton);
    // Waits until samples have reached the view, so that the stop comes in the middle of a run
    // with data to keep.
    QTRY_VERIFY_WITH_TIMEOUT(view.series().size() >= 10, 60000);
    QTest::mouseClick(child<QPushButton>(view, "CaptureStop"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!view.running(), 60000);
    QCOMPARE(view.summary().stopped, 1);
    // The series must hold as many samples as the capture itself counted, including those taken
    // between the view's last update and the stop.
    QCOMPARE(static_cast<std::uint64_t>(view.series().size()), view.summary().samples);
    QVERIFY(child<QLabel>(view, "CaptureStatus")->text().startsWith("Stopped after"));
    QVERIFY(child<QPushButton>(view, "CaptureStart")->isEnabled());
    QVERIFY(child<QPushButton>(view, "CaptureExport")->isEnabled());
  }

  void an_empty_slot_is_reported_and_nothing_runs() {
    CaptureView view;
    view.show();
    child<QSpinBox>(view, "CaptureSlot")->setValue(5);
    QTest::mouseClick(child<QPushButton>(view, "CaptureStart"), Qt::LeftButton);
    // The refusal is complete when the click returns, so nothing is waited for. Start stays
    // enabled, letting the operator pick another slot and try again.
    QVERIFY(!view.running());
    QCOMPARE(
        child<QLabel>(view, "CaptureStatus")->text(),
        QStringLiteral("Not started: slot 5 is empty: zuk_DetectModule(slot 5) returned Failed "
                       "(-1), no module answers"));
    QVERIFY(child<QPushButton>(view, "CaptureStart")->isEnabled());
  }

  // The window offers the capture's real-time scheduling; the status says
  // what the sampling thread got (granted or refused depends on the rights
  // of whoever runs the test: both name it).
  void realtime_scheduling_is_asked_for_and_reported_data() {
    // Qt Test calls the function with the _data ending first and then runs the test of the same
    // name once for each row.
    QTest::addColumn<bool>("realtime");
    QTest::newRow("normal") << false;
    QTest::newRow("real-time") << true;
  }
  void realtime_scheduling_is_asked_for_and_reported() {
    QFETCH(bool, realtime);
    CaptureView view;
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    child<QCheckBox>(view, "CaptureRealtime")->setChecked(realtime);
    child<QSpinBox>(view, "CaptureRate")->setValue(1000);
    child<QDoubleSpinBox>(view, "CaptureSeconds")->setValue(0.05);
    QTest::mouseClick(child<QPushButton>(view, "CaptureStart"), Qt::LeftButton);
    // Read right after the click, before events are handled again, so it is still the starting
    // message. 0.05 s at 1000 Hz makes the 50 samples it names.
    const QString status = child<QLabel>(view, "CaptureStatus")->text();
    QVERIFY2(status.startsWith("Capturing 50 samples at 1000 Hz"), qPrintable(status));
    QCOMPARE(status.contains("real-time scheduling"), realtime);
    // The choice is locked while a run uses it and freed once the run ends.
    QVERIFY(!child<QCheckBox>(view, "CaptureRealtime")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!view.running(), 60000);
    QVERIFY(child<QCheckBox>(view, "CaptureRealtime")->isEnabled());
    QCOMPARE(view.series().size(), std::size_t{50});
  }

  void no_channel_chosen_is_reported() {
    CaptureView view;
    // With all three channels unticked the capture has nothing to read, and the start is refused
    // with the reason in the status.
    for (int c = 0; c < 3; ++c) {
      child<QCheckBox>(view, qPrintable(QStringLiteral("CaptureChannel%1").arg(c)))
          ->setChecked(false);
    }
    QTest::mouseClick(child<QPushButton>(view, "CaptureStart"), Qt::LeftButton);
    QVERIFY(!view.running());
    QVERIFY(child<QLabel>(view, "CaptureStatus")->text().contains("channels must be one or more"));
  }

  void axis_values_carry_their_unit_with_an_si_prefix_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("giga") << 2.5e9 << "2.5 GHz";
    QTest::newRow("mega") << 150e6 << "150 MHz";
    QTest::newRow("kilo") << 25'000.0 << "25 kHz";
    QTest::newRow("plain") << 4'900.0 << "4900 Hz";
    // Zero has no magnitude to choose a prefix by, so it takes the bare unit.
    QTest::newRow("zero") << 0.0 << "0 Hz";
  }
  void axis_values_carry_their_unit_with_an_si_prefix() {
    QFETCH(double, value);
    QFETCH(QString, text);
    // With a unit given, a space separates the number from the prefixed unit, unlike the bare
    // form, where 25,000 is 25k.
    QCOMPARE(quillon::plot_style::AxisText(value, QStringLiteral("Hz")), text);
  }

  // Before the first run the velocity's caption counts the window in
  // samples of the rate set, and follows that rate.
  void the_velocity_caption_follows_the_rate_before_the_first_run_data() {
    QTest::addColumn<int>("rate");
    QTest::addColumn<QString>("samples");
    QTest::newRow("1000 Hz") << 1000 << "over 10 ms (10 samples)";
    // 10 ms at 200 Hz is 2 samples, against 10 at 1000 Hz.
    QTest::newRow("200 Hz") << 200 << "over 10 ms (2 samples)";
  }
  void the_velocity_caption_follows_the_rate_before_the_first_run() {
    QFETCH(int, rate);
    QFETCH(QString, samples);
    CaptureView view;
    child<QDoubleSpinBox>(view, "CaptureSmoothing")->setValue(10);
    // Start is not pressed here: setting the rate alone must update the caption.
    child<QSpinBox>(view, "CaptureRate")->setValue(rate);
    QVERIFY2(view.velocity_plot()->title_text().contains(samples),
             qPrintable(view.velocity_plot()->title_text()));
  }

  void export_adds_csv_and_remembers_the_folder() {
    CaptureView view;
    quillon_capture_config config{};
    config.channels = 1;
    config.rate = 1000;
    config.count = 3;
    const std::vector<quillon_capture_sample> samples{taken(0, 0, 1), taken(1, 1'000'000, 2),
                                                      taken(2, 2'000'000, 3)};
    QVERIFY(view.show_capture(config, quillon_capture_info{}, samples));
    QTemporaryDir directory;
    // The chosen name has no extension; the export adds .csv to it, and no file under the bare
    // name may be left behind.
    view.set_export_chooser([&directory] { return directory.filePath("run"); });
    QTest::mouseClick(child<QPushButton>(view, "CaptureExport"), Qt::LeftButton);
    QFile file(directory.filePath("run.csv"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts).size(), 5 + 1 + 3);
    QVERIFY(!QFile::exists(directory.filePath("run")));
    // The folder is kept in the settings that initTestCase redirected. Comparing as QDir rather
    // than as text ignores differences in how the same path is written.
    QCOMPARE(QDir(CaptureView::ExportFolder()), QDir(directory.path()));
  }

  void the_capture_window_opens_on_the_main_windows_slot() {
    QMenu menu;
    int main_slot = 2;
    // The function is called when the action is triggered and main_slot is captured by reference,
    // so the later change to 1 is seen without adding the action again.
    quillon::capture_view::add_capture_action(&menu, [&main_slot] { return main_slot; });
    auto *action = menu.findChild<QAction *>(QStringLiteral("OpenCaptureAction"));
    QVERIFY(action != nullptr);
    // Gives the first visible capture window, or nullptr when there is none; a closed window that
    // still exists is passed over.
    const auto open_view = []() -> CaptureView * {
      for (QWidget *top : QApplication::topLevelWidgets()) {
        if (auto *view = qobject_cast<CaptureView *>(top); view != nullptr && view->isVisible()) {
          return view;
        }
      }
      return nullptr;
    };
    action->trigger();
    QTRY_VERIFY(open_view() != nullptr);
    QCOMPARE(child<QSpinBox>(*open_view(), "CaptureSlot")->value(), 2);
    // Opened again after the main window changed slot: the window follows.
    main_slot = 1;
    action->trigger();
    QCOMPARE(child<QSpinBox>(*open_view(), "CaptureSlot")->value(), 1);
    // The next test counts visible capture windows, so this one must be gone before it starts.
    open_view()->close();
    QTRY_VERIFY(open_view() == nullptr);
  }

  void the_view_menu_entry_opens_one_capture_window() {
    QMenu menu;
    // Without a slot function the action still opens the window.
    quillon::capture_view::add_capture_action(&menu);
    auto *action = menu.findChild<QAction *>(QStringLiteral("OpenCaptureAction"));
    QVERIFY(action != nullptr);
    action->trigger();
    const auto open_views = [] {
      int n = 0;
      for (QWidget *top : QApplication::topLevelWidgets()) {
        n += qobject_cast<CaptureView *>(top) != nullptr && top->isVisible() ? 1 : 0;
      }
      return n;
    };
    QTRY_COMPARE(open_views(), 1);
    // A second trigger must reuse the window that is open, so the count stays at one.
    action->trigger();
    QTRY_COMPARE(open_views(), 1);
    for (QWidget *top : QApplication::topLevelWidgets()) {
      if (qobject_cast<CaptureView *>(top) != nullptr) top->close();
    }
    QTRY_COMPARE(open_views(), 0);
  }
};

// Supplies main with a QApplication, which widgets need. The moc file is included because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestCaptureView)
#include "tst_capture_view.moc"
