// The marks the page puts on its controls: the control's own tooltip, why a
// control is disabled, a value the operator edited but has not sent, and a
// value the module now holds that differs from an edited control.
#pragma once

#include <QString>

class QWidget;

namespace quillon::marks {

// Remembers every control's tooltip from the markup as its own, under the
// root (the root included).
void KeepOwnToolTips(QWidget *root);
// Replaces the control's own tooltip.
void SetOwnToolTip(QWidget *control, const QString &tip);

// Enables the control, or disables it with `why_not` as its tooltip.
void SetAvailable(QWidget *control, bool available, const QString &why_not);

// The operator changed the control: what it shows is sent later (Apply,
// Set trigger), not what the module holds.
void MarkEdited(QWidget *control, bool edited);
bool IsEdited(const QWidget *control);

// The module holds `module_value` for an edited control, which keeps the
// operator's value; an empty text clears the mark.
void MarkDiffers(QWidget *control, const QString &module_value);
bool Differs(const QWidget *control);

// A typed value the page cannot take, with why (the control's tooltip says
// it); an empty `why` clears the mark.
void MarkInvalid(QWidget *control, const QString &why);
bool IsInvalid(const QWidget *control);

// Styles the control again after one of its marks changed.
void Repolish(QWidget *control);

}  // namespace quillon::marks
