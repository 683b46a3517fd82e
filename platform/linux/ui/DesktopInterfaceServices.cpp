/*
 * Implements the interface services with Qt on a desktop: dialogs, clipboard, URLs, appearance and
 * the main window go through Qt or the attached DesktopShell. Calls made before attach are
 * tolerated: openMainWindow is remembered and replayed on attach, and dialogs open without a
 * parent. Asynchronous answers from alerts and folder choices reach the awaiting coroutine through
 * a shared OneShot that the Qt callback resumes.
 */
#include "platform/linux/ui/DesktopInterfaceServices.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <memory>

#include "core/async/OneShot.h"
#include "platform/linux/ui/DesktopShell.h"
#include "platform/linux/ui/FolderChooser.h"
#include "platform/linux/ui/Look.h"
#include "platform/linux/ui/QtText.h"
#include "ui/WindowCopy.h"

namespace kv {

DesktopInterfaceServices::DesktopInterfaceServices(Look& look) : look_(look), chooser_(new FolderChooser()) {}

DesktopInterfaceServices::~DesktopInterfaceServices() { delete chooser_; }

void DesktopInterfaceServices::attach(DesktopShell* shell) {
  shell_ = shell;
  // std::exchange clears the pending flag as it reads it, so an early request opens the window
  // once.
  if (shell_ && std::exchange(mainWindowWanted_, false)) shell_->openMainWindow();
}

void DesktopInterfaceServices::setActivationPolicy(ActivationPolicy) {}

void DesktopInterfaceServices::activateApp() {
  if (shell_) shell_->activate();
}

void DesktopInterfaceServices::openURL(const std::string& url) {
  QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

bool DesktopInterfaceServices::setPasteboardText(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return false;
  clipboard->setText(QString::fromStdString(text));
  return true;
}

Async<std::optional<std::size_t>> DesktopInterfaceServices::showAlert(AlertRequest request) {
  auto answer = std::make_shared<OneShot<std::optional<std::size_t>>>();
  auto* box = new QMessageBox(shell_ ? shell_->dialogParent() : nullptr);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(QMessageBox::Question);
  box->setWindowTitle(qtText(WindowCopy::appName));
  box->setText(QString::fromStdString(request.title));
  box->setInformativeText(QString::fromStdString(request.informativeText));
  std::vector<QAbstractButton*> buttons;
  for (std::size_t i = 0; i < request.buttons.size(); ++i) {
    // The first button accepts and is the default; every other button rejects, and the last one
    // answers Escape.
    const auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
    QPushButton* button = box->addButton(QString::fromStdString(request.buttons[i]), role);
    buttons.push_back(button);
    if (i == 0) box->setDefaultButton(button);
  }
  if (!buttons.empty()) box->setEscapeButton(buttons.back());
  QObject::connect(box, &QMessageBox::finished, box, [box, buttons, answer](int) {
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      // chosen stays empty when the clicked button is none of those added.
      if (box->clickedButton() == buttons[i]) chosen = i;
    }
    answer->resume(chosen);
  });
  // Resuming on destruction as well gives the awaiting coroutine an answer if the box is destroyed
  // without reporting finished.
  QObject::connect(box, &QObject::destroyed, [answer] { answer->resume(std::nullopt); });
  box->open();
  co_return co_await answer->wait();
}

void DesktopInterfaceServices::setAppearance(Appearance appearance) { look_.apply(appearance); }

void DesktopInterfaceServices::openMainWindow() {
  if (shell_) shell_->openMainWindow();
  else mainWindowWanted_ = true;
}

void DesktopInterfaceServices::answerNextFolderChoice(std::filesystem::path folder) { nextFolder_ = std::move(folder); }

Async<std::optional<std::filesystem::path>> DesktopInterfaceServices::choosePhotoFolder(
    std::optional<std::filesystem::path> current) {
  if (nextFolder_) {
    // Moving out of an optional leaves it engaged, so it is reset explicitly to make the preset
    // answer apply to one call only.
    auto folder = std::move(nextFolder_);
    nextFolder_.reset();
    co_return folder;
  }
  auto answer = std::make_shared<OneShot<std::optional<std::filesystem::path>>>();
  chooser_->choose(qtText(WindowCopy::choosePhotoFolderTitle), current, shell_ ? shell_->dialogParent() : nullptr,
                   [answer](std::optional<std::filesystem::path> folder) { answer->resume(std::move(folder)); });
  co_return co_await answer->wait();
}

}  // namespace kv
