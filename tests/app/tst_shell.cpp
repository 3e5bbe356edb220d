// Launch of the application: frame, navigation to the page, pre-launch,
// relaunch, and a page that cannot be loaded.
#include <QLineEdit>
#include <QMetaClassInfo>
#include <QTest>
#include <memory>

#include "page/main_page.hpp"
#include "platform/app.hpp"
#include "platform/frame.hpp"
#include "platform/page_registry.hpp"
#include "platform/platform_error.hpp"
#include "platform/window.hpp"

using quillon::MainPage;
using quillon::platform::App;
using quillon::platform::Frame;
using quillon::platform::LaunchActivatedEventArgs;
using quillon::platform::NavigationFailedEventArgs;
using quillon::platform::PageRegistry;
using quillon::platform::PlatformError;
using quillon::platform::Window;

namespace {

const QString kMainPage = QStringLiteral("Quillon.MainPage");

// Reads a Q_CLASSINFO entry, looking through the base classes too. An unknown name has index -1
// and gives a null string, which fails the comparisons instead of crashing.
QString class_info(const QObject &object, const char *name) {
  const QMetaObject *meta = object.metaObject();
  const int index = meta->indexOfClassInfo(name);
  return index < 0 ? QString() : QString::fromLatin1(meta->classInfo(index).value());
}

// The program's page types, with a count of the pages created.
struct CountingRegistry {
  // Wraps the real page factory in one that counts. The lambda copies "program", a local that ends
  // with this constructor, but points back to this object for the count, so a CountingRegistry has
  // to stay where it was built and outlive the App that uses its registry.
  CountingRegistry() {
    PageRegistry program;
    quillon::RegisterPageTypes(program);
    registry.add(kMainPage, [this, program]() -> QWidget * {
      ++created;
      return program.create(kMainPage);
    });
  }
  PageRegistry registry;
  int created = 0;
};

// Gives null both for an empty window and for content that is no Frame.
Frame *frame_of(Window &window) {
  return qobject_cast<Frame *>(window.content());
}

// Null when there is no frame or the frame shows no MainPage, so one check in a test covers both.
MainPage *page_of(Window &window) {
  Frame *frame = frame_of(window);
  return frame == nullptr ? nullptr : qobject_cast<MainPage *>(frame->content());
}

}  // namespace

// Each test builds its own window, registry and App, in that order, because App takes the other
// two. OnLaunched() gets a prelaunch flag and the argument text; the tests then read the outcome
// from the window, its frame and the count of pages created.
class ShellTest : public QObject {
  Q_OBJECT

 private slots:
  void app_and_page_report_their_runtime_class_names();
  void first_launch_shows_the_page_in_an_active_window();
  void relaunch_only_activates_the_window();
  void prelaunch_leaves_the_window_empty_until_a_normal_launch();
  void prelaunch_after_the_page_is_shown_changes_nothing();
  void launch_arguments_reach_the_navigation_unchanged_data();
  void launch_arguments_reach_the_navigation_unchanged();
  void page_that_cannot_be_loaded_ends_in_an_error_data();
  void page_that_cannot_be_loaded_ends_in_an_error();
  void frame_reports_the_type_that_failed_and_keeps_its_content();
};

// The name is given twice, by a method and in the meta-object, and the two have to agree.
void ShellTest::app_and_page_report_their_runtime_class_names() {
  Window window;
  PageRegistry registry;
  App app(window, registry);
  QCOMPARE(app.runtime_class_name(), QStringLiteral("Quillon.App"));
  QCOMPARE(class_info(app, "RuntimeClassName"), QStringLiteral("Quillon.App"));
  MainPage page;
  QCOMPARE(page.runtime_class_name(), kMainPage);
  QCOMPARE(class_info(page, "RuntimeClassName"), kMainPage);
}

void ShellTest::first_launch_shows_the_page_in_an_active_window() {
  Window window;
  CountingRegistry types;
  App app(window, types.registry);
  QVERIFY(window.content() == nullptr);

  app.OnLaunched({false, QString()});

  Frame *frame = frame_of(window);
  QVERIFY(frame != nullptr);
  // One handler, so a failed navigation is reported once.
  QCOMPARE(frame->navigation_failed_handler_count(), std::size_t{1});
  MainPage *page = page_of(window);
  QVERIFY(page != nullptr);
  QCOMPARE(types.created, 1);
  QCOMPARE(window.activation_count(), 1);
  QVERIFY(QTest::qWaitForWindowActive(&window));
  // The page start ran when the page was first shown.
  QTRY_VERIFY(page->started());
  QCOMPARE(page->findChild<QLineEdit *>(QStringLiteral("LibVersionBox"))->text(),
           QStringLiteral("3100"));
  // No slot is chosen yet, which the page reports as -1.
  QCOMPARE(page->selected_slot(), -1);
  QCOMPARE(window.windowTitle(), QStringLiteral("Quillon"));
}

// The pointers show that frame and page are the same objects, and the count that no page was made
// and thrown away in between.
void ShellTest::relaunch_only_activates_the_window() {
  Window window;
  CountingRegistry types;
  App app(window, types.registry);
  app.OnLaunched({false, QStringLiteral("first")});
  Frame *frame = frame_of(window);
  MainPage *page = page_of(window);
  QVERIFY(page != nullptr);

  app.OnLaunched({false, QStringLiteral("second")});
  app.OnLaunched({false, QString()});

  QCOMPARE(frame_of(window), frame);
  QCOMPARE(page_of(window), page);
  QCOMPARE(types.created, 1);
  QCOMPARE(frame->navigation_failed_handler_count(), std::size_t{1});
  // Still the first launch's text: a relaunch does not navigate, so its arguments go nowhere.
  QCOMPARE(frame->parameter(), QStringLiteral("first"));
  // One activation for each of the three launches.
  QCOMPARE(window.activation_count(), 3);
  QVERIFY(QTest::qWaitForWindowActive(&window));
}

// A prelaunch may build nothing, since the user has not asked for the window. The normal launch
// after it then has to do all the work of a first launch, including the failure handler.
void ShellTest::prelaunch_leaves_the_window_empty_until_a_normal_launch() {
  Window window;
  CountingRegistry types;
  App app(window, types.registry);

  app.OnLaunched({true, QString()});

  QVERIFY(window.content() == nullptr);
  QVERIFY(!window.isVisible());
  QCOMPARE(window.activation_count(), 0);
  QCOMPARE(types.created, 0);

  app.OnLaunched({false, QString()});

  QVERIFY(page_of(window) != nullptr);
  QCOMPARE(types.created, 1);
  QCOMPARE(frame_of(window)->navigation_failed_handler_count(), std::size_t{1});
  QVERIFY(QTest::qWaitForWindowActive(&window));
}

void ShellTest::prelaunch_after_the_page_is_shown_changes_nothing() {
  Window window;
  CountingRegistry types;
  App app(window, types.registry);
  app.OnLaunched({false, QString()});
  MainPage *page = page_of(window);

  // The argument text differs from the first launch's on purpose: had this call navigated, the
  // frame's parameter would now read "background".
  app.OnLaunched({true, QStringLiteral("background")});

  QCOMPARE(page_of(window), page);
  QCOMPARE(types.created, 1);
  // Still 1, so a prelaunch does not bring the window to the front.
  QCOMPARE(window.activation_count(), 1);
  QCOMPARE(frame_of(window)->parameter(), QString());
}

// The blank would be lost by trimming, and the quotes and spaces would be changed by any splitting
// into words.
void ShellTest::launch_arguments_reach_the_navigation_unchanged_data() {
  QTest::addColumn<QString>("arguments");
  QTest::newRow("empty") << QString();
  QTest::newRow("blank") << QStringLiteral(" ");
  QTest::newRow("words") << QStringLiteral("--slot 3 \"quoted text\"");
}

void ShellTest::launch_arguments_reach_the_navigation_unchanged() {
  QFETCH(QString, arguments);
  Window window;
  CountingRegistry types;
  App app(window, types.registry);
  app.OnLaunched({false, arguments});
  QVERIFY(frame_of(window) != nullptr);
  // QString compares null and empty as equal, so the "empty" row does not tell the two apart.
  QCOMPARE(frame_of(window)->parameter(), arguments);
  // The page does not read it: it starts the same whatever it holds.
  MainPage *page = page_of(window);
  QVERIFY(page != nullptr);
  QTRY_VERIFY(page->started());
  QCOMPARE(page->selected_slot(), -1);
}

// The number selects how the test fills its registry; 0 leaves it empty.
void ShellTest::page_that_cannot_be_loaded_ends_in_an_error_data() {
  QTest::addColumn<int>("failure");
  QTest::newRow("type unknown to the registry") << 0;
  QTest::newRow("constructor throws") << 1;
  QTest::newRow("factory gives no page") << 2;
}

void ShellTest::page_that_cannot_be_loaded_ends_in_an_error() {
  QFETCH(int, failure);
  PageRegistry registry;
  int attempts = 0;
  if (failure == 1) {
    // The return type has to be written out: a body that only throws would be deduced as void and
    // would not fit a page factory.
    registry.add(kMainPage, [&]() -> QWidget * {
      ++attempts;
      throw std::runtime_error("markup did not load");
    });
  } else if (failure == 2) {
    // Here too the type is spelled out, since a bare nullptr would make the lambda return
    // std::nullptr_t.
    registry.add(kMainPage, [&]() -> QWidget * {
      ++attempts;
      return nullptr;
    });
  }
  Window window;
  App app(window, registry);

  // Tells a launch that threw from one that returned quietly, which would skip the catch block and
  // its checks.
  bool raised = false;
  try {
    // Whatever went wrong inside, including the std::runtime_error of case 1, has to come out as a
    // PlatformError with the same message; no other type is caught here.
    app.OnLaunched({false, QString()});
  } catch (const PlatformError &error) {
    raised = true;
    QCOMPARE(error.message(), QStringLiteral("Failed to load Page Quillon.MainPage"));
    QCOMPARE(QString::fromStdString(error.what()), error.message());
    QCOMPARE(error.code(), quillon::platform::kGeneralFailure);
  }
  QVERIFY(raised);
  // An unknown type has no factory to call; in the other two cases the factory is tried once and
  // not again.
  QCOMPARE(attempts, failure == 0 ? 0 : 1);
  // A failed launch must not leave a frame without a page in the window, nor bring the window up.
  QVERIFY(window.content() == nullptr);
  QCOMPARE(window.activation_count(), 0);
}

// Uses a Frame without an App. This handler only notes the type, so the failure shows as a false
// result from navigate() instead of an exception.
void ShellTest::frame_reports_the_type_that_failed_and_keeps_its_content() {
  PageRegistry registry;
  quillon::RegisterPageTypes(registry);
  Frame frame(registry);
  QStringList failed;
  frame.subscribe_navigation_failed(
      [&](const NavigationFailedEventArgs &args) { failed << args.source_page_type; });

  QVERIFY(frame.navigate(kMainPage, QStringLiteral("p")));
  QWidget *page = frame.content();
  QVERIFY(qobject_cast<MainPage *>(page) != nullptr);

  QVERIFY(!frame.navigate(QStringLiteral("Quillon.OtherPage"), QStringLiteral("q")));
  QCOMPARE(failed, QStringList{QStringLiteral("Quillon.OtherPage")});
  // Content and parameter stay a pair: the failed call replaces neither the page nor its "p" with
  // "q".
  QCOMPARE(frame.content(), page);
  QCOMPARE(frame.parameter(), QStringLiteral("p"));
}

QTEST_MAIN(ShellTest)
#include "tst_shell.moc"
