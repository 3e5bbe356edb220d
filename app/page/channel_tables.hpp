// Per-channel control tables: element c of a table is the control of
// channel c. The commands reach every per-channel control through them.
#pragma once

#include <array>

#include "quillon/module.hpp"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace quillon {

template <class Control>
using PerChannel = std::array<Control *, kChannelCount>;

struct ChannelControlTables {
  PerChannel<QComboBox> ModeList{};
  PerChannel<QLineEdit> PresetBox{};
  PerChannel<QCheckBox> XorCheck{};
  PerChannel<QComboBox> FilterList{};
  PerChannel<QComboBox> ExTrigModeList{};
  PerChannel<QCheckBox> TrigOutCheck{};
  PerChannel<QLineEdit> FirstTrigBox{};
  PerChannel<QComboBox> DistanceModeList{};
  PerChannel<QLineEdit> DistanceBox{};
  PerChannel<QLineEdit> PositionBox{};
  PerChannel<QLineEdit> IndexStatusBox{};
  PerChannel<QLineEdit> IndexLatchedBox{};
  PerChannel<QLineEdit> IndexFlagBox{};
  PerChannel<QLineEdit> NextPositionBox{};
  PerChannel<QLineEdit> ExTrigLatchedBox{};

  // True once the page start has filled every table.
  bool filled = false;
};

}  // namespace quillon
