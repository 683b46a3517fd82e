#pragma once
// The sheet that asks for the Synology login, modal over its window: the
// title, the explanation, "Username" and "Password" (hidden) fields, and
// "Cancel" (Escape) and "Save" (Return). Save can be pressed only while the
// user name is not blank, the password is not empty and nothing is being
// saved; pressing it disables the sheet and reports the login as typed
// (`saveRequested`). The caller saves it and closes the sheet (`finish`);
// "Cancel", Escape or closing the sheet report `cancelled`.
//
// Its fields start fresh each time a sheet is made; nothing is kept.
#include <QDialog>

class QLineEdit;

namespace kv {

class PrimaryButton;

class NASLoginSheet final : public QDialog {
  Q_OBJECT
 public:
  NASLoginSheet(const QString& username, QWidget* parent);

  bool isSaving() const { return saving_; }
  bool canSave() const;
  QLineEdit* usernameField() const { return username_; }
  QLineEdit* passwordField() const { return password_; }
  PrimaryButton* saveButton() const { return save_; }
  PrimaryButton* cancelButton() const { return cancel_; }

  // The save did not close the sheet: the fields can be used again.
  void resumeEditing();
  // Closes the sheet without reporting anything (the model hid it, or the
  // login was saved).
  void finish();

 Q_SIGNALS:
  void saveRequested(const QString& username, const QString& password);
  void cancelled();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void reject() override;

 private:
  void refresh();
  void save();

  QLineEdit* username_;
  QLineEdit* password_;
  PrimaryButton* save_;
  PrimaryButton* cancel_;
  bool saving_ = false;
  bool finishing_ = false;
};

}  // namespace kv
