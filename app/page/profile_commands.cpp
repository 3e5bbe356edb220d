// The slot's configuration as a profile file (File > Save configuration...,
// Load configuration...), and what the page does when its module goes away.
#include <QFile>
#include <QSaveFile>
#include <exception>
#include <string>

#include "live/live_panel.hpp"
#include "page/main_page.hpp"
#include "quillon/presence.hpp"
#include "quillon/profile.hpp"
#include "ui_MainPage.h"

namespace quillon {

namespace {

// The slot as the page's Init found it.
SlotInfo Opened(int slot, const ModuleFeatures &features) {
  // Any generation other than Marden, None included, comes out as Vorell here, so callers must
  // pass ModuleReady first.
  return {
      slot,
      features.generation() == ModuleGeneration::Marden ? Generation::Marden : Generation::Vorell,
      features.firmware()};
}

QString Text(const std::string &text) {
  return QString::fromStdString(text);
}

}  // namespace

// Reads the slot's settings through read_profile, turns them into text and writes that to the
// chosen file. Once ModuleReady has passed, each way out posts one message; cancelling the file
// choice counts as an outcome and is reported without the error colour.
void MainPage::SaveConfigurationCommand() {
  if (!ModuleReady()) return;
  const int slot = SelectedSlot;
  const QString path = ChoosePath(true, tr("Save the configuration of slot %1 (%2)")
                                            .arg(slot)
                                            .arg(GenerationName(features_.generation())));
  if (path.isEmpty()) {
    Report(tr("Save configuration: no file chosen; nothing was saved"));
    return;
  }
  std::string text;
  try {
    // The text is complete in memory before the target file is opened, so a failed driver read
    // leaves an existing file as it was.
    text = to_text(read_profile(Opened(slot, features_)));
  } catch (const Refusal &refusal) {
    ReportError(tr("Save configuration: %1; nothing was saved").arg(Text(describe(refusal))));
    return;
  } catch (const std::exception &error) {
    ReportError(tr("Save configuration: %1; nothing was saved").arg(Text(error.what())));
    return;
  }
  // QSaveFile writes to a temporary file and replaces the target at commit(), so a failed open, a
  // short write or a failed commit keeps the old file. The write is compared with the full size
  // because it returns -1 or a smaller count on trouble.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(text.data(), static_cast<qint64>(text.size())) !=
          static_cast<qint64>(text.size()) ||
      !file.commit()) {
    ReportError(tr("Save configuration: cannot write %1: %2").arg(path, file.errorString()));
    return;
  }
  Report(tr("Configuration of slot %1 saved to %2").arg(slot).arg(path));
}

// Checks come in order of cost to the module: choose, read, parse, compare with the slot, and then
// send. Up to apply_profile a failure returns with nothing sent; from there on the method runs to
// its end, whatever fails.
void MainPage::LoadConfigurationCommand() {
  if (!ModuleReady()) return;
  const int slot = SelectedSlot;
  const SlotInfo info = Opened(slot, features_);
  // Said where the operator decides, before anything is sent.
  const QString path = ChoosePath(false, tr("Load a configuration into slot %1 \u2014 %2")
                                             .arg(slot)
                                             .arg(Text(apply_warning(info.generation))));
  if (path.isEmpty()) {
    Report(tr("Load configuration: no file chosen; nothing was sent"));
    return;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    ReportError(tr("Load configuration: cannot read %1: %2; nothing was sent")
                    .arg(path, file.errorString()));
    return;
  }
  // Kept in a named variable because the string_view given to parse_profile points into it.
  const QByteArray bytes = file.readAll();
  // The whole file is checked before the first driver call.
  const Checked<Profile> profile =
      parse_profile(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (!profile) {
    ReportError(
        tr("Load configuration: %1: %2; nothing was sent").arg(path, Text(profile.error())));
    return;
  }
  // A profile that parses can still be meant for another kind of module; mismatch gives the
  // reason, or nothing when it fits.
  if (const auto why = mismatch(*profile, info)) {
    ReportError(tr("Load configuration: %1: %2; nothing was sent").arg(path, Text(*why)));
    return;
  }

  // No return in the handlers: some settings may already be on the module, so the read-back below
  // must run and show what it holds now.
  QStringList failures;
  try {
    apply_profile(*profile, info);
  } catch (const Refusal &refusal) {
    failures << Text(describe(refusal)) + tr(" (the settings before it were sent)");
  } catch (const std::exception &error) {
    failures << Text(error.what());
  }
  // Done even after a failed apply, since latches may have changed by then, and before the
  // read-back.
  RebaseLive();
  for (int c = 0; c < kChannelCount; ++c) {
    failures << ReadBackChannel(c) << ReadBackTrigger(c);
  }
  failures << ReadBackSlot();
  // The success text appears when neither the apply nor a read-back added a failure; otherwise the
  // failed calls are listed.
  ReportOutcome(tr("Configuration from %1 applied to slot %2 and read back; counts reset to "
                   "their presets, latches cleared")
                    .arg(path)
                    .arg(slot),
                tr("Load configuration from %1").arg(path), failures);
}

// Unbinds the module and empties the page. The features are set to None before ShowModuleState,
// which enables controls by them, and the error is reported last so that it stays as the newest
// message.
void MainPage::ModuleLost(const QString &reason) {
  const int slot = SelectedSlot;
  presence_.reset();
  features_ = ModuleFeatures(ModuleGeneration::None, 0, slot);
  live_->stop(QString());
  live_->show_message(tr("Live stopped: the module in slot %1 is gone").arg(slot), true);
  ClearReadings();
  ClearSettings();
  ShowModuleState();
  ReportError(tr("Module lost in slot %1 \u2014 %2. Live stopped; choose slot %1 again once the "
                 "module is back")
                  .arg(slot)
                  .arg(reason));
}

}  // namespace quillon
