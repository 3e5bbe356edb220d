// What the page shows of a setting, made from its row of the field table
// (quillon/fields.hpp): the label's words, the entries of a list and a
// control's tooltip. The page writes none of these itself, so that a
// setting has the same name and the same codes in Quillon as in every
// other program.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

#include "quillon/fields.hpp"

namespace quillon {

// The field's title: "Counting mode".
QString FieldTitle(const Field &field);

// The entries of a list that offers the field's codes, entry k for code k:
// "k: <meaning>" where the table says what a code means, the number alone
// where it does not.
QStringList FieldEntries(const Field &field);

// The tooltip of a control that shows the field for a channel (channel -1:
// for the slot): what it is, the values it takes and, for a setting not
// every module has, which modules have it; a list's codes follow one a line.
//   "Trigger distance of channel 1: an integer from 0 to 16777215 (Marden only)"
QString FieldToolTip(const Field &field, int channel);

// "Counting mode, Inversion and Preset".
QString FieldTitles(const std::vector<const Field *> &fields);

}  // namespace quillon
