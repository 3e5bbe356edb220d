/*
 * Builds the live monitoring panel and ties its controls to the monitor it owns. Ticking the
 * switch identifies the module, starts a record and clears the plot; readings then come back
 * through sampled(). The end of a run comes back through stopped(), whoever caused it, and that
 * handler reads the settings back and unticks the switch. The plot and the log view are attached
 * to the monitor's own stores, so they follow the record without being handed each sample. An
 * export gathers the module, the settings and the drop times, turns the record into CSV text and
 * writes it.
 */
#include "live/live_panel.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QStringList>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "live/live_csv.hpp"
#include "live/trend_plot.hpp"

namespace quillon::live {

// The widgets are made without a parent; the layouts built further down place them under the
// panel, which then owns them. The lists are filled and set to their defaults before any signal is
// connected, so setting them up calls no handler.
LivePanel::LivePanel(QWidget *parent)
    : QWidget(parent),
      live_switch_(new QCheckBox(tr("&Live"))),
      rate_list_(new QComboBox()),
      window_list_(new QComboBox()),
      export_button_(new QPushButton(tr("E&xport CSV\u2026"))),
      plot_(new TrendPlot()),
      log_view_(new QTableView()),
      skipped_text_(new QLabel()),
      dropped_text_(new QLabel()),
      message_text_(new QLabel()),
      title_text_(new QLabel()) {
  setObjectName(QStringLiteral("LivePanel"));
  live_switch_->setObjectName(QStringLiteral("LiveSwitch"));
  live_switch_->setToolTip(tr("Read all channels continuously at the chosen rate"));
  rate_list_->setObjectName(QStringLiteral("LiveRateList"));
  rate_list_->setToolTip(tr("Readings per second while live"));
  for (const int rate : LiveMonitor::kRates) rate_list_->addItem(tr("%1 /s").arg(rate));
  // List positions match positions in kRates, which OnRateChosen relies on; the default of 10 is
  // at index 1.
  rate_list_->setCurrentIndex(static_cast<int>(
      std::find(LiveMonitor::kRates.begin(), LiveMonitor::kRates.end(), LiveMonitor::kDefaultRate) -
      LiveMonitor::kRates.begin()));
  window_list_->setObjectName(QStringLiteral("PlotWindowList"));
  window_list_->setToolTip(tr("Time span the plot shows and the export keeps"));
  for (const int seconds : kWindows) window_list_->addItem(tr("%1 s").arg(seconds));
  // The same pairing holds for kWindows and OnWindowChosen: the default of 30 is at index 2.
  window_list_->setCurrentIndex(static_cast<int>(
      std::find(kWindows.begin(), kWindows.end(), kDefaultWindow) - kWindows.begin()));
  export_button_->setObjectName(QStringLiteral("ExportButton"));
  export_button_->setToolTip(tr("Write the trend samples and the event log to a CSV file"));
  log_view_->setObjectName(QStringLiteral("EventLogView"));
  skipped_text_->setObjectName(QStringLiteral("SkippedCyclesText"));
  dropped_text_->setObjectName(QStringLiteral("LogDroppedText"));
  message_text_->setObjectName(QStringLiteral("LiveMessageText"));
  message_text_->setWordWrap(true);
  message_text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  title_text_->setObjectName(QStringLiteral("PlotTitleText"));
  title_text_->setToolTip(tr("The slot and module whose readings the plot and the log hold"));

  log_view_->setModel(monitor_.log());
  log_view_->verticalHeader()->setVisible(false);
  log_view_->verticalHeader()->setDefaultSectionSize(log_view_->fontMetrics().height() + 4);
  // Fixed widths for the numbers, the rest for the kind: nothing to measure
  // as rows come and go.
  QHeaderView *columns = log_view_->horizontalHeader();
  const QFontMetrics metrics = log_view_->fontMetrics();
  const int pad = 3 * metrics.horizontalAdvance(QLatin1Char(' '));
  columns->setSectionResizeMode(QHeaderView::Fixed);
  // Room for times up to 99999.999 s, a little under 28 hours of one record.
  columns->resizeSection(EventLogModel::TimeColumn,
                         metrics.horizontalAdvance(QStringLiteral("00000.000")) + pad);
  columns->resizeSection(EventLogModel::ChannelColumn,
                         metrics.horizontalAdvance(QStringLiteral("Ch")) + pad);
  // The longest text a signed 32-bit value can have.
  columns->resizeSection(EventLogModel::ValueColumn,
                         metrics.horizontalAdvance(QStringLiteral("-2147483648")) + pad);
  columns->setSectionResizeMode(EventLogModel::KindColumn, QHeaderView::Stretch);
  log_view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // With the scroll bar off, a column cut off at the right could not be reached, so the view is
  // kept wide enough for a row with a long event name.
  log_view_->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral(
                                 "00000.000 Ch external trigger latched -2147483648")) +
                             6 * pad);
  log_view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  log_view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  log_view_->setAlternatingRowColors(true);
  // Tab leaves the log for the next control instead of walking its cells.
  log_view_->setTabKeyNavigation(false);

  auto *rate_label = new QLabel(tr("&Rate"));
  rate_label->setBuddy(rate_list_);
  auto *window_label = new QLabel(tr("&Plot"));
  window_label->setBuddy(window_list_);
  auto *controls = new QHBoxLayout();
  controls->addWidget(live_switch_);
  controls->addSpacing(6);
  controls->addWidget(rate_label);
  controls->addWidget(rate_list_);
  controls->addSpacing(6);
  controls->addWidget(window_label);
  controls->addWidget(window_list_);
  controls->addSpacing(12);
  // The message takes the spare width, which keeps the export button at the right edge.
  controls->addWidget(message_text_, 1);
  controls->addWidget(export_button_);

  auto *log_box = new QWidget();
  auto *log_layout = new QVBoxLayout(log_box);
  log_layout->setContentsMargins(0, 0, 0, 0);
  log_layout->setSpacing(2);
  auto *counts = new QHBoxLayout();
  counts->addWidget(new QLabel(tr("Latch events")));
  counts->addStretch(1);
  counts->addWidget(dropped_text_);
  counts->addWidget(skipped_text_);
  log_layout->addLayout(counts);
  log_layout->addWidget(log_view_, 1);

  // The plot under its title, level with the log under its counts.
  auto *plot_box = new QWidget();
  auto *plot_layout = new QVBoxLayout(plot_box);
  plot_layout->setContentsMargins(0, 0, 0, 0);
  plot_layout->setSpacing(2);
  plot_layout->addWidget(title_text_);
  plot_layout->addWidget(plot_, 1);

  auto *splitter = new QSplitter(Qt::Horizontal);
  splitter->setObjectName(QStringLiteral("LiveSplitter"));
  splitter->addWidget(plot_box);
  splitter->addWidget(log_box);
  splitter->setStretchFactor(0, 3);
  splitter->setStretchFactor(1, 2);
  splitter->setChildrenCollapsible(false);

  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addLayout(controls);
  layout->addWidget(splitter, 1);

  // The plot gets pointers to the monitor's stores. A new record empties these stores in place
  // rather than replacing them, so the pointers are set only once.
  plot_->set_record(&monitor_.samples(), &monitor_.marks());
  plot_->set_window(window_);
  ShowTitle();

  // Tab follows the controls as they stand, then the log.
  setTabOrder(live_switch_, rate_list_);
  setTabOrder(rate_list_, window_list_);
  setTabOrder(window_list_, export_button_);
  setTabOrder(export_button_, log_view_);

  connect(live_switch_, &QCheckBox::toggled, this, &LivePanel::OnLiveToggled);
  connect(rate_list_, &QComboBox::currentIndexChanged, this, &LivePanel::OnRateChosen);
  connect(window_list_, &QComboBox::currentIndexChanged, this, &LivePanel::OnWindowChosen);
  connect(export_button_, &QPushButton::clicked, this, &LivePanel::OnExportClicked);
  connect(&monitor_, &LiveMonitor::sampled, this, &LivePanel::OnSampled);
  connect(&monitor_, &LiveMonitor::stopped, this, &LivePanel::OnStopped);
  connect(&monitor_, &LiveMonitor::skippedChanged, this, &LivePanel::ShowCounts);
  connect(monitor_.log(), &EventLogModel::droppedChanged, this, &LivePanel::ShowCounts);
  ShowCounts();
  // The switch stays disabled until the host calls set_available() with true.
  set_available(false, tr("Choose a slot first"));
}

// A running monitor still emits stopped() here, so OnStopped runs while the panel's members exist;
// the empty reason leaves the message line alone.
LivePanel::~LivePanel() {
  // No reading may run while the panel is being taken apart.
  monitor_.stop(QString());
}

QSize LivePanel::sizeHint() const {
  return {QWidget::sizeHint().width(), 250};
}

void LivePanel::set_path_chooser(PathChooser chooser) {
  chooser_ = std::move(chooser);
}

void LivePanel::set_available(bool available, const QString &why_not) {
  // The monitor is stopped before the switch is disabled, and the reason reaches the message line
  // through stopped().
  if (!available && monitor_.running()) stop(why_not);
  live_switch_->setEnabled(available);
  live_switch_->setToolTip(available ? tr("Read all channels continuously at the chosen rate")
                                     : why_not);
}

void LivePanel::stop(const QString &reason) {
  monitor_.stop(reason);
}

void LivePanel::OnLiveToggled(bool on) {
  // Covers a switch set to match a monitor that was started or stopped elsewhere. A second start()
  // would move the start time under samples already held, because clear_record() does nothing
  // while running.
  if (on == monitor_.running()) return;
  if (!on) {
    // The settings, the switch and the message are then handled in OnStopped.
    monitor_.stop(tr("Live off"));
    return;
  }
  // The module is identified before start(), so the plot knows it before the first reading
  // arrives. Without a slot source, or with a negative slot, the driver is not asked and the
  // module stays blank.
  const int slot = slot_source_ ? slot_source_() : -1;
  module_ = slot >= 0 ? ReadModuleInfo(slot) : ModuleInfo{};
  // Settings read back for the previous record must not be exported with the new one.
  settings_.clear();
  settings_read_ms_ = 0;
  plot_->set_module(module_);
  ShowTitle();
  if (!monitor_.start()) {
    // start() fails only when the monitor has no source. The blocker lets the switch go back
    // without emitting toggled() again.
    const QSignalBlocker block(live_switch_);
    live_switch_->setChecked(false);
    show_message(tr("Live monitoring has nothing to read"), true);
    return;
  }
  // Comes after start(), which has just emptied the sample and mark stores.
  plot_->clear();
  show_message(tr("Live: %1 readings a second").arg(monitor_.rate()), false);
  ShowCounts();
}

void LivePanel::OnRateChosen(int index) {
  // QComboBox reports -1 when no entry is current.
  if (index < 0 || index >= static_cast<int>(LiveMonitor::kRates.size())) return;
  monitor_.set_rate(LiveMonitor::kRates[static_cast<std::size_t>(index)]);
  // While stopped, the line keeps its last news, such as why live monitoring ended.
  if (monitor_.running()) {
    show_message(tr("Live: %1 readings a second").arg(monitor_.rate()), false);
  }
}

void LivePanel::OnWindowChosen(int index) {
  if (index < 0 || index >= static_cast<int>(kWindows.size())) return;
  // Only what the plot shows changes: the store keeps the longest window.
  window_ = std::chrono::seconds(kWindows[static_cast<std::size_t>(index)]);
  plot_->set_window(window_);
}

void LivePanel::OnSampled() {
  plot_->samples_added();
  // Scrolls only when this reading brought events, so an operator looking at older rows is not
  // pulled down at each sample.
  if (!monitor_.latest_events().empty()) log_view_->scrollToBottom();
}

void LivePanel::ReadBackSettings() {
  settings_ = ReadSettings(module_);
  // Taken once the settings are in, on the same time base as the samples. After a stop it can
  // therefore be later than the newest sample.
  settings_read_ms_ = monitor_.record_time_ms();
}

void LivePanel::OnStopped(const QString &reason) {
  // The record ends here: its module's settings as they are now.
  ReadBackSettings();
  // The monitor has already stopped; the blocker keeps this change of the switch from being taken
  // for one by the operator.
  const QSignalBlocker block(live_switch_);
  live_switch_->setChecked(false);
  if (!reason.isEmpty()) show_message(reason, false);
}

void LivePanel::ShowCounts() {
  skipped_text_->setText(tr("Skipped readings: %1").arg(monitor_.skipped()));
  // Each channel keeps its own events: the one that had to drop some is
  // named with how many.
  const EventLogModel &log = *monitor_.log();
  QStringList dropped;
  // The indexes run over the channels and then the events of no channel. With 5 dropped on channel
  // 0 and 2 on none, the list reads "channel 0: 5, no channel: 2".
  for (int k = 0; k < EventLogModel::kBounds; ++k) {
    if (log.dropped(k) == 0) continue;
    dropped << (k < kChannels ? tr("channel %1: %2").arg(k).arg(log.dropped(k))
                              : tr("no channel: %1").arg(log.dropped(k)));
  }
  dropped_text_->setText(
      dropped.isEmpty()
          ? QString()
          : tr("Older events dropped, %1 \u00b7").arg(dropped.join(QStringLiteral(", "))));
}

void LivePanel::show_slot(const ModuleInfo &module) {
  if (monitor_.running()) return;
  // All three must match for the record to stay: the same slot answering with another firmware
  // empties it.
  const bool same = module.slot == module_.slot && module.generation == module_.generation &&
                    module.firmware == module_.firmware;
  if (!same) {
    monitor_.clear_record();
    settings_.clear();
    settings_read_ms_ = 0;
    plot_->clear();
    ShowCounts();
  }
  module_ = module;
  plot_->set_module(module_);
  ShowTitle();
}

QString LivePanel::title() const {
  // The order of the tests matters: the generation and firmware texts are only asked for once a
  // slot is known and a module has answered.
  if (module_.slot < 0) return tr("No slot chosen");
  if (!module_.generation) return tr("Slot %1: no module").arg(module_.slot);
  return tr("Slot %1, %2, firmware %3")
      .arg(module_.slot)
      .arg(GenerationText(module_.generation),
           QString::fromStdString(firmware_text(module_.firmware)));
}

void LivePanel::ShowTitle() {
  title_text_->setText(title());
}

QString LivePanel::message() const {
  return message_text_->text();
}

void LivePanel::show_message(const QString &text, bool error) {
  // An empty style sheet takes the error look off again.
  message_text_->setStyleSheet(error ? QStringLiteral("color: #c62828; font-weight: bold;")
                                     : QString());
  message_text_->setText(text);
}

QString LivePanel::ChooseExportPath() {
  if (chooser_) return chooser_();
  // Local time to the second, so exports made at different seconds are offered different names.
  const QString name =
      QStringLiteral("quillon-live-%1.csv")
          .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
  const QDir folder(export_folder_.isEmpty() ? QDir::homePath() : export_folder_);
  QFileDialog dialog(this, tr("Export live record"), folder.filePath(name),
                     tr("CSV files (*.csv)"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix(QStringLiteral("csv"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().front();
}

void LivePanel::OnExportClicked() {
  // The save dialog runs its own event loop, so live readings go on while it is open. The record
  // is gathered only after it closes, and includes what arrived meanwhile.
  QString path = ChooseExportPath();
  if (path.isEmpty()) return;
  // The record is a CSV file, and its name says so.
  if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".csv");
  // Remembered before writing, so the dialog opens in this folder next time even if the export
  // fails.
  export_folder_ = QFileInfo(path).absolutePath();
  // A stopped record already has the settings read at its end; reading again now could pick up
  // later changes.
  if (monitor_.running()) ReadBackSettings();
  RecordInfo info;
  info.module = module_;
  info.started_utc = monitor_.started_utc();
  info.rate = monitor_.rate();
  info.plot_window_s = static_cast<int>(window_.count());
  info.settings = settings_;
  info.settings_read_ms = settings_read_ms_;
  // Both sides use the same index order. A value of 1200 for channel 0 means its events are
  // complete only after 1.2 s.
  for (int k = 0; k < EventLogModel::kBounds; ++k) {
    info.events_complete_after_ms[static_cast<std::size_t>(k)] =
        monitor_.log()->dropped_through_ms(k);
  }
  // The whole text is built in memory before WriteCsv is called, and no reading can come in
  // between, as the timer runs on this thread.
  const CsvRecord record = MakeCsv(info, monitor_.samples().samples(), monitor_.log()->events());
  if (const std::optional<QString> failure = WriteCsv(path, record.text)) {
    show_message(*failure, true);
    emit exported(*failure, true);
    return;
  }
  // The counts are those of the CSV text, not of the stores. The path is filled in last, because a
  // "%2" in a file name would be taken for a place marker by a later arg().
  const QString done = tr("Exported %1 samples and %2 events to %3")
                           .arg(record.samples)
                           .arg(record.events)
                           .arg(QDir::toNativeSeparators(path));
  show_message(done, false);
  emit exported(done, false);
}

}  // namespace quillon::live
