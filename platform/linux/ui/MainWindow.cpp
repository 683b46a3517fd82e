/*
 * Builds the main window's fixed-width column, holding the first-run view or the status card, with
 * a notice line and a gear laid over it, and keeps it in step with the model. Every model change
 * calls `refresh`, which reads the fields, picks and fills a face, places the notice, and opens or
 * closes the login sheet. Actions go back either to the model, as coroutine tasks on its executor
 * through `run`, or to ShellCommands. Shows, activations and closes are reported to the model
 * under the identifier "main". `refreshing_` turns away nested refreshes.
 */
#include "platform/linux/ui/MainWindow.h"

#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPropertyAnimation>
#include <QShortcut>
#include <QVBoxLayout>

#include "platform/linux/ui/FirstRunView.h"
#include "platform/linux/ui/Look.h"
#include "platform/linux/ui/NASLoginSheet.h"
#include "platform/linux/ui/NoticeLine.h"
#include "platform/linux/ui/PrimaryButton.h"
#include "platform/linux/ui/QtText.h"
#include "platform/linux/ui/ShellCommands.h"
#include "platform/linux/ui/StatusCard.h"
#include "platform/linux/ui/WindowPresentation.h"
#include "ui/DetailsCopy.h"
#include "ui/WindowCopy.h"

namespace kv {

namespace {
// The identifier reported to the model with every show, activation and close.
constexpr const char* kIdentifier = "main";
constexpr int kWidth = 440;
}  // namespace

MainWindow::MainWindow(std::shared_ptr<AppModel> model, ShellCommands& commands, Look& look,
                       std::function<void()> openSettings, std::string accountFullName, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(std::move(model)), commands_(commands), look_(look),
      fullName_(std::move(accountFullName)) {
  setObjectName(QString::fromLatin1(kIdentifier));
  setWindowTitle(qtText(WindowCopy::mainWindowTitle));
  setAutoFillBackground(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // With a fixed-size constraint, the window takes the size of its content, 440 wide from the
  // children.
  column->setSizeConstraint(QLayout::SetFixedSize);

  // The gear sits over the content's top right corner.
  gear_ = new PrimaryButton(QString(), PrimaryButton::Style::quiet, this);
  gear_->setSymbol(Symbol::gearshape);
  gear_->setSymbolSide(17);
  gear_->setAccessibleName(qtText(WindowCopy::settings));
  gear_->setToolTip(qtText(WindowCopy::settings));
  connect(gear_, &PrimaryButton::clicked, this, [openSettings] {
    if (openSettings) openSettings();
  });

  firstRun_ = new FirstRunView(
      [this](FirstRunStepID step) {
        // The step is captured by value, since the task runs after this callback returns.
        run([step](std::shared_ptr<AppModel> m) { return m->handleFirstRunAction(step); });
      },
      openSettings, this);
  firstRun_->setFixedWidth(kWidth);
  column->addWidget(firstRun_);

  card_ = new StatusCard(
      CardActions{
          [this] {
            // The attention action is read at click time, so the card's button always acts on the
            // current one.
            if (auto action = model_->attentionAction()) {
              const auto kind = action->kind;
              run([kind](std::shared_ptr<AppModel> m) { return m->handleUserAction(kind); });
            }
          },
          [this] { commands_.performPrimary(); },
          [this](bool show) { model_->setDetailsExpanded(show); },
          [this] { commands_.copyDiagnostics(); },
      },
      this);
  card_->setFixedWidth(kWidth);
  card_->hide();
  column->addWidget(card_);

  notice_ = new NoticeLine(this);
  // Raised so the gear is drawn over the notice line made just before it.
  gear_->raise();

  // Return presses the main button while the card shows (a sheet takes
  // Return itself while it is open).
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    // A window-wide context fires the shortcut wherever the focus is in this window.
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] { pressMainButton(); });
  }

  connect(&look_, &Look::changed, this, [this] { update(); });
  // The destructor drops this subscription first, so no change reaches a window that is being
  // destroyed.
  subscription_ = model_->observe([this](ModelField) { refresh(); });
  refresh();
}

MainWindow::~MainWindow() { subscription_.reset(); }

void MainWindow::run(std::function<Async<void>(std::shared_ptr<AppModel>)> action) {
  // The task holds its own reference to the model and none to the window, so it may finish after
  // the window is gone.
  Task<void>::spawn(model_->executor(), [m = model_, action = std::move(action)]() -> Async<void> {
    co_await action(m);
  });
}

bool MainWindow::showsFirstRun() const { return firstRunShown_; }

void MainWindow::pressMainButton() {
  // Does nothing on the first-run face or while the login sheet is open.
  if (firstRunShown_ || sheet_) return;
  auto* button = card_->mainButton();
  if (button->isEnabled() && button->isVisible()) button->click();
}

void MainWindow::refresh() {
  // An observer that is called while the window redraws waits for the next
  // change (nothing the window does writes the model synchronously).
  if (refreshing_) return;
  refreshing_ = true;
  const bool reduceMotion = look_.reduceMotion();
  const auto steps = model_->firstRunSteps();
  // Setup lasts while any step is not done; an empty step list shows the card.
  const bool setup = std::any_of(steps.begin(), steps.end(), [](const FirstRunStep& s) { return s.status != StepStatus::done; });
  if (setup) {
    firstRun_->setContent(QString::fromStdString(greetingText(fullName_)), steps,
                          QString::fromStdString(footerText(model_->launchAtLogin(), model_->cadence())));
  } else {
    CardContent content;
    content.card = model_->card();
    content.connection = model_->connection();
    content.scheduleText = model_->scheduleText();
    if (auto action = model_->attentionAction()) content.attentionTitle = action->title;
    content.detailsShown = model_->detailsExpanded();
    // The details snapshot is fetched only while the details are expanded.
    if (content.detailsShown) content.details = model_->detailsSnapshot();
    content.reduceMotion = reduceMotion;
    card_->setContent(content);
  }
  switchFace(setup);
  std::optional<QString> notice;
  if (model_->notice()) notice = qtText(*model_->notice());
  notice_->setNotice(notice, reduceMotion);
  placeNotice();
  syncSheet();
  refreshing_ = false;
}

void MainWindow::switchFace(bool firstRun) {
  // Also counts as a change when the wanted face is hidden. For example, the card starts hidden
  // with `firstRunShown_` true, so a first refresh with no setup swaps faces.
  const bool changed = firstRun != firstRunShown_ || (firstRun ? firstRun_->isHidden() : card_->isHidden());
  firstRunShown_ = firstRun;
  if (!changed) return;
  QWidget* incoming = firstRun ? static_cast<QWidget*>(firstRun_) : card_;
  QWidget* outgoing = firstRun ? static_cast<QWidget*>(card_) : firstRun_;
  outgoing->hide();
  incoming->show();
  // A fade still running is stopped and deleted before a new one starts.
  if (fade_) {
    fade_->stop();
    delete fade_;
    fade_ = nullptr;
  }
  // A hidden window or reduced motion gets no fade, and this also clears an effect left by a
  // cancelled fade.
  if (look_.reduceMotion() || !isVisible()) {
    incoming->setGraphicsEffect(nullptr);
    return;
  }
  fadeEffect_ = new QGraphicsOpacityEffect(incoming);
  incoming->setGraphicsEffect(fadeEffect_);
  fade_ = new QPropertyAnimation(fadeEffect_, "opacity", this);
  fade_->setDuration(350);
  fade_->setEasingCurve(QEasingCurve::InOutQuad);
  fade_->setStartValue(0.0);
  fade_->setEndValue(1.0);
  // Removes the opacity effect once the fade ends, so the widget is drawn normally afterwards.
  connect(fade_, &QPropertyAnimation::finished, incoming, [incoming] { incoming->setGraphicsEffect(nullptr); });
  fade_->start();
}

void MainWindow::placeNotice() {
  gear_->adjustSize();
  // Placed 4 px from the right and 2 px from the top; for example, width 440 and gear width 30
  // give x 406.
  gear_->move(width() - gear_->width() - 4, 2);
  notice_->setFixedWidth(width());
  notice_->adjustSize();
  // Over the top of the content, the gear still above it.
  notice_->move(0, 0);
  // Stacking order: the notice is above the content, and the gear is above the notice.
  notice_->raise();
  gear_->raise();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeNotice();
}

void MainWindow::syncSheet() {
  if (model_->showNASLoginSheet() && !sheet_) {
    // The window is shown first so the sheet opens over a visible parent.
    if (!isVisible()) present();
    sheet_ = new NASLoginSheet(qtText(model_->suggestedUsername().value_or(std::string())), this);
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet_, &NASLoginSheet::cancelled, this, [this] { model_->setShowNASLoginSheet(false); });
    connect(sheet_, &NASLoginSheet::saveRequested, this, [this](const QString& user, const QString& password) {
      // A guarded pointer, because the sheet deletes itself on close and may be gone before the
      // save completes.
      QPointer<NASLoginSheet> sheet = sheet_;
      Task<void>::spawn(model_->executor(),
                        [m = model_, u = user.toStdString(), p = password.toStdString(), sheet]() -> Async<void> {
                          co_await m->saveNASLogin(u, p);
                          // Saved, the model hides the sheet; if it still asks, the
                          // login can be corrected or the sheet cancelled.
                          if (sheet && m->showNASLoginSheet()) sheet->resumeEditing();
                        });
    });
    sheet_->open();
  } else if (!model_->showNASLoginSheet() && sheet_) {
    // `sheet_` is cleared before `finish`, so the window no longer treats the sheet as open while
    // it closes.
    auto* sheet = sheet_.data();
    sheet_ = nullptr;
    sheet->finish();
  }
}

void MainWindow::present() {
  presentWindow(*this, placed_);
  model_->windowBecameKey(kIdentifier);
}

void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  model_->windowBecameKey(kIdentifier);
}

void MainWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Only activation changes that leave this window active count.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) model_->windowBecameKey(kIdentifier);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The application lives on in the tray (or is opened again).
  event->ignore();
  hide();
  model_->windowWillClose(kIdentifier);
}

}  // namespace kv
