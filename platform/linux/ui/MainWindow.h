#pragma once
// The main window ("main", titled "Kelvane"), 440 wide, as tall as its
// content: the first-run checklist while any step is not done, otherwise the
// status card; the notice line over the top of the content while the model
// has a notice; a gear at the top right that opens the settings; the
// Synology login sheet while the model asks for it (its user name starting
// with the model's suggestion). The faces change with a fade over 0.35 s
// unless motion is reduced. Return presses the card's main button.
//
// A view of the model only: it reads the model's fields whenever one
// changes and calls the model's operations (as tasks on its executor) for
// every action. Showing the window or bringing it forward tells the model
// the main window became key; closing it hides it (the application goes on)
// and tells the model it closed.
//
// Lives on the interface thread.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/model/AppModel.h"
#include "platform/linux/ui/NASLoginSheet.h"

class QGraphicsOpacityEffect;
class QPropertyAnimation;

namespace kv {

class FirstRunView;
class Look;
class NoticeLine;
class PrimaryButton;
class ShellCommands;
class StatusCard;

class MainWindow final : public QWidget {
  Q_OBJECT
 public:
  MainWindow(std::shared_ptr<AppModel> model, ShellCommands& commands, Look& look,
             std::function<void()> openSettings, std::string accountFullName, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Shows the window (centred the first time) and brings it forward.
  void present();

  bool showsFirstRun() const;
  FirstRunView* firstRun() const { return firstRun_; }
  StatusCard* card() const { return card_; }
  NoticeLine* noticeLine() const { return notice_; }
  PrimaryButton* settingsButton() const { return gear_; }
  NASLoginSheet* loginSheet() const { return sheet_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();
  void switchFace(bool firstRun);
  void syncSheet();
  void placeNotice();
  void pressMainButton();
  void run(std::function<Async<void>(std::shared_ptr<AppModel>)> action);

  std::shared_ptr<AppModel> model_;
  ShellCommands& commands_;
  Look& look_;
  std::string fullName_;
  AppModel::Subscription subscription_;
  PrimaryButton* gear_;
  FirstRunView* firstRun_;
  StatusCard* card_;
  NoticeLine* notice_;
  QPointer<NASLoginSheet> sheet_;
  QGraphicsOpacityEffect* fadeEffect_ = nullptr;
  QPropertyAnimation* fade_ = nullptr;
  bool firstRunShown_ = true;
  bool placed_ = false;
  bool refreshing_ = false;
};

}  // namespace kv
