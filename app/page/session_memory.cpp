/*
 * Carries the window geometry, slot, live rate and plot window between runs through QSettings.
 * SaveSession writes the keys that RestoreSession reads, and both find the page's lists by object
 * name, passing over a list that is not there. Rate and plot window are stored as the entry's
 * text, not its index, so reordering the lists does no harm. Geometry and lists are restored at
 * once, while the slot waits until the page has started.
 */
#include "page/session_memory.hpp"

#include <QComboBox>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QWidget>
#include <algorithm>

#include "page/main_page.hpp"

namespace quillon {

namespace {

constexpr const char *kGeometry = "window/geometry";
constexpr const char *kSlot = "page/slot";
constexpr const char *kRate = "live/rate";
constexpr const char *kPlotWindow = "live/plot_window";

QComboBox *List(const MainPage &page, const char *name) {
  return page.findChild<QComboBox *>(QLatin1String(name));
}

// Chooses the entry whose text is `text`, when there is one.
void ChooseText(QComboBox *list, const QString &text) {
  // A text no longer in the list leaves the current choice alone.
  if (list == nullptr || text.isEmpty()) return;
  const int index = list->findText(text);
  if (index >= 0) list->setCurrentIndex(index);
}

}  // namespace

// With 1280x800 available this gives 1203x752; with 1920x1080 the caps apply and give 1240x760.
// The minimum is applied last, so it wins even over the available area.
QSize DefaultWindowSize(const QRect &available, const QSize &minimum) {
  // Most of a 1280x800 screen; no more than that on a larger one.
  const QSize wanted(std::min(available.width() * 94 / 100, 1240),
                     std::min(available.height() * 94 / 100, 760));
  return wanted.expandedTo(minimum);
}

void RestoreSession(QWidget &window, MainPage &page) {
  const QSettings settings;
  const QByteArray geometry = settings.value(QLatin1String(kGeometry)).toByteArray();
  // The default size also serves when stored geometry exists but Qt cannot restore it.
  if (geometry.isEmpty() || !window.restoreGeometry(geometry)) {
    const QScreen *screen =
        window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
    if (screen != nullptr) {
      window.resize(DefaultWindowSize(screen->availableGeometry(), window.minimumSizeHint()));
    }
  }
  ChooseText(List(page, "LiveRateList"), settings.value(QLatin1String(kRate)).toString());
  ChooseText(List(page, "PlotWindowList"), settings.value(QLatin1String(kPlotWindow)).toString());
  bool known = false;
  const int slot = settings.value(QLatin1String(kSlot)).toInt(&known);
  QComboBox *slot_list = List(page, "SlotList");
  // A missing or non-numeric value leaves `known` false. The range check guards against a stored
  // slot the list does not have.
  if (!known || slot_list == nullptr || slot < 0 || slot >= slot_list->count()) return;
  // The slot is chosen once the page has started, so that its Init runs.
  auto *wait = new QTimer(&page);
  // An interval of 0 fires on each pass of the event loop, so started() is polled without
  // blocking. The page is both parent and context, so the timer ends with it.
  wait->setInterval(0);
  QObject::connect(wait, &QTimer::timeout, &page, [wait, slot, &page] {
    if (!page.started()) return;
    wait->stop();
    // deleteLater, because the timer is still emitting the signal that runs this lambda.
    wait->deleteLater();
    if (page.selected_slot() != slot) page.ChooseSlot(slot);
  });
  wait->start();
}

void SaveSession(const QWidget &window, const MainPage &page) {
  QSettings settings;
  settings.setValue(QLatin1String(kGeometry), window.saveGeometry());
  // With no slot chosen (-1) the slot remembered earlier stays in the settings.
  if (page.selected_slot() >= 0) settings.setValue(QLatin1String(kSlot), page.selected_slot());
  if (const QComboBox *rate = List(page, "LiveRateList")) {
    settings.setValue(QLatin1String(kRate), rate->currentText());
  }
  if (const QComboBox *plot = List(page, "PlotWindowList")) {
    settings.setValue(QLatin1String(kPlotWindow), plot->currentText());
  }
}

}  // namespace quillon
