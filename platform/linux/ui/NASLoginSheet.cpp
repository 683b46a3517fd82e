/*
 * Builds the login dialog as a fixed-size column of title, wrapped explanation, a two-row form and
 * a right-aligned Cancel/Save pair, with focus starting in the user name field when it arrives
 * empty and in the password field otherwise. Each edit and each change of `saving_` goes through
 * `refresh`, which sets all four controls from `canSave` and `saving_`. Once `save` starts, the
 * sheet stays locked until the caller answers with `resumeEditing` or `finish`.
 */
#include "platform/linux/ui/NASLoginSheet.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "platform/linux/ui/Ink.h"
#include "platform/linux/ui/PrimaryButton.h"
#include "platform/linux/ui/QtText.h"
#include "platform/linux/ui/TypeScale.h"
#include "ui/WindowCopy.h"

namespace kv {

NASLoginSheet::NASLoginSheet(const QString& username, QWidget* parent) : QDialog(parent) {
  setWindowTitle(qtText(WindowCopy::loginTitle));
  setWindowModality(Qt::WindowModal);
  setFixedWidth(360);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  column->setSizeConstraint(QLayout::SetFixedSize);

  auto* title = new QLabel(qtText(WindowCopy::loginTitle), this);
  title->setFont(fontFor(TextStyle::title));
  setInk(*title, Swatch::textPrimary);
  column->addWidget(title);
  auto* explanation = new QLabel(qtText(WindowCopy::loginExplanation), this);
  explanation->setFont(fontFor(TextStyle::body));
  explanation->setWordWrap(true);
  // 312 is the dialog's 360 less the column's 24 + 24 margins, so the wrapped text fills the width
  // exactly.
  explanation->setFixedWidth(360 - 48);
  setInk(*explanation, Swatch::textSecondary);
  column->addWidget(explanation);

  auto* form = new QFormLayout();
  form->setLabelAlignment(Qt::AlignLeft);
  form->setHorizontalSpacing(10);
  form->setVerticalSpacing(8);
  username_ = new QLineEdit(username, this);
  username_->setAccessibleName(qtText(WindowCopy::username));
  password_ = new QLineEdit(this);
  password_->setEchoMode(QLineEdit::Password);
  password_->setAccessibleName(qtText(WindowCopy::password));
  // Both fields re-check on each keystroke, so Save turns on or off as soon as either becomes
  // filled or empty.
  for (QLineEdit* field : {username_, password_}) {
    field->setFont(fontFor(TextStyle::body));
    field->setMinimumHeight(28);
    connect(field, &QLineEdit::textChanged, this, [this] { refresh(); });
  }
  auto label = [this](std::string_view text) {
    auto* l = new QLabel(qtText(text), this);
    l->setFont(fontFor(TextStyle::body));
    setInk(*l, Swatch::textPrimary);
    return l;
  };
  form->addRow(label(WindowCopy::username), username_);
  form->addRow(label(WindowCopy::password), password_);
  column->addLayout(form);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  cancel_ = new PrimaryButton(qtText(WindowCopy::cancel), PrimaryButton::Style::secondary, this);
  cancel_->setCompact(true);
  save_ = new PrimaryButton(qtText(WindowCopy::save), PrimaryButton::Style::primary, this);
  save_->setCompact(true);
  // Top-aligned: the primary button keeps room for its shadow below, so
  // centring them would lift its capsule above the other's.
  buttons->addWidget(cancel_, 0, Qt::AlignTop);
  buttons->addWidget(save_, 0, Qt::AlignTop);
  column->addLayout(buttons);
  connect(cancel_, &PrimaryButton::clicked, this, [this] { reject(); });
  connect(save_, &PrimaryButton::clicked, this, [this] { save(); });

  (username.isEmpty() ? username_ : password_)->setFocus();
  refresh();
}

bool NASLoginSheet::canSave() const {
  // Passing `saving_` makes the rule also refuse while a save is under way, which is what greys
  // out Save in `refresh`.
  return WindowCopy::loginSaveAllowed(username_->text().toStdString(), password_->text().toStdString(), saving_);
}

void NASLoginSheet::refresh() {
  save_->setEnabled(canSave());
  username_->setEnabled(!saving_);
  password_->setEnabled(!saving_);
  cancel_->setEnabled(!saving_);
}

void NASLoginSheet::save() {
  // Needed because Return reaches here through `keyPressEvent` even while the Save button is
  // disabled.
  if (!canSave()) return;
  saving_ = true;
  refresh();
  // As typed: the model trims the user name itself.
  Q_EMIT saveRequested(username_->text(), password_->text());
}

void NASLoginSheet::keyPressEvent(QKeyEvent* event) {
  // Return and Enter are consumed even when nothing can be saved, so they never reach QDialog's
  // own key handling.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    save();
    return;
  }
  QDialog::keyPressEvent(event);  // Escape rejects
}

void NASLoginSheet::reject() {
  // While a save waits for its answer, Escape and closing the window do nothing; once `finish` has
  // set `finishing_`, the sheet closes but emits no `cancelled`.
  if (saving_ && !finishing_) return;  // the save under way decides
  const bool report = !finishing_;
  QDialog::reject();
  if (report) Q_EMIT cancelled();
}

void NASLoginSheet::resumeEditing() {
  saving_ = false;
  refresh();
}

// Calls the base reject directly, so the override's `cancelled` is skipped; `finishing_` keeps any
// later reject equally quiet.
void NASLoginSheet::finish() {
  finishing_ = true;
  QDialog::reject();
}

}  // namespace kv
