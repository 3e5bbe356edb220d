// The page's markup: every control of the inventory under its name and kind,
// in markup order and region; list entries; and the look of the panel.
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "page/main_page.hpp"
#include "page_harness.hpp"
#include "zuk_Vorell_UWP_x64.h"

namespace {

struct InventoryRow {
  int id;
  const char *name;
  const char *kind;
  const char *region;  // the group the control sits in; nullptr for the top region
};

// The page's controls in markup order.
std::vector<InventoryRow> Inventory() {
  std::vector<InventoryRow> rows{
      {3, "StatusText", "QLabel", nullptr},    {4, "LibVersionBox", "QLineEdit", nullptr},
      {5, "LibDateBox", "QLineEdit", nullptr}, {6, "FirmwareVersionBox", "QLineEdit", nullptr},
      {7, "SlotList", "QComboBox", nullptr},   {8, "MonitorGroup", "QGroupBox", nullptr},
  };
  int id = 9;
  const auto per_channel = [&](const char *stem, const char *kind, const char *region) {
    static std::vector<std::unique_ptr<QByteArray>> names;  // keeps the names alive
    for (int c = 0; c < 3; ++c) {
      names.push_back(std::make_unique<QByteArray>(QByteArray(stem) + QByteArray::number(c)));
      rows.push_back({id++, names.back()->constData(), kind, region});
    }
  };
  const auto single = [&](const char *name, const char *kind, const char *region) {
    rows.push_back({id++, name, kind, region});
  };
  per_channel("PositionBox", "QLineEdit", "MonitorGroup");
  per_channel("IndexStatusBox", "QLineEdit", "MonitorGroup");
  per_channel("IndexLatchedBox", "QLineEdit", "MonitorGroup");
  per_channel("NextPositionBox", "QLineEdit", "MonitorGroup");
  per_channel("ExTrigLatchedBox", "QLineEdit", "MonitorGroup");
  single("ReadButton", "QPushButton", "MonitorGroup");
  single("ResetReadButton", "QPushButton", "MonitorGroup");
  single("ClearIndexButton", "QPushButton", "MonitorGroup");
  single("ClearNextButton", "QPushButton", "MonitorGroup");
  single("ExitButton", "QPushButton", "MonitorGroup");
  single("TrigOutGroup", "QGroupBox", nullptr);
  per_channel("TrigOutCheck", "QCheckBox", "TrigOutGroup");
  per_channel("FirstTrigBox", "QLineEdit", "TrigOutGroup");
  per_channel("DistanceModeList", "QComboBox", "TrigOutGroup");
  per_channel("DistanceBox", "QLineEdit", "TrigOutGroup");
  per_channel("TrigOutButton", "QPushButton", "TrigOutGroup");
  single("ChannelConfigGroup", "QGroupBox", nullptr);
  per_channel("ModeList", "QComboBox", "ChannelConfigGroup");
  per_channel("FilterList", "QComboBox", "ChannelConfigGroup");
  per_channel("PresetBox", "QLineEdit", "ChannelConfigGroup");
  per_channel("XorCheck", "QCheckBox", "ChannelConfigGroup");
  per_channel("ExTrigModeList", "QComboBox", "ChannelConfigGroup");
  single("ExSignalList", "QComboBox", "ChannelConfigGroup");
  per_channel("ApplyButton", "QPushButton", "ChannelConfigGroup");
  return rows;
}

const QStringList kDisplayStems{"PositionBox", "IndexStatusBox", "IndexLatchedBox",
                                "NextPositionBox", "ExTrigLatchedBox"};
const QStringList kEntryStems{"FirstTrigBox", "DistanceBox", "PresetBox"};

QStringList PerChannel(const QStringList &stems) {
  QStringList names;
  for (const QString &stem : stems) {
    for (int c = 0; c < 3; ++c) names << stem + QString::number(c);
  }
  return names;
}

// Preorder walk over the page's widgets, keeping the inventory's names.
void CollectInOrder(QObject *parent, const QSet<QString> &wanted, QStringList &out) {
  for (QObject *child : parent->children()) {
    if (child->isWidgetType() && wanted.contains(child->objectName())) out << child->objectName();
    CollectInOrder(child, wanted, out);
  }
}

constexpr int kSlot = 3;

}  // namespace

class PageLayoutTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void inventory_control_has_its_name_kind_and_region_data();
  void inventory_control_has_its_name_kind_and_region();
  void inventory_follows_markup_order();
  void page_root_holds_the_page();
  void list_offers_exactly_the_codes_data();
  void list_offers_exactly_the_codes();
  void displays_are_read_only_and_entries_are_not();
  void numbers_are_right_aligned_in_a_fixed_width_font();
  void displays_look_different_from_entry_boxes();
  void panel_fits_a_1280_by_800_screen_without_clipping();
  void channels_form_aligned_columns();
  void tab_order_follows_the_layout();

 private:
  std::shared_ptr<zuksdk::ScriptedRegisterFile> device_;
};

void PageLayoutTest::init() {
  zuksdk::Backplane::instance().clear();
  device_ = harness::make_marden();
  zuksdk::Backplane::instance().install(kSlot, device_);
}

void PageLayoutTest::cleanup() {
  zuksdk::Backplane::instance().install_default_population();
}

void PageLayoutTest::inventory_control_has_its_name_kind_and_region_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("region");
  for (const InventoryRow &row : Inventory()) {
    QTest::addRow("%d %s", row.id, row.name)
        << QString::fromLatin1(row.name) << QString::fromLatin1(row.kind)
        << (row.region ? QString::fromLatin1(row.region) : QString());
  }
}

void PageLayoutTest::inventory_control_has_its_name_kind_and_region() {
  QFETCH(QString, name);
  QFETCH(QString, kind);
  QFETCH(QString, region);
  quillon::MainPage page;
  const QList<QWidget *> found = page.findChildren<QWidget *>(name);
  QCOMPARE(found.size(), 1);
  QWidget *control = found.front();
  QVERIFY2(control->inherits(kind.toLatin1().constData()), control->metaObject()->className());
  if (!region.isEmpty()) {
    QWidget *group = control->parentWidget();
    while (group != nullptr && qobject_cast<QGroupBox *>(group) == nullptr) {
      group = group->parentWidget();
    }
    QVERIFY(group != nullptr);
    QCOMPARE(group->objectName(), region);
  }
}

void PageLayoutTest::inventory_follows_markup_order() {
  QStringList expected;
  for (const InventoryRow &row : Inventory()) expected << QString::fromLatin1(row.name);
  QCOMPARE(expected.size(), 62);
  quillon::MainPage page;
  QStringList actual;
  CollectInOrder(&page, QSet<QString>(expected.begin(), expected.end()), actual);
  QCOMPARE(actual, expected);
}

void PageLayoutTest::page_root_holds_the_page() {
  quillon::MainPage page;
  auto *root = page.findChild<QWidget *>(QStringLiteral("PageRoot"));
  QVERIFY(root != nullptr);
  for (const InventoryRow &row : Inventory()) {
    QVERIFY2(root->isAncestorOf(page.findChild<QWidget *>(QString::fromLatin1(row.name))),
             row.name);
  }
}

void PageLayoutTest::list_offers_exactly_the_codes_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QStringList>("captions");
  QTest::addColumn<int>("chosen");
  const QStringList modes{"0", "1", "2", "3"};
  const QStringList filters{"0 (off)", "1", "2", "3", "4", "5", "6", "7", "8"};
  const QStringList trigger_modes{"0 (off)", "1", "2"};
  const QStringList two{"0", "1"};
  for (int c = 0; c < 3; ++c) {
    QTest::addRow("ModeList%d", c) << QStringLiteral("ModeList%1").arg(c) << modes << 0;
    QTest::addRow("FilterList%d", c) << QStringLiteral("FilterList%1").arg(c) << filters << 0;
    QTest::addRow("ExTrigModeList%d", c)
        << QStringLiteral("ExTrigModeList%1").arg(c) << trigger_modes << 0;
    QTest::addRow("DistanceModeList%d", c)
        << QStringLiteral("DistanceModeList%1").arg(c) << two << 0;
  }
  QTest::newRow("ExSignalList") << QStringLiteral("ExSignalList") << two << 0;
  QStringList slot_captions;
  for (int k = 0; k < 8; ++k) slot_captions << QStringLiteral("Slot %1").arg(k);
  QTest::newRow("SlotList") << QStringLiteral("SlotList") << slot_captions << -1;
}

void PageLayoutTest::list_offers_exactly_the_codes() {
  QFETCH(QString, name);
  QFETCH(QStringList, captions);
  QFETCH(int, chosen);
  quillon::MainPage page;
  auto *list = page.findChild<QComboBox *>(name);
  QVERIFY(list != nullptr);
  QStringList actual;
  for (int k = 0; k < list->count(); ++k) actual << list->itemText(k);
  QCOMPARE(actual, captions);
  QCOMPARE(list->currentIndex(), chosen);
  // A list with no entry chosen asks for one.
  QCOMPARE(list->placeholderText().isEmpty(), chosen >= 0);
}

void PageLayoutTest::displays_are_read_only_and_entries_are_not() {
  quillon::MainPage page;
  for (const QString &name : PerChannel(kDisplayStems) +
                                 QStringList{"LibVersionBox", "LibDateBox", "FirmwareVersionBox"}) {
    auto *box = page.findChild<QLineEdit *>(name);
    QVERIFY2(box != nullptr && box->isReadOnly(), qPrintable(name));
    // Tab moves between the operator's controls, not through the displays.
    QVERIFY2(!(box->focusPolicy() & Qt::TabFocus), qPrintable(name));
  }
  for (const QString &name : PerChannel(kEntryStems)) {
    auto *box = page.findChild<QLineEdit *>(name);
    QVERIFY2(box != nullptr && !box->isReadOnly(), qPrintable(name));
  }
}

void PageLayoutTest::numbers_are_right_aligned_in_a_fixed_width_font() {
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  for (const QString &name : PerChannel(kDisplayStems + kEntryStems) +
                                 QStringList{"LibVersionBox", "FirmwareVersionBox"}) {
    QLineEdit *box = shown.box(name);
    QVERIFY2(box != nullptr, qPrintable(name));
    QVERIFY2(box->alignment() & Qt::AlignRight, qPrintable(name));
    QVERIFY2(QFontInfo(box->font()).fixedPitch(), qPrintable(name));
  }
}

void PageLayoutTest::displays_look_different_from_entry_boxes() {
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  QVERIFY(harness::choose(shown.list("SlotList"), kSlot));
  QTRY_VERIFY(shown.box("PresetBox0")->isEnabled());
  // Background just inside the frame, left of the right-aligned text.
  const auto background = [](QWidget *box) {
    const QImage image = box->grab().toImage();
    return image.pixelColor(4, image.height() / 2);
  };
  const QColor display = background(shown.box("PositionBox0"));
  const QColor entry = background(shown.box("PresetBox0"));
  QVERIFY2(display != entry, qPrintable(display.name() + " " + entry.name()));
  QCOMPARE(background(shown.box("PositionBox2")), display);
  QCOMPARE(background(shown.box("FirstTrigBox1")), entry);
}

void PageLayoutTest::panel_fits_a_1280_by_800_screen_without_clipping() {
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  const QSize hint = shown.page.sizeHint();
  // Room left for the window's title bar and the desktop's panel.
  QVERIFY2(hint.width() <= 1280 && hint.height() <= 740,
           qPrintable(QStringLiteral("%1x%2").arg(hint.width()).arg(hint.height())));
  shown.page.resize(hint);
  QTRY_COMPARE(shown.page.size(), hint);
  for (QPushButton *button : shown.page.findChildren<QPushButton *>()) {
    QVERIFY2(button->width() >= button->sizeHint().width(), qPrintable(button->objectName()));
  }
  for (QLabel *label : shown.page.findChildren<QLabel *>()) {
    if (label->objectName() == QLatin1String("StatusText")) continue;
    QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->objectName()));
  }
}

void PageLayoutTest::channels_form_aligned_columns() {
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  const auto left = [&](const QString &name) {
    QWidget *control = shown.get<QWidget>(name);
    return control->mapTo(&shown.page, QPoint(0, 0)).x();
  };
  const QStringList left_column{
      "PositionBox",  "IndexStatusBox", "IndexLatchedBox",  "NextPositionBox", "ExTrigLatchedBox",
      "TrigOutCheck", "FirstTrigBox",   "DistanceModeList", "DistanceBox",     "TrigOutButton"};
  const QStringList right_column{"ModeList", "FilterList",     "PresetBox",
                                 "XorCheck", "ExTrigModeList", "ApplyButton"};
  for (const QStringList &stems : {left_column, right_column}) {
    int previous = -1;
    for (int c = 0; c < 3; ++c) {
      const int x = left(stems.front() + QString::number(c));
      QVERIFY(x > previous);
      previous = x;
      for (const QString &stem : stems) {
        QVERIFY2(left(stem + QString::number(c)) == x, qPrintable(stem + QString::number(c)));
      }
    }
  }
}

void PageLayoutTest::tab_order_follows_the_layout() {
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  QVERIFY(harness::choose(shown.list("SlotList"), kSlot));
  QTRY_VERIFY(shown.button("TrigOutButton2")->isEnabled());

  QStringList expected{"SlotList",         "ReadButton",      "ResetReadButton",
                       "ClearIndexButton", "ClearNextButton", "ExitButton"};
  for (int c = 0; c < 3; ++c) {
    for (const char *stem :
         {"TrigOutCheck", "FirstTrigBox", "DistanceModeList", "DistanceBox", "TrigOutButton"}) {
      expected << QString::fromLatin1(stem) + QString::number(c);
    }
  }
  for (int c = 0; c < 3; ++c) {
    for (const char *stem :
         {"ModeList", "FilterList", "PresetBox", "XorCheck", "ExTrigModeList", "ApplyButton"}) {
      expected << QString::fromLatin1(stem) + QString::number(c);
    }
  }
  expected << "ExSignalList"
           << "SlotList";

  shown.list("SlotList")->setFocus(Qt::TabFocusReason);
  QTRY_COMPARE(QApplication::focusWidget(), shown.list("SlotList"));
  QStringList visited{QApplication::focusWidget()->objectName()};
  for (int step = 1; step < expected.size(); ++step) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    visited << QApplication::focusWidget()->objectName();
  }
  QCOMPARE(visited, expected);
}

QTEST_MAIN(PageLayoutTest)
#include "tst_page_layout.moc"
