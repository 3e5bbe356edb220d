/*
 * Keeps the marks as dynamic properties on the control itself, so they live and die with it. The
 * setters store their property, restyle the control where its look may depend on it, and have the
 * tooltip rebuilt from the stored properties together. KeepOwnToolTips must come before the first
 * mark: the rebuild overwrites the tooltip, and a later call would store the composed text as the
 * control's own.
 */
#include "page/control_marks.hpp"

#include <QCoreApplication>
#include <QStyle>
#include <QVariant>
#include <QWidget>

namespace quillon::marks {

namespace {

constexpr const char *kOwnToolTip = "quillonOwnToolTip";
constexpr const char *kWhyNot = "quillonWhyNot";
constexpr const char *kEdited = "edited";
constexpr const char *kDiffers = "differs";
constexpr const char *kModuleValue = "quillonModuleValue";
constexpr const char *kInvalid = "invalid";
constexpr const char *kInvalidWhy = "quillonInvalidWhy";

QString Tr(const char *text) {
  return QCoreApplication::translate("quillon::marks", text);
}

// While the control is disabled with a stored reason, that reason replaces all other lines. The
// marks stay stored, so their lines return once it is enabled.
void RefreshToolTip(QWidget *control) {
  if (!control->isEnabled() && !control->property(kWhyNot).toString().isEmpty()) {
    control->setToolTip(control->property(kWhyNot).toString());
    return;
  }
  QString tip = control->property(kOwnToolTip).toString();
  const auto add = [&tip](const QString &line) {
    tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + line;
  };
  if (control->property(kInvalid).toBool()) {
    add(Tr("Not sent: %1").arg(control->property(kInvalidWhy).toString()));
  }
  if (control->property(kEdited).toBool()) {
    add(Tr("Edited: not sent to the module until Apply or Set trigger"));
  }
  if (control->property(kDiffers).toBool()) {
    add(Tr("The module now holds %1: changed outside Quillon")
            .arg(control->property(kModuleValue).toString()));
  }
  control->setToolTip(tip);
}

}  // namespace

void KeepOwnToolTips(QWidget *root) {
  root->setProperty(kOwnToolTip, root->toolTip());
  for (QWidget *control : root->findChildren<QWidget *>()) {
    control->setProperty(kOwnToolTip, control->toolTip());
  }
}

void SetOwnToolTip(QWidget *control, const QString &tip) {
  control->setProperty(kOwnToolTip, tip);
  RefreshToolTip(control);
}

void SetAvailable(QWidget *control, bool available, const QString &why_not) {
  control->setEnabled(available);
  // Stored after setEnabled and before the refresh, which reads both.
  control->setProperty(kWhyNot, available ? QString() : why_not);
  RefreshToolTip(control);
}

void MarkEdited(QWidget *control, bool edited) {
  const bool differs = Differs(control);
  // Clearing goes on even for an unedited control if it is still marked as differing, so that mark
  // is removed too.
  if (IsEdited(control) == edited && (edited || !differs)) return;
  control->setProperty(kEdited, edited);
  // A control no longer edited shows the module's value: nothing differs.
  if (!edited) control->setProperty(kDiffers, false);
  Repolish(control);
  RefreshToolTip(control);
}

bool IsEdited(const QWidget *control) {
  return control->property(kEdited).toBool();
}

void MarkDiffers(QWidget *control, const QString &module_value) {
  const bool differs = !module_value.isEmpty();
  // Both are compared because MarkEdited clears the flag but leaves the old value text: the same
  // value arriving again must still set the mark.
  if (Differs(control) == differs && control->property(kModuleValue).toString() == module_value) {
    return;
  }
  control->setProperty(kDiffers, differs);
  control->setProperty(kModuleValue, module_value);
  Repolish(control);
  RefreshToolTip(control);
}

bool Differs(const QWidget *control) {
  return control->property(kDiffers).toBool();
}

void MarkInvalid(QWidget *control, const QString &why) {
  const bool invalid = !why.isEmpty();
  if (IsInvalid(control) == invalid && control->property(kInvalidWhy).toString() == why) return;
  control->setProperty(kInvalidWhy, why);
  // A new reason on an already invalid control changes only the tooltip, so the restyle is
  // skipped.
  if (IsInvalid(control) != invalid) {
    control->setProperty(kInvalid, invalid);
    Repolish(control);
  }
  RefreshToolTip(control);
}

bool IsInvalid(const QWidget *control) {
  return control->property(kInvalid).toBool();
}

// Style sheet selectors on properties are evaluated when a widget is polished; without this a
// changed mark would keep its old look.
void Repolish(QWidget *control) {
  control->style()->unpolish(control);
  control->style()->polish(control);
  control->update();
}

}  // namespace quillon::marks
