#pragma once
// The settings window ("Kelvane Settings"), 460 wide, as tall as its
// content: five groups in order —
//   Appearance    the picker and "Auto follows your desktop's setting."
//   Syncing       "Sync automatically" (every hour, nightly, only when I
//                 ask), "Copy at once" (2, 4, 6, 8, 12) with its help text,
//                 "Open Kelvane at login", and while the login item needs
//                 approval a row that says so with "Open Login Items…"
//   Synology      "Account" ("Signed in" and "Sign out", or "Sign in") and
//                 "Synology login" (the saved user name or "Not saved yet",
//                 and "Change Synology login…", which opens the login sheet
//                 over this window starting with the saved or suggested
//                 name)
//   Your archive  "Check every copy" with "Verify archive" (enabled while
//                 nothing runs, its help saying why not), the last
//                 verification's result, the notice, "Copy diagnostics"
//   Updates       "Check for updates…" (while a check may start) and the
//                 version
// A view of the model: it reads the model's fields whenever one changes and
// calls the model (or the shared commands) for every choice. Showing and
// hiding the window tells the model the settings are open or closed.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/model/AppModel.h"
#include "platform/linux/ui/NASLoginSheet.h"

class QCheckBox;
class QComboBox;
class QLabel;

namespace kv {

class AppearancePicker;
class PrimaryButton;
class ShellCommands;
class UpdateCheckWatch;

class SettingsWindow final : public QWidget {
  Q_OBJECT
 public:
  SettingsWindow(std::shared_ptr<AppModel> model, ShellCommands& commands, UpdateCheckWatch& updates,
                 QWidget* parent = nullptr);
  ~SettingsWindow() override;

  void present();

  AppearancePicker* appearancePicker() const { return picker_; }
  QComboBox* cadenceChoice() const { return cadence_; }
  QComboBox* copyWorkersChoice() const { return workers_; }
  QCheckBox* openAtLoginSwitch() const { return openAtLogin_; }
  QWidget* approvalRow() const { return approval_; }
  QLabel* accountStatus() const { return accountStatus_; }
  PrimaryButton* signInButton() const { return signIn_; }
  PrimaryButton* signOutButton() const { return signOut_; }
  QLabel* loginName() const { return loginName_; }
  PrimaryButton* changeLoginButton() const { return changeLogin_; }
  PrimaryButton* verifyButton() const { return verify_; }
  QLabel* verifyResult() const { return verifyResult_; }
  QLabel* notice() const { return notice_; }
  PrimaryButton* copyDiagnosticsButton() const { return copyDiagnostics_; }
  PrimaryButton* updatesButton() const { return updates_; }
  QLabel* version() const { return version_; }
  NASLoginSheet* loginSheet() const { return sheet_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refresh();
  void openLoginSheet();
  void run(std::function<Async<void>(std::shared_ptr<AppModel>)> action);

  std::shared_ptr<AppModel> model_;
  ShellCommands& commands_;
  UpdateCheckWatch& updateWatch_;
  AppModel::Subscription subscription_;
  bool placed_ = false;

  AppearancePicker* picker_;
  QComboBox* cadence_;
  QComboBox* workers_;
  QCheckBox* openAtLogin_;
  QWidget* approval_;
  QLabel* accountStatus_;
  PrimaryButton* signIn_;
  PrimaryButton* signOut_;
  QLabel* loginName_;
  PrimaryButton* changeLogin_;
  PrimaryButton* verify_;
  QLabel* verifyResult_;
  QLabel* notice_;
  PrimaryButton* copyDiagnostics_;
  PrimaryButton* updates_;
  QLabel* version_;
  QPointer<NASLoginSheet> sheet_;
};

}  // namespace kv
