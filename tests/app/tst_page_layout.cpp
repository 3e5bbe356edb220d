// The page's markup: every control of the inventory under its name and kind,
// in markup order and region; list entries; and the look of the panel: it
// fits a 1024x640 screen whatever fonts the machine has.
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <memory>

#include "page/main_page.hpp"
#include "page_harness.hpp"
#include "quillon/fields.hpp"
#include "zuk_Vorell_UWP_x64.h"

namespace {

// One expected control. The name is matched against the widget's object name and the kind against
// its class or a base class. The strings are not owned: they are literals or point into the static
// list in Inventory(), so a row can be copied freely.
struct InventoryRow {
  int id;
  const char *name;
  const char *kind;
  const char *region;  // the group the control sits in; nullptr for the top region
};

// The page's controls in markup order.
std::vector<InventoryRow> Inventory() {
  // The six controls above the channel columns carry their ids by hand, 3 to 8. All later rows
  // take theirs from the running counter below.
  std::vector<InventoryRow> rows{
      {3, "StatusText", "QLabel", nullptr},    {4, "LibVersionBox", "QLineEdit", nullptr},
      {5, "LibDateBox", "QLineEdit", nullptr}, {6, "FirmwareVersionBox", "QLineEdit", nullptr},
      {7, "SlotList", "QComboBox", nullptr},   {8, "MonitorGroup", "QGroupBox", nullptr},
  };
  // The counter goes on where the fixed rows end, so the order of the calls below decides both the
  // ids and the expected markup order. Moving a call renumbers every row after it.
  int id = 9;
  // Adds one row for each of channels 0, 1 and 2. The first call gives PositionBox0, PositionBox1
  // and PositionBox2 the ids 9, 10 and 11, and IndexStatusBox0 follows with 12.
  const auto per_channel = [&](const char *stem, const char *kind, const char *region) {
    // Static, because the returned rows keep bare pointers into these strings after the call has
    // ended. Each call appends names of its own and removes none, so rows from an earlier call
    // stay valid too.
    static std::vector<std::unique_ptr<QByteArray>> names;  // keeps the names alive
    for (int c = 0; c < 3; ++c) {
      names.push_back(std::make_unique<QByteArray>(QByteArray(stem) + QByteArray::number(c)));
      rows.push_back({id++, names.back()->constData(), kind, region});
    }
  };
  // Adds one control that exists once for the whole page. ReadButton, after five stems of three
  // channels, gets id 9 + 15 = 24.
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
  // A group box has no region itself: nullptr here makes the region check skip it, while its name
  // serves as the region of the rows that follow.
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

// Includes IndexFlagBox, which Inventory() does not list, so a test that walks the inventory does
// not reach those three boxes.
const QStringList kDisplayStems{"PositionBox",  "IndexStatusBox",  "IndexLatchedBox",
                                "IndexFlagBox", "NextPositionBox", "ExTrigLatchedBox"};
const QStringList kEntryStems{"FirstTrigBox", "DistanceBox", "PresetBox"};

// Expands stems to control names, stem by stem and not channel by channel: {"A", "B"} becomes A0,
// A1, A2, B0, B1, B2.
QStringList PerChannel(const QStringList &stems) {
  QStringList names;
  for (const QString &stem : stems) {
    for (int c = 0; c < 3; ++c) names << stem + QString::number(c);
  }
  return names;
}

// Preorder walk over the page's widgets, keeping the inventory's names.
void CollectInOrder(QObject *parent, const QSet<QString> &wanted, QStringList &out) {
  // Qt keeps children in the order they were added to their parent, so this walk sees the order in
  // which the page was built, provided no widget was raised or lowered since.
  for (QObject *child : parent->children()) {
    // A parent is noted before its children, so MonitorGroup comes out ahead of PositionBox0.
    // Widgets with other names are left out but still searched, and a name used twice is noted
    // twice.
    if (child->isWidgetType() && wanted.contains(child->objectName())) out << child->objectName();
    CollectInOrder(child, wanted, out);
  }
}

// The slot that init() fills. The other slots are empty during these tests, so a test that needs a
// module has to choose this one.
constexpr int kSlot = 3;

}  // namespace

// Qt Test calls init() before and cleanup() after each test function, and for each data row of it.
// Tests of the bare markup construct a MainPage without showing it; tests that need geometry,
// fonts, focus or painting use harness::ShownPage and check ready() first. Most of the latter also
// choose kSlot, since controls are enabled only once a module's slot is chosen.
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
  void extra_fonts_are_in_effect_as_the_test_asks();
  void numbers_are_right_aligned_in_a_fixed_width_font();
  void text_is_in_the_page_font_data();
  void text_is_in_the_page_font();
  void displays_look_different_from_entry_boxes();
  void reading_boxes_paint_every_pixel_of_theirs();
  void panel_fits_a_1024_by_640_screen_without_clipping();
  void larger_window_gives_the_room_to_the_plot_and_the_event_log();
  void channels_form_aligned_columns();
  void tab_order_follows_the_layout();
  void focus_is_visible_on_the_main_commands();
  void main_commands_have_alt_shortcuts_data();
  void main_commands_have_alt_shortcuts();

 private:
  // The scripted Marden in kSlot, made anew for each run so that registers changed by one test do
  // not reach the next.
  std::shared_ptr<zuksdk::ScriptedRegisterFile> device_;
};

void PageLayoutTest::init() {
  // Cleared first, so that kSlot holds the only module whatever population was installed before.
  zuksdk::Backplane::instance().clear();
  device_ = harness::make_marden();
  zuksdk::Backplane::instance().install(kSlot, device_);
}

void PageLayoutTest::cleanup() {
  // The backplane is one shared instance for the whole process, so the default modules are put
  // back after each run.
  zuksdk::Backplane::instance().install_default_population();
}

void PageLayoutTest::inventory_control_has_its_name_kind_and_region_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("region");
  for (const InventoryRow &row : Inventory()) {
    // The id serves only to label the row, as in "9 PositionBox0". A missing region becomes an
    // empty string, which the test takes as nothing to check.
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
  // The search goes through all levels of the page. Asking for exactly one match catches a doubled
  // name as well as a missing control.
  const QList<QWidget *> found = page.findChildren<QWidget *>(name);
  QCOMPARE(found.size(), 1);
  QWidget *control = found.front();
  // A subclass of the expected kind passes as well; on failure the message shows the control's
  // real class.
  QVERIFY2(control->inherits(kind.toLatin1().constData()), control->metaObject()->className());
  if (!region.isEmpty()) {
    // Climbs to the nearest enclosing group box, starting at the parent so that a group box is not
    // taken for its own region. With nested groups the inner one counts, so wrapping a control in
    // a further QGroupBox changes its region.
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
  // Guards the expectation itself: 6 fixed rows, 16 stems of 3 channels and 8 single controls make
  // 62. A control added to Inventory() needs this number raised too.
  QCOMPARE(expected.size(), 62);
  quillon::MainPage page;
  QStringList actual;
  // The set only says which names to keep and has no order, so the order in actual comes from the
  // widget tree alone. A missing, doubled or misplaced control makes the lists differ.
  CollectInOrder(&page, QSet<QString>(expected.begin(), expected.end()), actual);
  QCOMPARE(actual, expected);
}

void PageLayoutTest::page_root_holds_the_page() {
  quillon::MainPage page;
  auto *root = page.findChild<QWidget *>(QStringLiteral("PageRoot"));
  QVERIFY(root != nullptr);
  for (const InventoryRow &row : Inventory()) {
    // Any depth below the root counts, so regions may be nested further without breaking this.
    QVERIFY2(root->isAncestorOf(page.findChild<QWidget *>(QString::fromLatin1(row.name))),
             row.name);
  }
}

void PageLayoutTest::list_offers_exactly_the_codes_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QStringList>("captions");
  // Entry k is code k, with the meaning the field table gives it.
  const auto described = [](const quillon::Field &field, int codes) {
    const auto meanings = quillon::code_meanings(field);
    QStringList captions;
    for (int k = 0; k < codes; ++k) {
      // A string_view need not end in a zero byte, so its size is passed on when it becomes a
      // QString.
      const std::string_view meaning = meanings[static_cast<std::size_t>(k)];
      captions << QStringLiteral("%1: %2").arg(k).arg(
          QString::fromUtf8(meaning.data(), static_cast<qsizetype>(meaning.size())));
    }
    return captions;
  };
  // The numbers of codes are written out here and not taken from the table, so a list that gains
  // or loses an entry fails until its number is changed on purpose.
  const QStringList modes = described(quillon::field::kMode, 4);
  const QStringList filters = described(quillon::field::kFilter, 9);
  const QStringList trigger_modes = described(quillon::field::kExtTrigMode, 3);
  const QStringList distance_modes = described(quillon::field::kDistanceSelector, 2);
  for (int c = 0; c < 3; ++c) {
    QTest::addRow("ModeList%d", c) << QStringLiteral("ModeList%1").arg(c) << modes;
    QTest::addRow("FilterList%d", c) << QStringLiteral("FilterList%1").arg(c) << filters;
    QTest::addRow("ExTrigModeList%d", c)
        << QStringLiteral("ExTrigModeList%1").arg(c) << trigger_modes;
    QTest::addRow("DistanceModeList%d", c)
        << QStringLiteral("DistanceModeList%1").arg(c) << distance_modes;
  }
  QTest::newRow("ExSignalList") << QStringLiteral("ExSignalList")
                                << described(quillon::field::kExtSignal, 2);
  // The slot list has no field behind it: its eight captions run from "Slot 0" to "Slot 7".
  QStringList slot_captions;
  for (int k = 0; k < 8; ++k) slot_captions << QStringLiteral("Slot %1").arg(k);
  QTest::newRow("SlotList") << QStringLiteral("SlotList") << slot_captions;
}

void PageLayoutTest::list_offers_exactly_the_codes() {
  QFETCH(QString, name);
  QFETCH(QStringList, captions);
  quillon::MainPage page;
  auto *list = page.findChild<QComboBox *>(name);
  QVERIFY(list != nullptr);
  QStringList actual;
  // Read back entry by entry, so an extra entry at the end fails the comparison as surely as a
  // wrong caption.
  for (int k = 0; k < list->count(); ++k) actual << list->itemText(k);
  QCOMPARE(actual, captions);
  // Nothing is chosen before a module's settings are read back; only the
  // slot list asks for a choice.
  QCOMPARE(list->currentIndex(), -1);
  // Both sides are false for SlotList, which must have a placeholder, and true for the other
  // lists, which must have none. A combo box shows its placeholder while its index is -1.
  QCOMPARE(list->placeholderText().isEmpty(), name != QLatin1String("SlotList"));
}

void PageLayoutTest::displays_are_read_only_and_entries_are_not() {
  quillon::MainPage page;
  // The three version boxes at the top are displays as well, but have no channel number and so are
  // added by their full names.
  for (const QString &name : PerChannel(kDisplayStems) +
                                 QStringList{"LibVersionBox", "LibDateBox", "FirmwareVersionBox"}) {
    auto *box = page.findChild<QLineEdit *>(name);
    // The null check stands first, so a missing box fails under its name and does not crash the
    // test.
    QVERIFY2(box != nullptr && box->isReadOnly(), qPrintable(name));
    // Tab moves between the operator's controls, not through the displays.
    QVERIFY2(!(box->focusPolicy() & Qt::TabFocus), qPrintable(name));
  }
  for (const QString &name : PerChannel(kEntryStems)) {
    auto *box = page.findChild<QLineEdit *>(name);
    QVERIFY2(box != nullptr && !box->isReadOnly(), qPrintable(name));
  }
}

void PageLayoutTest::extra_fonts_are_in_effect_as_the_test_asks() {
  // The layout tests run once with the fonts of common desktop packages
  // taking over the generic names and once without them.
  const QString extra = qEnvironmentVariable("QUILLON_EXTRA_FONTS");
  // The variable has three cases: unset or empty skips the test, "with" demands the extra fonts,
  // and another value demands their absence.
  if (extra.isEmpty()) QSKIP("run under the machine's own font configuration");
  const QStringList families = QFontDatabase::families();
  // One of the two families is enough to count as present, so "with" passes when only one is
  // installed, while a run without them must have neither.
  const bool present = families.contains(QStringLiteral("Droid Sans Fallback")) ||
                       families.contains(QStringLiteral("Nimbus Mono PS"));
  QCOMPARE(present, extra == QLatin1String("with"));
}

void PageLayoutTest::numbers_are_right_aligned_in_a_fixed_width_font() {
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  // These displays are not in kDisplayStems but show numbers too, so they are added for this test.
  const QStringList monitoring{"LineLevelsBox", "FrequencyBox"};
  for (const QString &name : PerChannel(kDisplayStems + kEntryStems + monitoring) +
                                 QStringList{"LibVersionBox", "FirmwareVersionBox"}) {
    QLineEdit *box = shown.box(name);
    QVERIFY2(box != nullptr, qPrintable(name));
    QVERIFY2(box->alignment() & Qt::AlignRight, qPrintable(name));
    // QFontInfo describes the font Qt really found, whereas box->font() is only the request. A
    // missing family that was replaced by a proportional one shows up here.
    const QFontInfo font(box->font());
    QVERIFY2(font.fixedPitch(), qPrintable(name + QLatin1Char(' ') + font.family()));
    // Fixed-width in fact: a row of ones is as wide as a row of zeros.
    const QFontMetrics metrics(box->font());
    QCOMPARE(metrics.horizontalAdvance(QStringLiteral("1111111111")),
             metrics.horizontalAdvance(QStringLiteral("0000000000")));
    // The exact family is demanded only where its file is installed. Elsewhere another fixed-width
    // font will do.
    if (QFile::exists(QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"))) {
      QCOMPARE(font.family(), QStringLiteral("DejaVu Sans Mono"));
    }
  }
}

void PageLayoutTest::text_is_in_the_page_font_data() {
  QTest::addColumn<QString>("name");
  // A sample of the kinds of text: field labels, a button, the status line, a list, a check box
  // and the menu bar.
  for (const char *name : {"positionBoxLabel", "modeListLabel", "ReadButton", "StatusText",
                           "ModeList0", "XorCheck1", "MenuBar"}) {
    QTest::newRow(name) << QString::fromLatin1(name);
  }
}

void PageLayoutTest::text_is_in_the_page_font() {
  QFETCH(QString, name);
  // Without this font file the family check below could not pass, so the test is skipped and not
  // failed.
  if (!QFile::exists(QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"))) {
    QSKIP("fonts-dejavu-core is not installed");
  }
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  // Fetched as a plain QWidget, because the names in the table belong to different classes.
  QWidget *control = shown.get<QWidget>(name);
  QVERIFY(control != nullptr);
  QCOMPARE(QFontInfo(control->font()).family(), QStringLiteral("DejaVu Sans"));
}

void PageLayoutTest::displays_look_different_from_entry_boxes() {
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  QVERIFY(harness::choose(shown.list("SlotList"), kSlot));
  // A disabled box may be drawn in another colour, so the comparison waits until the entry box is
  // enabled by the slot choice.
  QTRY_VERIFY(shown.box("PresetBox0")->isEnabled());
  // Background just inside the frame, left of the right-aligned text.
  const auto background = [](QWidget *box) {
    // The box is drawn into a picture and one pixel is read at x = 4, halfway down. A frame or
    // padding wide enough to reach that point would change what is measured.
    const QImage image = box->grab().toImage();
    return image.pixelColor(4, image.height() / 2);
  };
  const QColor display = background(shown.box("PositionBox0"));
  const QColor entry = background(shown.box("PresetBox0"));
  QVERIFY2(display != entry, qPrintable(display.name() + " " + entry.name()));
  // Another channel's display must have the same colour, so the difference above is one of kind
  // and not of a single box.
  QCOMPARE(background(shown.box("PositionBox2")), display);
  // FirstTrigBox1 stands on the second tab, which has to be shown before its look can be compared.
  shown.get<QTabWidget>("SettingsTabs")->setCurrentIndex(1);
  QTRY_VERIFY(shown.box("FirstTrigBox1")->isVisible());
  QCOMPARE(background(shown.box("FirstTrigBox1")), entry);
}

// The boxes Live writes up to ten times a second paint every pixel of
// theirs, in each of their looks (a reading, a disabled "--", the index flag
// marked): repainting one alone draws nothing of what lies under it, so
// that the group box need not be painted again, and painting it over itself
// changes nothing (no corners darkening while Live runs).
void PageLayoutTest::reading_boxes_paint_every_pixel_of_theirs() {
  // A Vorell of firmware 4 whose channel 0 has seen its index: that flag is
  // marked; the boxes of what a Vorell does not read are disabled.
  auto vorell = harness::make_vorell(4);
  // Set before the slot is chosen and read, so that the read below finds it and marks the box.
  vorell->set(29, 0x11);
  // Takes the place of the Marden that init() put in this slot; it has to be in before the slot is
  // chosen.
  zuksdk::Backplane::instance().install(kSlot, vorell);
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  QVERIFY(harness::choose(shown.list("SlotList"), kSlot));
  QVERIFY(shown.click("ReadButton"));
  // This check and the next make sure that the marked and the disabled look are really on the
  // page. Without them the loop below could pass on plain readings alone.
  QVERIFY(shown.box("IndexFlagBox0")->property("flagged").toBool());
  QVERIFY(!shown.box("IndexLatchedBox0")->isEnabled());
  // Paints the box once over a picture filled with one colour. A pixel the box leaves out keeps
  // that colour, and a half-transparent one keeps part of it.
  const auto painted_over = [](QLineEdit *box, const QColor &under) {
    QImage image(box->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(under);
    // The box's own paint only: no background filled for it.
    box->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
  };
  for (const char *stem :
       {"PositionBox", "IndexStatusBox", "IndexLatchedBox", "IndexFlagBox", "NextPositionBox",
        "ExTrigLatchedBox", "LineLevelsBox", "FrequencyBox"}) {
    for (int c = 0; c < 3; ++c) {
      const QString name = QString::fromLatin1(stem) + QString::number(c);
      QLineEdit *box = shown.box(name);
      QVERIFY2(box != nullptr, qPrintable(name));
      // With this attribute Qt draws no background before the box paints, so the box must cover
      // its whole area. The comparisons below test that it does.
      QVERIFY2(box->testAttribute(Qt::WA_OpaquePaintEvent), qPrintable(name));
      const QImage on_magenta = painted_over(box, QColor(255, 0, 255));
      // Magenta and green differ in red, green and blue alike, so a pixel that lets the ground
      // through comes out different in the two pictures.
      QVERIFY2(on_magenta == painted_over(box, QColor(0, 160, 0)), qPrintable(name));
      // A second painting over the first result: an edge blended at half strength would be blended
      // again and come out darker or lighter than after one pass.
      QImage twice = on_magenta;
      box->render(&twice, QPoint(), QRegion(), QWidget::RenderFlags());
      QVERIFY2(twice == on_magenta, qPrintable(name));
    }
  }
}

namespace {

// Every visible control of the page lies inside it and has at least its
// minimum size; buttons and labels show their whole caption. Empty when so.
QString Clipped(QWidget &page) {
  QStringList clipped;
  const QRect area = page.rect();
  for (QWidget *control : page.findChildren<QWidget *>()) {
    // Visible to the page means not hidden inside it, so controls on the tab not shown are passed
    // over and the caller has to check each tab in turn. Unnamed widgets and those named "qt_..."
    // are Qt's inner parts.
    if (!control->isVisibleTo(&page) || control->objectName().isEmpty() ||
        control->objectName().startsWith(QLatin1String("qt_"))) {
      continue;
    }
    // Position and size are brought into the page's coordinates, because controls sit in different
    // parents and their own positions cannot be compared with the page's area.
    const QRect where(control->mapTo(&page, QPoint(0, 0)), control->size());
    const QSize least = control->minimumSizeHint();
    bool fits = area.contains(where);
    // A widget without a recommended minimum returns an invalid size, and then only its position
    // is checked.
    if (least.isValid()) {
      fits = fits && control->width() >= least.width() && control->height() >= least.height();
    }
    // A button's or label's minimum may be smaller than its caption needs, so these must have
    // their full preferred width: one 80 pixels wide that asks for 96 is reported. StatusText is
    // exempt, as its messages vary in length.
    if (qobject_cast<QPushButton *>(control) != nullptr ||
        (qobject_cast<QLabel *>(control) != nullptr &&
         control->objectName() != QLatin1String("StatusText"))) {
      fits = fits && control->width() >= control->sizeHint().width();
    }
    if (!fits) {
      // Gives the place, the real size and the minimum. A button that fails only on its caption
      // can therefore show a size above its stated minimum.
      clipped << QStringLiteral("%1 at %2,%3 %4x%5 (least %6x%7)")
                     .arg(control->objectName())
                     .arg(where.x())
                     .arg(where.y())
                     .arg(where.width())
                     .arg(where.height())
                     .arg(least.width())
                     .arg(least.height());
    }
  }
  return clipped.join(QLatin1Char('\n'));
}

}  // namespace

void PageLayoutTest::panel_fits_a_1024_by_640_screen_without_clipping() {
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  QVERIFY(harness::choose(shown.list("SlotList"), kSlot));
  // Taken after the slot is chosen, so that what the choice shows on the page counts too. A larger
  // minimum would keep the window from shrinking to 1024x640.
  const QSize least = shown.page.minimumSizeHint();
  QVERIFY2(least.width() <= 1024 && least.height() <= 640,
           qPrintable(QStringLiteral("%1x%2").arg(least.width()).arg(least.height())));
  // A picture of each tab for a look by eye, when asked for.
  const QString screenshots = qEnvironmentVariable("QUILLON_SCREENSHOT_DIR");
  // Only the shown tab's controls are examined by Clipped(), so each tab gets its own pass.
  for (int tab = 0; tab < 2; ++tab) {
    shown.get<QTabWidget>("SettingsTabs")->setCurrentIndex(tab);
    shown.page.resize(1024, 640);
    // The window system may apply a new size later, so the test waits for it, then lets pending
    // layout events run before measuring.
    QTRY_COMPARE(shown.page.size(), QSize(1024, 640));
    QApplication::processEvents();
    if (!screenshots.isEmpty()) {
      // A picture that cannot be written, for instance because the directory is missing, fails the
      // test.
      QVERIFY(shown.page.grab().save(
          QStringLiteral("%1/quillon-1024x640-tab%2.png").arg(screenshots).arg(tab)));
    }
    const QString clipped = Clipped(shown.page);
    QVERIFY2(clipped.isEmpty(), qPrintable(clipped));
  }
}

void PageLayoutTest::larger_window_gives_the_room_to_the_plot_and_the_event_log() {
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  auto *root = shown.get<QWidget>("PageRoot");
  auto *plot = shown.get<QWidget>("LivePanel");
  QVERIFY(root != nullptr && plot != nullptr);
  shown.page.resize(1024, 640);
  QTRY_COMPARE(shown.page.size(), QSize(1024, 640));
  QApplication::processEvents();
  // Both sizes are taken once the small window has settled; they are the base for the differences
  // below.
  const QSize root_small = root->size();
  const QSize live_small = plot->size();
  shown.page.resize(1600, 1000);
  QTRY_COMPARE(shown.page.size(), QSize(1600, 1000));
  QApplication::processEvents();
  // The controls above keep their height exactly, so the extra height must all go to LivePanel.
  QCOMPARE(root->height(), root_small.height());
  // The window grows by 1000 - 640 = 360 in height and 1600 - 1024 = 576 in width, and the panel
  // must grow by just as much. A changed window size needs these numbers changed with it.
  QCOMPARE(plot->height() - live_small.height(), 360);
  QCOMPARE(plot->width() - live_small.width(), 576);
}

void PageLayoutTest::channels_form_aligned_columns() {
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  // Left edge in page coordinates, the common measure for controls that sit in different group
  // boxes.
  const auto left = [&](const QString &name) {
    QWidget *control = shown.get<QWidget>(name);
    return control->mapTo(&shown.page, QPoint(0, 0)).x();
  };
  const QStringList monitoring{"PositionBox",   "IndexStatusBox",  "IndexLatchedBox",
                               "IndexFlagBox",  "NextPositionBox", "ExTrigLatchedBox",
                               "LineLevelsBox", "FrequencyBox"};
  const QStringList trigger_output{"TrigOutCheck", "FirstTrigBox", "DistanceModeList",
                                   "DistanceBox", "TrigOutButton"};
  const QStringList configuration{"ModeList",       "FilterList",      "PresetBox",  "XorCheck",
                                  "ExTrigModeList", "IndexLatchCheck", "ApplyButton"};
  auto *tabs = shown.get<QTabWidget>("SettingsTabs");
  // Each region is paired with the tab to show while it is measured, since a page that has not
  // been shown may not have been laid out yet.
  const std::vector<std::pair<QStringList, int>> regions{
      {monitoring, 0}, {configuration, 0}, {trigger_output, 1}};
  for (const auto &[stems, tab] : regions) {
    tabs->setCurrentIndex(tab);
    QApplication::processEvents();
    // Starts below zero, so a first column at x = 0 would still count as further right.
    int previous = -1;
    for (int c = 0; c < 3; ++c) {
      // The region's first stem sets the column's edge, and the other stems must match it to the
      // pixel. Columns are compared within a region only, so two regions may start at different
      // places.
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
  // Tab passes over disabled controls, so the walk must not begin before the settings are enabled.
  QTRY_VERIFY(shown.button("TrigOutButton2")->isEnabled());

  QStringList monitoring{"SlotList",         "MessagesButton",  "ReadButton", "ResetReadButton",
                         "ClearIndexButton", "ClearNextButton", "ExitButton"};
  // The settings' tab bar, between the commands and the shown tab.
  const QStringList tab_bar{"qt_tabwidget_tabbar"};
  QStringList configuration;
  for (int c = 0; c < 3; ++c) {
    // A Marden has no index-latch switch: the disabled box is passed over.
    // Its inversion has a box for each of lines A, B and Z.
    for (const char *stem : {"ModeList", "FilterList", "PresetBox", "XorCheck", "XorCheckB",
                             "XorCheckZ", "ExTrigModeList", "ApplyButton"}) {
      configuration << QString::fromLatin1(stem) + QString::number(c);
    }
  }
  // One list for the whole module, so it comes once, after the last channel's controls.
  configuration << "ExSignalList";
  QStringList trigger_output;
  for (int c = 0; c < 3; ++c) {
    for (const char *stem :
         {"TrigOutCheck", "FirstTrigBox", "DistanceModeList", "DistanceBox", "TrigOutButton"}) {
      trigger_output << QString::fromLatin1(stem) + QString::number(c);
    }
  }
  // Live monitoring under the settings, in the order its controls stand.
  const QStringList live{"LiveSwitch", "LiveRateList", "PlotWindowList", "ExportButton",
                         "EventLogView"};

  auto *tabs = shown.get<QTabWidget>("SettingsTabs");
  for (const auto &[tab, settings] :
       std::vector<std::pair<int, QStringList>>{{0, configuration}, {1, trigger_output}}) {
    tabs->setCurrentIndex(tab);
    shown.list("SlotList")->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), shown.list("SlotList"));
    // The starting control is noted too, so the list ends up one longer than the number of key
    // presses.
    QStringList visited{QApplication::focusWidget()->objectName()};
    // Through the monitoring commands, the tab bar, the shown tab's settings
    // and the live controls back to the slot.
    const int steps =
        static_cast<int>(monitoring.size() + tab_bar.size() + settings.size() + live.size());
    for (int step = 1; step <= steps; ++step) {
      // The key goes to whichever widget has the focus now, so one wrong stop shifts the rest of
      // the list and shows in the comparison.
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      visited << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(visited, monitoring + tab_bar + settings + live + QStringList{"SlotList"});
    // Shift+Tab walks the same chain backwards.
    for (int step = 1; step <= steps; ++step) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
      // With 39 names noted, the first step back must reach entry 37, EventLogView, and the 38th
      // entry 0, SlotList.
      QCOMPARE(QApplication::focusWidget()->objectName(), visited[visited.size() - 1 - step]);
    }
  }

  // The tab bar takes the arrow keys: Right shows the next tab.
  tabs->setCurrentIndex(0);
  tabs->tabBar()->setFocus(Qt::TabFocusReason);
  QTRY_VERIFY(tabs->tabBar()->hasFocus());
  QTest::keyClick(tabs->tabBar(), Qt::Key_Right);
  QCOMPARE(tabs->currentIndex(), 1);
}

void PageLayoutTest::focus_is_visible_on_the_main_commands() {
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  QVERIFY(harness::choose(shown.list("SlotList"), kSlot));
  for (const char *name : {"ReadButton", "ApplyButton1", "MessagesButton"}) {
    QPushButton *button = shown.button(QString::fromLatin1(name));
    // The focus is moved away first. Otherwise the picture taken before could already show it, and
    // the two would be equal.
    shown.list("SlotList")->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(!button->hasFocus());
    const QImage before = button->grab().toImage();
    // Given as if by the Tab key, because some styles draw a focus frame only when the focus came
    // from the keyboard.
    button->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(button->hasFocus());
    QVERIFY2(button->grab().toImage() != before, name);
  }
}

void PageLayoutTest::main_commands_have_alt_shortcuts_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<int>("key");
  // The key is not always the caption's first letter: Read answers to Alt+D. The keys are kept as
  // int and turned back into Qt::Key in the test.
  QTest::newRow("Read") << "ReadButton" << int(Qt::Key_D);
  QTest::newRow("Reset all & read") << "ResetReadButton" << int(Qt::Key_E);
  QTest::newRow("Clear latched index") << "ClearIndexButton" << int(Qt::Key_I);
  QTest::newRow("Clear next position") << "ClearNextButton" << int(Qt::Key_N);
  QTest::newRow("Apply 0") << "ApplyButton0" << int(Qt::Key_0);
  QTest::newRow("Apply 2") << "ApplyButton2" << int(Qt::Key_2);
  QTest::newRow("Messages") << "MessagesButton" << int(Qt::Key_M);
}

void PageLayoutTest::main_commands_have_alt_shortcuts() {
  QFETCH(QString, name);
  QFETCH(int, key);
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  // A disabled button does not answer its shortcut, so a slot is chosen to enable the commands.
  QVERIFY(harness::choose(shown.list("SlotList"), kSlot));
  QPushButton *button = shown.button(name);
  // Checked by itself first, so that a wrong key is told apart from a right one that fails to
  // click.
  QCOMPARE(button->shortcut(), QKeySequence(Qt::ALT | static_cast<Qt::Key>(key)));
  // Connected before the key is sent, so that a click that comes at once is counted.
  QSignalSpy clicked(button, &QPushButton::clicked);
  // Sent to the page and not to the button, so the click can come only through the shortcut.
  QTest::keyClick(&shown.page, static_cast<Qt::Key>(key), Qt::AltModifier);
  // A Qt button answers its shortcut with an animated click and emits clicked() a moment later,
  // hence the wait.
  QTRY_COMPARE(clicked.count(), 1);
}

// Supplies main() with a QApplication, which widgets need. The moc output is included after it
// because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(PageLayoutTest)
#include "tst_page_layout.moc"
