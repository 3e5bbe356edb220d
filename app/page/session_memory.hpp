// What Quillon remembers from one run to the next: the window's size and
// place, the chosen slot, the live rate and the plot window. Kept with
// QSettings under the application's organisation and name (set by the
// program; a test sets its own and a settings path of its own).
#pragma once

#include <QRect>
#include <QSize>

class QWidget;

namespace quillon {

class MainPage;

// The size the window opens at when none is remembered: room for plot
// lanes of at least 60 px on a 1280x800 screen, within the available area.
QSize DefaultWindowSize(const QRect &available, const QSize &minimum);

// Gives the window its remembered geometry (or the default size) and the
// page its remembered rate and plot window; the remembered slot is chosen
// once the page has started, as the operator would choose it.
void RestoreSession(QWidget &window, MainPage &page);
// Remembers what RestoreSession restores.
void SaveSession(const QWidget &window, const MainPage &page);

}  // namespace quillon
