/*
 * Builds the settings window as five SettingsGroups in a fixed-size column, then keeps the
 * controls in step with the model. Each user action either goes through ShellCommands or runs as a
 * task on the model's executor through run(). The resulting model change comes back through the
 * observer subscription, and refresh then rewrites the controls from the model. refresh also runs
 * when the update watcher reports a change, and once at the end of construction. The login sheet
 * is created on demand and tracked through a QPointer.
 */
#include "platform/linux/ui/SettingsWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QVBoxLayout>

#include "platform/linux/ui/AppearancePicker.h"
#include "platform/linux/ui/Ink.h"
#include "platform/linux/ui/NASLoginSheet.h"
#include "platform/linux/ui/PrimaryButton.h"
#include "platform/linux/ui/QtText.h"
#include "platform/linux/ui/SettingsGroup.h"
#include "platform/linux/ui/ShellCommands.h"
#include "platform/linux/ui/TypeScale.h"
#include "platform/linux/ui/UpdateCheckWatch.h"
#include "platform/linux/ui/WindowPresentation.h"
#include "ui/MenuItems.h"
#include "ui/WindowCopy.h"

namespace kv {

namespace {

// Each group is fixed at this width less the two 20 margins, i.e. 420.
constexpr int kWidth = 460;
// Order of the cadence items. Each item's data is the cadence as an int, which refresh looks up
// with findData.
constexpr std::array<Cadence, 3> kCadences{Cadence::hourly, Cadence::daily, Cadence::manual};

// Form buttons are compact, and secondary unless another style is passed.
PrimaryButton* smallButton(std::string_view title, PrimaryButton::Style style = PrimaryButton::Style::secondary) {
  auto* button = new PrimaryButton(qtText(title), style);
  button->setCompact(true);
  return button;
}

// Read-only value text that can be selected with the mouse.
QLabel* valueLabel() {
  auto* label = new QLabel();
  label->setFont(fontFor(TextStyle::body));
  setInk(*label, Swatch::textSecondary);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// The row a note label sits in (see SettingsGroup::addNote).
QWidget* rowOf(QLabel* note) { return note->parentWidget()->parentWidget(); }

}  // namespace

SettingsWindow::SettingsWindow(std::shared_ptr<AppModel> model, ShellCommands& commands, UpdateCheckWatch& updates,
                               QWidget* parent)
    : QWidget(parent, Qt::Window), model_(std::move(model)), commands_(commands), updateWatch_(updates) {
  setObjectName(QStringLiteral("settings"));
  setWindowTitle(qtText(WindowCopy::settingsWindowTitle));
  setAutoFillBackground(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(18);
  // SetFixedSize keeps the window at its layout's size hint, so it grows and shrinks as refresh
  // shows or hides rows.
  column->setSizeConstraint(QLayout::SetFixedSize);

  // Appearance
  auto* appearance = new SettingsGroup(qtText(WindowCopy::appearanceSection), this);
  // The picker and its caption are stacked in one widget so they fit into a single wide row.
  auto* appearanceBox = new QWidget();
  auto* appearanceColumn = new QVBoxLayout(appearanceBox);
  appearanceColumn->setContentsMargins(0, 4, 0, 4);
  appearanceColumn->setSpacing(8);
  picker_ = new AppearancePicker(
      [this](Appearance choice) {
        // The picker's selection is set back from the model by refresh.
        run([choice](std::shared_ptr<AppModel> m) { return m->setAppearance(choice); });
      },
      appearanceBox);
  appearanceColumn->addWidget(picker_);
  auto* follows = new QLabel(qtText(WindowCopy::autoFollowsDesktop), appearanceBox);
  follows->setFont(fontFor(TextStyle::callout));
  follows->setAlignment(Qt::AlignHCenter);
  setInk(*follows, Swatch::textSecondary);
  appearanceColumn->addWidget(follows);
  appearance->addWide(appearanceBox);
  column->addWidget(appearance);

  // Syncing
  auto* syncing = new SettingsGroup(qtText(WindowCopy::syncingSection), this);
  cadence_ = new QComboBox();
  for (Cadence c : kCadences) cadence_->addItem(QString::fromStdString(cadenceTitle(c)), static_cast<int>(c));
  // activated fires only on user interaction, not on setCurrentIndex in refresh, so refreshing
  // sends nothing back.
  connect(cadence_, &QComboBox::activated, this, [this](int index) {
    commands_.chooseCadence(static_cast<Cadence>(cadence_->itemData(index).toInt()));
  });
  syncing->addRow(qtText(WindowCopy::syncAutomatically), {cadence_});
  workers_ = new QComboBox();
  // Each entry shows and stores the worker count, so refresh can find the current one with
  // findData.
  for (int n : kCopyWorkerChoices) workers_->addItem(QString::number(n), n);
  connect(workers_, &QComboBox::activated, this, [this](int index) {
    const int count = workers_->itemData(index).toInt();
    run([count](std::shared_ptr<AppModel> m) { return m->setCopyWorkers(count); });
  });
  syncing->addRow(qtText(WindowCopy::copyAtOnce), {workers_});
  syncing->addNote(qtText(WindowCopy::copyAtOnceHelp));
  openAtLogin_ = new QCheckBox();
  openAtLogin_->setAccessibleName(qtText(WindowCopy::openAtLogin));
  // clicked fires for user action but not for setChecked, so refresh does not loop back into the
  // model.
  connect(openAtLogin_, &QCheckBox::clicked, this, [this](bool on) {
    run([on](std::shared_ptr<AppModel> m) { return m->setLaunchAtLogin(on); });
  });
  syncing->addRow(qtText(WindowCopy::openAtLogin), {openAtLogin_});
  auto* openLoginItems = smallButton(WindowCopy::openLoginItems);
  connect(openLoginItems, &PrimaryButton::clicked, this, [this] {
    // The hook is optional in the model's dependencies. With none set, the button does nothing.
    if (model_->dependencies().openLoginItemsSettings) model_->dependencies().openLoginItemsSettings();
  });
  // The holder is kept so refresh can hide the whole row, separator included.
  approval_ = syncing->addRow(qtText(WindowCopy::approveLoginItem), {openLoginItems});
  column->addWidget(syncing);

  // Synology
  auto* synology = new SettingsGroup(qtText(WindowCopy::synologySection), this);
  // Status, sign-out and sign-in share one row. refresh shows either the first two or sign-in
  // alone.
  accountStatus_ = valueLabel();
  accountStatus_->setText(qtText(WindowCopy::signedIn));
  signOut_ = smallButton(WindowCopy::signOut);
  signIn_ = smallButton(WindowCopy::signIn);
  connect(signOut_, &PrimaryButton::clicked, this, [this] {
    run([](std::shared_ptr<AppModel> m) { return m->signOut(); });
  });
  connect(signIn_, &PrimaryButton::clicked, this, [this] {
    run([](std::shared_ptr<AppModel> m) { return m->signIn(); });
  });
  synology->addRow(qtText(WindowCopy::account), {accountStatus_, signOut_, signIn_});
  loginName_ = valueLabel();
  changeLogin_ = smallButton(WindowCopy::changeSynologyLogin);
  connect(changeLogin_, &PrimaryButton::clicked, this, [this] { openLoginSheet(); });
  synology->addRow(qtText(WindowCopy::synologyLogin), {loginName_, changeLogin_});
  column->addWidget(synology);

  // Your archive
  auto* archive = new SettingsGroup(qtText(WindowCopy::archiveSection), this);
  verify_ = smallButton(WindowCopy::verifyArchive);
  connect(verify_, &PrimaryButton::clicked, this, [this] { commands_.startVerify(); });
  archive->addRow(qtText(WindowCopy::checkEveryCopy), {verify_});
  // Both notes start empty. refresh shows or hides each note's whole row through rowOf.
  verifyResult_ = archive->addNote(QString());
  notice_ = archive->addNote(QString());
  copyDiagnostics_ = smallButton(WindowCopy::copyDiagnostics);
  connect(copyDiagnostics_, &PrimaryButton::clicked, this, [this] { commands_.copyDiagnostics(); });
  // The left indent and the trailing stretch keep the button at its natural width on the left.
  auto* copyRow = new QWidget();
  auto* copyLayout = new QHBoxLayout(copyRow);
  copyLayout->setContentsMargins(4, 0, 0, 0);
  copyLayout->addWidget(copyDiagnostics_);
  copyLayout->addStretch(1);
  archive->addWide(copyRow);
  column->addWidget(archive);

  // Updates
  auto* updatesGroup = new SettingsGroup(qtText(WindowCopy::updatesSection), this);
  updates_ = smallButton(WindowCopy::checkForUpdates);
  connect(updates_, &PrimaryButton::clicked, this, [this] {
    // The click still asks ShellCommands and does nothing when no check may start.
    if (commands_.canCheckForUpdates()) commands_.checkForUpdates();
  });
  auto* updatesRow = new QWidget();
  auto* updatesLayout = new QHBoxLayout(updatesRow);
  updatesLayout->setContentsMargins(4, 0, 0, 0);
  updatesLayout->addWidget(updates_);
  updatesLayout->addStretch(1);
  updatesGroup->addWide(updatesRow);
  version_ = valueLabel();
  // The version is set once here. refresh does not rewrite it.
  version_->setText(qtText(model_->dependencies().appVersion));
  updatesGroup->addRow(qtText(WindowCopy::version), {version_});
  column->addWidget(updatesGroup);

  // Runs after every group exists, giving each the fixed width of 420.
  for (auto* group : findChildren<SettingsGroup*>()) group->setFixedWidth(kWidth - 40);
  // Both choices get the same font and a minimum width of 150.
  for (QComboBox* choice : {cadence_, workers_}) {
    choice->setFont(fontFor(TextStyle::body));
    choice->setMinimumWidth(150);
  }

  // The model observer ignores which field changed, so any change rewrites every control.
  connect(&updateWatch_, &UpdateCheckWatch::changed, this, [this] { refresh(); });
  subscription_ = model_->observe([this](ModelField) { refresh(); });
  // Initial fill, so the controls match the model before the window is first shown.
  refresh();
}

// Dropping the subscription first stops refresh from being called while members are being
// destroyed.
SettingsWindow::~SettingsWindow() { subscription_.reset(); }

// Returns without waiting. The task's lambda holds its own shared_ptr to the model, which keeps
// the model alive while the task runs.
void SettingsWindow::run(std::function<Async<void>(std::shared_ptr<AppModel>)> action) {
  Task<void>::spawn(model_->executor(), [m = model_, action = std::move(action)]() -> Async<void> {
    co_await action(m);
  });
}

void SettingsWindow::refresh() {
  const AppModel& m = *model_;
  picker_->setSelection(m.appearance());
  // findData gives −1 for a value not listed, and setting index −1 leaves the combo with no
  // selection.
  cadence_->setCurrentIndex(cadence_->findData(static_cast<int>(m.cadence())));
  workers_->setCurrentIndex(workers_->findData(m.copyWorkers()));
  openAtLogin_->setChecked(m.launchAtLogin());
  approval_->setVisible(m.loginItemNeedsApproval());

  accountStatus_->setVisible(m.isSignedIn());
  signOut_->setVisible(m.isSignedIn());
  signIn_->setVisible(!m.isSignedIn());
  // Shows the saved user name, or the "not saved yet" text when none exists.
  loginName_->setText(qtText(m.nasUsername().value_or(std::string(WindowCopy::notSavedYet))));

  const MenuItems items = commands_.menuItems();
  // Verify availability and its help come from the same MenuItems the menus read.
  verify_->setEnabled(items.verifyEnabled);
  const QString help = items.verifyHelp ? qtText(*items.verifyHelp) : QString();
  verify_->setToolTip(help);
  verify_->setAccessibleDescription(help);
  // The text is rewritten only when a result exists. With none, the old text stays but its row is
  // hidden.
  if (auto mismatches = m.lastVerifyMismatches()) {
    verifyResult_->setText(QString::fromStdString(WindowCopy::verifyResultText(*mismatches, m.dependencies().locale)));
  }
  rowOf(verifyResult_)->setVisible(m.lastVerifyMismatches().has_value());
  // Same pattern as the verification result: the text changes only when a notice exists, and the
  // row's visibility follows its presence.
  if (m.notice()) notice_->setText(qtText(*m.notice()));
  rowOf(notice_)->setVisible(m.notice().has_value());

  updates_->setEnabled(updateWatch_.canCheck());
}

void SettingsWindow::openLoginSheet() {
  // One sheet at a time. With WA_DeleteOnClose the sheet is deleted after it closes, and the
  // QPointer then turns null, allowing a new one.
  if (sheet_) return;
  // Prefills the saved user name, else the suggested one, else empty.
  const auto& start = model_->nasUsername() ? model_->nasUsername() : model_->suggestedUsername();
  sheet_ = new NASLoginSheet(qtText(start.value_or(std::string())), this);
  sheet_->setAttribute(Qt::WA_DeleteOnClose);
  connect(sheet_, &NASLoginSheet::saveRequested, this, [this](const QString& user, const QString& password) {
    // The task gets its own QPointer so it can tell whether the sheet still exists when the save
    // completes. The strings are copied into the lambda as std::string.
    QPointer<NASLoginSheet> sheet = sheet_;
    Task<void>::spawn(model_->executor(),
                      [m = model_, u = user.toStdString(), p = password.toStdString(), sheet]() -> Async<void> {
                        co_await m->saveNASLogin(u, p);
                        // finish runs only if the sheet was not deleted while saving.
                        if (sheet) sheet->finish();
                      });
  });
  sheet_->open();
}

void SettingsWindow::present() {
  presentWindow(*this, placed_);
}

void SettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Sets the flag only when it differs from the model's current value.
  if (!model_->isSettingsOpen()) model_->setSettingsOpen(true);
}

void SettingsWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A minimised window is still open.
  if (!isMinimized() && model_->isSettingsOpen()) model_->setSettingsOpen(false);
  // A login sheet still open is finished when the window hides.
  if (sheet_) sheet_->finish();
}

}  // namespace kv
