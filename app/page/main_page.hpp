// The operator's one page: the markup's controls, their layout, menus and
// event wiring. Each wired event runs one command of PageCommands, which
// holds the page's state and the per-channel control tables.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "page/channel_tables.hpp"
#include "page/module_features.hpp"
#include "page/page_commands.hpp"
#include "page/status_line.hpp"

class QAction;
class QCheckBox;
class QComboBox;
class QDialog;
class QLineEdit;
class QMenu;
class QMenuBar;

namespace Ui {
class MainPage;
}

namespace quillon {

namespace platform {
class PageRegistry;
}
namespace live {
class LivePanel;
}

class MainPage : public QWidget {
  Q_OBJECT
  Q_CLASSINFO("RuntimeClassName", "Quillon.MainPage")

 public:
  static constexpr const char *kRuntimeClassName = "Quillon.MainPage";

  // Loads the markup and wires each control's event to its command. The
  // page start runs later, when the page root is first shown.
  MainPage();
  ~MainPage() override;

  QString runtime_class_name() const { return QString::fromLatin1(kRuntimeClassName); }

  // The slot every command addresses; -1 until the first slot is chosen.
  std::int32_t selected_slot() const { return commands_->selected_slot(); }
  // The bound module's generation; nothing while no module is bound.
  std::optional<Generation> generation() const { return commands_->features().generation(); }
  const ModuleFeatures &features() const { return commands_->features(); }
  // True once the page start has run.
  bool started() const { return commands_->started(); }

  // The status line: the latest message and the ones before it.
  const StatusLine *status() const;
  // The menu where further views of the program add their entries.
  QMenu *view_menu() const { return view_menu_; }
  QMenuBar *menu_bar() const { return menu_bar_; }

  // Asks the operator for a configuration file: to save to when `save`,
  // to load from otherwise, with `title` as the question; an empty path
  // cancels. A file dialog unless replaced.
  using PathChooser = PageCommands::PathChooser;
  void set_path_chooser(PathChooser chooser) { choose_path_ = std::move(chooser); }
  // Asks the operator to confirm a step (Load configuration's apply): true
  // to go on. A question box unless replaced.
  using Confirmer = PageCommands::Confirmer;
  void set_confirmer(Confirmer confirmer) { confirm_ = std::move(confirmer); }
  // What to do with edits not yet sent when the operator chooses a slot or
  // ends the program:
  // send them to the module they were made for, drop them, or stay. A
  // question box unless replaced.
  enum class EditChoice { Apply, Discard, Stay };
  using EditAsker = std::function<EditChoice(const QString &question)>;
  void set_edit_asker(EditAsker asker) { ask_edits_ = std::move(asker); }
  // The folder the file dialogs open in: the one last used.
  const QString &file_folder() const { return file_folder_; }
  void set_file_folder(const QString &folder) { file_folder_ = folder; }

  // The font every number on the page is shown in: DejaVu Sans Mono, loaded
  // from its file, so that it is fixed-width whatever other fonts the
  // machine has; the platform's fixed font only where that file is missing.
  static QFont NumberFont();
  // The page's text font, loaded the same way (DejaVu Sans).
  static QFont TextFont();

  // Chooses a slot as the operator does: edits not yet sent are settled
  // first, then the slot's Init runs (also for the slot already chosen).
  void ChooseSlot(int index);

 private:
  // Event handlers: one per wired event, each running its one command.
  void OnPageRootLoading();
  // A slot chosen from the list (a click on an entry, or Enter); choosing
  // the slot already chosen runs the slot choice again (Init and the
  // read-back of the settings).
  void OnSlotListActivated(int index);
  void OnExSignalListSelectionChanged();
  void OnReadButtonClick();
  void OnResetReadButtonClick();
  void OnClearIndexButtonClick();
  void OnClearNextButtonClick();
  void OnExitButtonClick();
  void OnTrigOutButton0Click();
  void OnTrigOutButton1Click();
  void OnTrigOutButton2Click();
  void OnApplyButton0Click();
  void OnApplyButton1Click();
  void OnApplyButton2Click();

  // Runs a command inside the guard that keeps exceptions in the handler.
  void RunCommand(const QString &name, const std::function<void()> &command);

  // The chooser set by set_path_chooser, or a file dialog.
  QString ChoosePath(bool save, const QString &title);
  // Before a slot choice or the end of the program (`before` says which):
  // edits not yet sent are sent or dropped as the operator says; false when
  // the operator stays, or when Apply refused an edit (the status says why).
  bool SettleEdits(const QString &before);
  // The confirmer set by set_confirmer, or a question box.
  bool Confirm(const QString &title, const QString &body);
  // The settings' labels, list entries and tooltips, and the words of the
  // buttons that send them, from module_access's field table.
  void DescribeSettings();
  // A Marden's inversion bits B and Z beside each channel's inversion box.
  void AddInversionBits();
  void WatchEdits();
  void BuildMenus();
  void ArrangeRegions();
  void ShowHistory();
  void ShowAbout();

  std::unique_ptr<Ui::MainPage> ui_;
  live::LivePanel *live_ = nullptr;
  QMenuBar *menu_bar_ = nullptr;
  QMenu *view_menu_ = nullptr;
  QAction *save_action_ = nullptr;
  QAction *load_action_ = nullptr;
  QDialog *history_ = nullptr;
  QDialog *about_ = nullptr;
  PathChooser choose_path_;
  Confirmer confirm_;
  EditAsker ask_edits_;
  QString file_folder_;
  PerChannel<QLineEdit> frequency_boxes_{};
  PerChannel<QLineEdit> line_boxes_{};
  PerChannel<QCheckBox> index_latch_checks_{};
  PerChannel<QCheckBox> xor_b_checks_{};
  PerChannel<QCheckBox> xor_z_checks_{};
  PageCommands *commands_ = nullptr;
};

// Makes "Quillon.MainPage" known to navigation.
void RegisterPageTypes(platform::PageRegistry &registry);

}  // namespace quillon
