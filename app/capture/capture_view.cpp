/*
 * The capture window: it takes the settings, runs a capture through the quillon_capture library,
 * plots the samples and exports them as CSV. The library hands samples to sink, which only puts
 * them into pending_ under a mutex; a timer calls poll on the GUI thread, which moves them into
 * series_, and the plots read from there. When the library reports the end, finish fetches the
 * summary, closes the handle and frees the controls. A non-null capture_ means that a capture is
 * running, and start, set_slot and show_capture leave things as they are while it is.
 */
#include "capture/capture_view.hpp"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cmath>
#include <fstream>

#include "capture/capture_plot.hpp"

namespace quillon::capture_view {

namespace {
// Where the program's settings keep the folder of the last export.
constexpr const char *kExportFolderKey = "capture/exportFolder";
// How often the waiting samples are moved into series_ and the progress bar is updated.
constexpr int kPollMs = 100;
constexpr int kPollsPerPlot = 5;  // the plots follow a running capture twice a second
constexpr int kProgressSteps = 1000;
}  // namespace

CaptureView::CaptureView(QWidget *parent) : QWidget(parent) {
  setWindowTitle(tr("Quillon - Capture"));
  setObjectName(QStringLiteral("CaptureView"));

  auto *settings = new QFormLayout;
  slot_ = new QSpinBox;
  slot_->setObjectName(QStringLiteral("CaptureSlot"));
  slot_->setRange(0, 7);
  settings->addRow(tr("Slot"), slot_);

  auto *channels = new QHBoxLayout;
  for (int c = 0; c < QUILLON_CAPTURE_CHANNELS; ++c) {
    channel_[c] = new QCheckBox(tr("Channel %1").arg(c));
    channel_[c]->setObjectName(QStringLiteral("CaptureChannel%1").arg(c));
    channel_[c]->setChecked(true);
    channels->addWidget(channel_[c]);
  }
  settings->addRow(tr("Channels"), channels);

  rate_ = new QSpinBox;
  rate_->setObjectName(QStringLiteral("CaptureRate"));
  rate_->setRange(1, static_cast<int>(QUILLON_CAPTURE_MAX_RATE));
  rate_->setValue(1000);
  rate_->setSuffix(tr(" Hz"));
  settings->addRow(tr("Rate"), rate_);

  realtime_ = new QCheckBox(tr("Real-time scheduling"));
  realtime_->setObjectName(QStringLiteral("CaptureRealtime"));
  realtime_->setToolTip(
      tr("Samples with SCHED_FIFO priority 80 and locked memory, where the system allows it. "
         "With normal scheduling, expect skipped rows under load above 1 kHz."));
  settings->addRow(tr("Scheduling"), realtime_);

  seconds_ = new QDoubleSpinBox;
  seconds_->setObjectName(QStringLiteral("CaptureSeconds"));
  seconds_->setDecimals(3);
  seconds_->setRange(0.001, QUILLON_CAPTURE_MAX_SECONDS);
  seconds_->setValue(5);
  seconds_->setSuffix(tr(" s"));
  settings->addRow(tr("Duration"), seconds_);

  smoothing_ms_ = new QDoubleSpinBox;
  smoothing_ms_->setObjectName(QStringLiteral("CaptureSmoothing"));
  smoothing_ms_->setDecimals(1);
  smoothing_ms_->setRange(0.1, 60000);
  smoothing_ms_->setValue(10);
  smoothing_ms_->setSuffix(tr(" ms"));
  smoothing_ms_->setToolTip(tr("Velocity is the change of position over this window"));
  settings->addRow(tr("Velocity window"), smoothing_ms_);

  start_ = new QPushButton(tr("Start"));
  start_->setObjectName(QStringLiteral("CaptureStart"));
  stop_ = new QPushButton(tr("Stop"));
  stop_->setObjectName(QStringLiteral("CaptureStop"));
  export_ = new QPushButton(tr("Export CSV..."));
  export_->setObjectName(QStringLiteral("CaptureExport"));
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(start_);
  buttons->addWidget(stop_);
  buttons->addStretch();
  buttons->addWidget(export_);

  progress_ = new QProgressBar;
  progress_->setObjectName(QStringLiteral("CaptureProgress"));
  progress_->setRange(0, kProgressSteps);
  progress_->setValue(0);

  summary_label_ = new QLabel;
  summary_label_->setObjectName(QStringLiteral("CaptureSummary"));
  summary_label_->setWordWrap(true);
  summary_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  status_ = new QLabel;
  status_->setObjectName(QStringLiteral("CaptureStatus"));
  status_->setWordWrap(true);

  position_plot_ = new CapturePlot(tr("Position"), tr("counts"));
  position_plot_->setObjectName(QStringLiteral("CapturePositionPlot"));
  velocity_plot_ = new CapturePlot(tr("Velocity"), tr("counts/s"));
  velocity_plot_->setObjectName(QStringLiteral("CaptureVelocityPlot"));
  // The plots keep the address of series_ and read it anew at each refresh. The velocity callback
  // looks up velocity_window_ when it is called, so a new window needs a refresh but no new
  // callback.
  position_plot_->set_series(&series_,
                             [this](std::size_t k, int c) { return series_.position(k, c); });
  velocity_plot_->set_series(
      &series_, [this](std::size_t k, int c) { return series_.velocity(k, c, velocity_window_); });

  auto *layout = new QVBoxLayout(this);
  layout->addLayout(settings);
  layout->addLayout(buttons);
  layout->addWidget(progress_);
  layout->addWidget(summary_label_);
  layout->addWidget(position_plot_, 1);
  layout->addWidget(velocity_plot_, 1);
  layout->addWidget(status_);

  connect(start_, &QPushButton::clicked, this, &CaptureView::start);
  // Only asks the library to stop. The capture stays open until poll sees that it has ended and
  // calls finish, so the samples taken up to then are kept.
  connect(stop_, &QPushButton::clicked, this, [this] {
    if (capture_ != nullptr) quillon_capture_stop(capture_);
  });
  connect(export_, &QPushButton::clicked, this, &CaptureView::export_csv);
  // Before the first capture the window follows the rate that capture will
  // run at; after it, the rate of the samples shown.
  connect(smoothing_ms_, &QDoubleSpinBox::valueChanged, this,
          [this] { SetVelocityWindow(ShownRate()); });
  connect(rate_, &QSpinBox::valueChanged, this, [this] {
    if (series_.size() == 0) SetVelocityWindow(ShownRate());
  });
  // Escape closes the window, as it does a dialog.
  auto *close = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  // Closing during a capture is allowed: if the window is deleted on close, the destructor ends
  // the capture.
  connect(close, &QShortcut::activated, this, &QWidget::close);
  poll_timer_.setInterval(kPollMs);
  connect(&poll_timer_, &QTimer::timeout, this, &CaptureView::poll);
  // Called here, while series_ is still empty, to give the buttons their idle state: Start is
  // enabled, Stop is not.
  set_running(false);
  export_->setEnabled(false);
  SetVelocityWindow(ShownRate());
  // Fits a 1024x640 screen with room for the window's frame.
  resize(900, 580);
}

// Converts the smoothing time to samples at the given rate and fits the velocity plot's note and
// axis to it. At 10 ms and 1000 Hz the window is 10 samples, one count changes the velocity by 100
// counts/s, and the axis spans at least 1000 counts/s.
void CaptureView::SetVelocityWindow(unsigned rate) {
  velocity_window_ = window_samples(smoothing_ms_->value(), rate);
  const QString samples = velocity_window_ == 1
                              ? tr("1 sample")
                              : tr("%1 samples").arg(static_cast<qulonglong>(velocity_window_));
  velocity_plot_->set_note(
      tr("change of position over %1 ms (%2)").arg(smoothing_ms_->value()).arg(samples));
  // One count more or less over the window moves the velocity by rate /
  // window counts/s: an axis of at least ten such steps keeps that small.
  const double step =
      rate > 0 ? static_cast<double>(rate) / static_cast<double>(velocity_window_) : 1.0;
  // This also recomputes the velocity plot, so velocity_window_ must already hold the new value
  // here.
  velocity_plot_->set_least_span(10.0 * step);
}

// Samples on show keep the rate they were taken at, even after the user picks another for the next
// capture. Before the first samples of a running capture arrive, the rate box answers instead; it
// is disabled during the capture, so both agree.
unsigned CaptureView::ShownRate() const {
  return series_.size() > 0 ? series_.rate() : static_cast<unsigned>(rate_->value());
}

void CaptureView::set_slot(int slot) {
  // Ignores a slot outside the box's range, because setValue would clamp it: slot 9 would silently
  // become 7. During a capture the box goes on showing the slot being captured.
  if (capture_ == nullptr && slot >= slot_->minimum() && slot <= slot_->maximum()) {
    slot_->setValue(slot);
  }
}

int CaptureView::slot() const {
  return slot_->value();
}

QString CaptureView::ExportFolder() {
  const QString folder = QSettings().value(QLatin1String(kExportFolderKey)).toString();
  // A remembered folder may have been deleted or been on a drive that is no longer mounted; the
  // home directory then takes its place.
  return folder.isEmpty() || !QFileInfo(folder).isDir() ? QDir::homePath() : folder;
}

CaptureView::~CaptureView() {
  // Has to happen here, before the members are destroyed: the sink works on pending_ and
  // pending_mutex_ through a plain pointer to this view.
  if (capture_ != nullptr) quillon_capture_close(capture_);  // stops and joins
}

// Export also depends on series_, so call this after the samples have been reset or appended, not
// before. The smoothing box is left out on purpose of the locked controls: the window affects only
// how samples are shown and can change during a capture.
void CaptureView::set_running(bool running) {
  start_->setEnabled(!running);
  stop_->setEnabled(running);
  slot_->setEnabled(!running);
  rate_->setEnabled(!running);
  realtime_->setEnabled(!running);
  seconds_->setEnabled(!running);
  for (QCheckBox *box : channel_) box->setEnabled(!running);
  export_->setEnabled(!running && series_.size() > 0);
}

void CaptureView::show_status(const QString &text, bool error) {
  status_->setText(text);
  status_->setProperty("error", error);
}

// The library calls this with the pointer given to quillon_capture_start. It runs outside the GUI
// thread, so it must touch neither widgets nor series_, only pending_ under its mutex. The lock is
// held just for the copy, which keeps the wait short on both sides.
void CaptureView::sink(void *user, const quillon_capture_info *,
                       const quillon_capture_sample *samples, size_t count) {
  auto &view = *static_cast<CaptureView *>(user);
  const std::lock_guard lock(view.pending_mutex_);
  view.pending_.insert(view.pending_.end(), samples, samples + count);
}

void CaptureView::start() {
  if (capture_ != nullptr) return;
  quillon_capture_config config{};
  config.slot = slot_->value();
  for (int c = 0; c < QUILLON_CAPTURE_CHANNELS; ++c) {
    // One bit per channel: channels 0 and 2 give 1 + 4 = 5.
    if (channel_[c]->isChecked()) config.channels |= 1U << c;
  }
  config.rate = static_cast<unsigned>(rate_->value());
  if (realtime_->isChecked()) config.options |= QUILLON_CAPTURE_REALTIME;
  // 5 s at 1000 Hz are 5000 samples. A duration shorter than half a sample period would round to
  // 0, so at least one is asked for; this also keeps the progress division in poll from being by
  // zero.
  config.count =
      static_cast<std::uint64_t>(std::max(std::llround(seconds_->value() * config.rate), 1LL));
  // Checked before anything is cleared, so that refused settings leave the previous capture on
  // show and ready for export.
  if (const char *reason = quillon_capture_check(&config)) {
    show_status(tr("Not started: %1").arg(QString::fromUtf8(reason)), true);
    return;
  }
  series_.reset(config.rate, config.channels);
  {
    // Clears the buffer before the library starts, since the sink may be called before
    // quillon_capture_start has even returned.
    const std::lock_guard lock(pending_mutex_);
    pending_.clear();
  }
  SetVelocityWindow(config.rate);
  summary_ = {};
  summary_label_->clear();
  progress_->setValue(0);
  // The series is empty now, so this removes the old curves from both plots.
  replot();
  char error[256] = "";
  char notice[256] = "";
  capture_ = quillon_capture_start(&config, &CaptureView::sink, this, error, sizeof error, notice,
                                   sizeof notice);
  if (capture_ == nullptr) {
    show_status(tr("Not started: %1").arg(QString::fromUtf8(error)), true);
    // The earlier samples are already gone at this point, so this call also disables the export.
    set_running(false);
    return;
  }
  // Kept for the progress bar, the final status and the CSV header and rows. The boxes may be
  // changed after the capture, so they cannot serve for that.
  config_ = config;
  quillon_capture_get_info(capture_, &info_);
  QString started = tr("Capturing %1 samples at %2 Hz from slot %3")
                        .arg(config.count)
                        .arg(config.rate)
                        .arg(config.slot);
  // What the sampling thread runs with, when real time was asked for.
  if (notice[0] != '\0') started += QStringLiteral("; ") + QString::fromUtf8(notice);
  show_status(started, false);
  set_running(true);
  polls_since_plot_ = 0;
  poll_timer_.start();
}

void CaptureView::poll() {
  if (capture_ == nullptr) return;
  // A wait of 0 ms only asks whether the capture has ended. It must come before the samples are
  // taken: if it came after, a last batch delivered in between would stay in pending_, because
  // finish stops the timer.
  const bool done = quillon_capture_wait(capture_, 0) == 1;
  std::vector<quillon_capture_sample> taken;
  {
    const std::lock_guard lock(pending_mutex_);
    // Swapping instead of copying keeps the lock short, and it leaves pending_ empty for the next
    // batch.
    taken.swap(pending_);
  }
  series_.append(taken.data(), taken.size());
  // Computed as double and scaled to the bar's steps: 2500 of 5000 samples give 500.
  progress_->setValue(static_cast<int>(static_cast<double>(series_.size()) * kProgressSteps /
                                       static_cast<double>(config_.count)));
  if (done) {
    finish();
    return;
  }
  // Each replot goes through the whole series again, so it is done only on every fifth poll.
  if (++polls_since_plot_ >= kPollsPerPlot) {
    polls_since_plot_ = 0;
    replot();
  }
}

// Called by poll after the last samples are in series_. The summary and the info are read first
// because the handle is gone after the close.
void CaptureView::finish() {
  poll_timer_.stop();
  quillon_capture_get_summary(capture_, &summary_);
  quillon_capture_get_info(capture_, &info_);
  quillon_capture_close(capture_);
  // Cleared before the controls are enabled and capture_finished is emitted, so that a receiver of
  // the signal can start or show another capture at once. It also keeps the destructor from
  // closing the handle again.
  capture_ = nullptr;
  char line[320] = "";
  quillon_capture_summary_text(&summary_, line, sizeof line);
  summary_label_->setText(QString::fromUtf8(line));
  if (summary_.stopped != 0) {
    show_status(tr("Stopped after %1 of %2 samples").arg(series_.size()).arg(config_.count), false);
  } else {
    // Fills the bar on a complete run only; after a stop it stays at the share that was reached.
    progress_->setValue(kProgressSteps);
    show_status(tr("Done: %1 samples").arg(series_.size()), false);
  }
  set_running(false);
  replot();
  emit capture_finished();
}

bool CaptureView::show_capture(const quillon_capture_config &config,
                               const quillon_capture_info &info,
                               const std::vector<quillon_capture_sample> &samples) {
  // A running capture would mix its own samples into the ones given here, so the call is refused
  // and the caller learns it from the result.
  if (capture_ != nullptr) return false;
  config_ = config;
  info_ = info;
  series_.reset(config.rate, config.channels);
  series_.append(samples.data(), samples.size());
  SetVelocityWindow(config.rate);
  // Comes after the append, because the export button is enabled only if series_ holds samples.
  set_running(false);
  replot();
  return true;
}

void CaptureView::replot() {
  position_plot_->refresh();
  velocity_plot_->refresh();
}

void CaptureView::export_csv() {
  if (series_.size() == 0) return;
  // A chooser, when set, supplies the path instead of the file dialog. In both cases an empty path
  // means that nothing is to be exported.
  QString path = export_chooser_ ? export_chooser_()
                                 : QFileDialog::getSaveFileName(
                                       this, tr("Export capture"),
                                       QDir(ExportFolder()).filePath(QStringLiteral("capture.csv")),
                                       tr("CSV files (*.csv)"));
  if (path.isEmpty()) return;
  // A CSV file, and its name says so.
  if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".csv");
  QSettings().setValue(QLatin1String(kExportFolderKey), QFileInfo(path).absolutePath());
  // Opens with truncation, so an existing file of that name is replaced. The name is converted to
  // the encoding the file system uses, which keeps non-ASCII paths working.
  std::ofstream file(QFile::encodeName(path).toStdString(), std::ios::out | std::ios::trunc);
  if (!file) {
    show_status(tr("Cannot write %1").arg(path), true);
    return;
  }
  // The first call has no buffer and only measures. One byte is added for the terminating zero,
  // which the second call needs room for but which is not written to the file.
  std::string header(
      static_cast<std::size_t>(quillon_capture_csv_header(&config_, &info_, nullptr, 0)) + 1, '\0');
  const int header_length =
      quillon_capture_csv_header(&config_, &info_, header.data(), header.size());
  file.write(header.data(), header_length);
  char row[512];
  // Each sample gets a row, lost ones included, with its flags passed along, so the row count
  // matches the sample count.
  for (std::size_t k = 0; k < series_.size(); ++k) {
    const quillon_capture_sample sample = series_.sample(k);
    const int length = quillon_capture_csv_row(&config_, &sample, row, sizeof row);
    file.write(row, length);
  }
  // The stream buffers its output, so a full disk may show only when the rest is flushed. Closing
  // before the test catches that too.
  file.close();
  if (!file) {
    show_status(tr("Writing %1 failed: the file is incomplete").arg(path), true);
    return;
  }
  show_status(tr("Exported %1 samples to %2").arg(series_.size()).arg(path), false);
}

void add_capture_action(QMenu *menu, const std::function<int()> &main_slot) {
  QAction *action = menu->addAction(QObject::tr("&Capture\u2026"));
  action->setObjectName(QStringLiteral("OpenCaptureAction"));
  action->setToolTip(
      QObject::tr("Timed capture of positions at up to 10 kHz, in a window of its own"));
  // Remembers the one open window across triggers. The QPointer turns null by itself when the
  // window is deleted on closing, and the next trigger then creates a new one. It lives on the
  // heap because both lambdas use it after this function has returned, and it is freed together
  // with the action.
  auto *open = new QPointer<CaptureView>;
  QObject::connect(action, &QObject::destroyed, [open] { delete open; });
  QObject::connect(action, &QAction::triggered, menu, [open, main_slot] {
    if (open->isNull()) {
      *open = new CaptureView;
      (*open)->setAttribute(Qt::WA_DeleteOnClose);
    }
    // The slot the main window works on, unless a capture runs.
    if (main_slot) (*open)->set_slot(main_slot());
    (*open)->show();
    (*open)->raise();
    (*open)->activateWindow();
  });
}

}  // namespace quillon::capture_view
