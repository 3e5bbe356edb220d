// Test support for the operator page: a shown page, an operator's way of
// choosing a list entry, and a scripted module in a slot whose register
// trace is compared with an expected one.
#pragma once

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QString>
#include <QStringList>
#include <QTabWidget>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "page/main_page.hpp"
#include "zuksdk/backplane.hpp"
#include "zuksdk/scripted_register_file.hpp"

namespace harness {

// A control of the page by its name; nullptr when it is missing or of
// another kind.
template <class Control>
Control *control(QWidget *page, const QString &name) {
  return page->findChild<Control *>(name);
}

// Shows the tab of the page that holds the control, as an operator does
// before using it.
inline void reveal(QWidget *control) {
  for (QWidget *child = control; child != nullptr; child = child->parentWidget()) {
    auto *stack = qobject_cast<QStackedWidget *>(child->parentWidget());
    if (stack == nullptr) continue;
    if (auto *tabs = qobject_cast<QTabWidget *>(stack->parentWidget())) {
      tabs->setCurrentWidget(child);
      (void)QTest::qWaitFor([&] { return control->isVisible(); });
      return;
    }
  }
}

// Opens the list with a click and picks its entry `index` from the open
// list, as an operator does. The open list ignores a click that comes within
// a double-click interval of opening it, so the entry is picked with the
// arrow keys and Return instead of a second click. True when the list then
// shows that entry.
inline bool choose(QComboBox *list, int index) {
  reveal(list);
  QTest::mouseClick(list, Qt::LeftButton);
  QAbstractItemView *view = list->view();
  if (!QTest::qWaitFor([&] { return view->isVisible(); })) return false;
  QTest::keyClick(view, Qt::Key_Home);
  for (int k = 0; k < index; ++k) QTest::keyClick(view, Qt::Key_Down);
  QTest::keyClick(view, Qt::Key_Return);
  return QTest::qWaitFor([&] { return !view->isVisible(); }) && list->currentIndex() == index;
}

// Replaces a box's text by typing, as an operator does.
inline void retype(QLineEdit *box, const QString &text) {
  reveal(box);
  box->setFocus(Qt::MouseFocusReason);
  box->selectAll();
  QTest::keyClick(box, Qt::Key_Delete);
  QTest::keyClicks(box, text);
}

// A page shown in a window of its own and active, with the page start run.
class ShownPage {
 public:
  ShownPage() {
    // Edits not yet sent are dropped at a slot choice unless a test asks
    // otherwise.
    page.set_edit_asker([](const QString &) { return quillon::MainPage::EditChoice::Discard; });
    page.show();
    page.activateWindow();
  }
  // True once the page can be used: shown, active and started.
  bool ready() {
    return QTest::qWaitForWindowActive(&page) && QTest::qWaitFor([&] { return page.started(); });
  }

  template <class Control>
  Control *get(const QString &name) {
    return control<Control>(&page, name);
  }
  QPushButton *button(const QString &name) { return get<QPushButton>(name); }
  QLineEdit *box(const QString &name) { return get<QLineEdit>(name); }
  QComboBox *list(const QString &name) { return get<QComboBox>(name); }
  QString text(const QString &name) { return box(name)->text(); }
  // Clicks the button when it is there; false otherwise.
  bool click(const QString &name) {
    QPushButton *target = button(name);
    if (target == nullptr) return false;
    reveal(target);
    QTest::mouseClick(target, Qt::LeftButton);
    return true;
  }

  quillon::MainPage page;
};

// ---- Register traces ----

using Op = zuksdk::ScriptedRegisterFile::Op;
inline constexpr Op R = Op::Read;
inline constexpr Op W = Op::Write;

struct Step {
  Op op;
  std::uint8_t reg;
  std::uint8_t value;
};

// In an expected trace: any number of reads (none included) at this point,
// for the settings a command reads back, whose exact accesses other tests
// check.
inline constexpr Step kAnyReads{Op::Read, 0xFF, 0xFF};

inline bool is_any_reads(const Step &step) {
  return step.op == kAnyReads.op && step.reg == kAnyReads.reg && step.value == kAnyReads.value;
}

inline QString describe(Op op, int reg, int value) {
  return QStringLiteral("%1 %2 = 0x%3")
      .arg(op == R ? QLatin1Char('R') : QLatin1Char('W'))
      .arg(reg)
      .arg(value, 2, 16, QLatin1Char('0'));
}

// True when actual[i...] matches expected[j...], kAnyReads standing for
// any run of reads.
inline bool trace_matches(const std::vector<zuksdk::ScriptedRegisterFile::Access> &actual,
                          std::size_t i, const std::vector<Step> &expected, std::size_t j) {
  for (; j < expected.size(); ++i, ++j) {
    if (is_any_reads(expected[j])) {
      for (std::size_t k = i;; ++k) {
        if (trace_matches(actual, k, expected, j + 1)) return true;
        if (k == actual.size() || actual[k].op != R) return false;
      }
    }
    if (i == actual.size() || actual[i].op != expected[j].op || actual[i].reg != expected[j].reg ||
        actual[i].value != expected[j].value) {
      return false;
    }
  }
  return i == actual.size();
}

// Empty when the traces agree; otherwise both, side by side.
inline QString trace_difference(const std::vector<zuksdk::ScriptedRegisterFile::Access> &actual,
                                const std::vector<Step> &expected) {
  if (std::any_of(expected.begin(), expected.end(), is_any_reads)) {
    if (trace_matches(actual, 0, expected, 0)) return {};
    QStringList lines{QStringLiteral("register trace differs (\"R ...\": any reads):"),
                      QStringLiteral("  expected:")};
    for (const Step &step : expected) {
      lines << QStringLiteral("    ") + (is_any_reads(step)
                                             ? QStringLiteral("R ...")
                                             : describe(step.op, step.reg, step.value));
    }
    lines << QStringLiteral("  actual:");
    for (const auto &access : actual) {
      lines << QStringLiteral("    ") + describe(access.op, access.reg, access.value);
    }
    return lines.join(QLatin1Char('\n'));
  }
  bool same = actual.size() == expected.size();
  for (std::size_t i = 0; same && i < actual.size(); ++i) {
    same = actual[i].op == expected[i].op && actual[i].reg == expected[i].reg &&
           actual[i].value == expected[i].value;
  }
  if (same) return {};
  QStringList lines{QStringLiteral("register trace differs:"),
                    QStringLiteral("  #   expected        actual")};
  for (std::size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
    const QString want = i < expected.size()
                             ? describe(expected[i].op, expected[i].reg, expected[i].value)
                             : QStringLiteral("-");
    const QString got = i < actual.size() ? describe(actual[i].op, actual[i].reg, actual[i].value)
                                          : QStringLiteral("-");
    lines << QStringLiteral("  %1 %2 %3 %4")
                 .arg(i, 2)
                 .arg(want == got ? QLatin1Char(' ') : QLatin1Char('*'))
                 .arg(want, -15)
                 .arg(got);
  }
  return lines.join(QLatin1Char('\n'));
}

// Empty when `actual` starts with `expected` and only reads after it (a
// command's writes followed by the read-back of what it set); otherwise the
// difference.
inline QString trace_prefix_difference(
    const std::vector<zuksdk::ScriptedRegisterFile::Access> &actual,
    const std::vector<Step> &expected) {
  if (actual.size() < expected.size()) return trace_difference(actual, expected);
  const std::vector<zuksdk::ScriptedRegisterFile::Access> head(
      actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(expected.size()));
  const QString difference = trace_difference(head, expected);
  if (!difference.isEmpty()) return difference;
  for (std::size_t i = expected.size(); i < actual.size(); ++i) {
    if (actual[i].op != R) {
      return QStringLiteral("access %1 after the expected ones writes: %2")
          .arg(i)
          .arg(describe(actual[i].op, actual[i].reg, actual[i].value));
    }
  }
  return {};
}

// Identification registers of the two generations, as the module shows
// them: register 0 names the family, register 45 the generation, and a
// Vorell keeps its firmware level in register 16 (a Marden in 82).
inline constexpr std::uint8_t kIdRegister = 0;
inline constexpr std::uint8_t kIdValue = 0x32;
inline constexpr std::uint8_t kGenerationRegister = 45;
inline constexpr std::uint8_t kVorellFirmwareRegister = 16;
inline constexpr std::uint8_t kMardenFirmwareRegister = 82;

inline constexpr std::uint8_t kMardenSetupRegister = 19;  // Init writes 7

// The check that the module Init found still answers, run before every
// command: the firmware level, and on a Marden channel 0's filter register,
// then the detection that writes nothing (identification, generation and
// the setup register Init set, which power-up clears).
inline std::vector<Step> marden_presence(std::uint8_t firmware = 0x1F, std::uint8_t filter0 = 0) {
  return {{R, kMardenFirmwareRegister, firmware},
          {R, 16, filter0},
          {R, kIdRegister, kIdValue},
          {R, kGenerationRegister, 1},
          {R, kMardenSetupRegister, 7}};
}
inline std::vector<Step> vorell_presence(std::uint8_t firmware) {
  return {{R, kVorellFirmwareRegister, firmware}};
}

inline std::shared_ptr<zuksdk::ScriptedRegisterFile> make_marden(std::uint8_t firmware = 0x1F) {
  auto device = std::make_shared<zuksdk::ScriptedRegisterFile>();
  device->set(kIdRegister, kIdValue);
  device->set(kGenerationRegister, 1);
  device->set(kMardenFirmwareRegister, firmware);
  return device;
}

inline std::shared_ptr<zuksdk::ScriptedRegisterFile> make_vorell(std::uint8_t firmware) {
  auto device = std::make_shared<zuksdk::ScriptedRegisterFile>();
  device->set(kIdRegister, kIdValue);
  device->set(kGenerationRegister, 0);
  device->set(kVorellFirmwareRegister, firmware);
  return device;
}

}  // namespace harness
