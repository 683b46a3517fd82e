/*
 * Lays out the setup face as a fixed column: greeting, introduction, three step rows and a footer
 * with the schedule button. Every widget is made once in the constructor. `setContent` only
 * changes the texts and the steps, so the model's repeated updates never rebuild the layout. The
 * step rows report actions through the `onAction` callback, and the quiet button reports through
 * `onChangeSchedule`.
 */
#include "platform/linux/ui/FirstRunView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "platform/linux/ui/HairlineSeparator.h"
#include "platform/linux/ui/Ink.h"
#include "platform/linux/ui/PrimaryButton.h"
#include "platform/linux/ui/QtText.h"
#include "platform/linux/ui/StepRow.h"
#include "platform/linux/ui/TypeScale.h"
#include "ui/StatusInputs.h"
#include "ui/WindowCopy.h"

namespace kv {

FirstRunView::FirstRunView(std::function<void(FirstRunStepID)> onAction, std::function<void()> onChangeSchedule,
                           QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(28, 26, 28, 22);
  column->setSpacing(0);

  greeting_ = new QLabel(this);
  greeting_->setFont(fontFor(TextStyle::title));
  greeting_->setAccessibleName(QString());
  setInk(*greeting_, Swatch::textPrimary);
  column->addWidget(greeting_);
  column->addSpacing(6);

  auto* intro = new QLabel(QString::fromStdString(WindowCopy::introductionText(kNASLabel)), this);
  intro->setFont(fontFor(TextStyle::body));
  intro->setWordWrap(true);
  setInk(*intro, Swatch::textSecondary);
  column->addWidget(intro);
  column->addSpacing(14);

  // Exactly three step rows are made, numbered 1 to 3, with a hairline only between neighbouring
  // rows.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) column->addWidget(new HairlineSeparator(0, this));
    // Every row shares the same callback and reports its action with the step's ID.
    auto* row = new StepRow(i + 1, onAction, this);
    rows_.push_back(row);
    column->addWidget(row);
  }
  column->addSpacing(12);

  auto* footerRow = new QHBoxLayout();
  footerRow->setSpacing(8);
  footer_ = new QLabel(this);
  footer_->setFont(fontFor(TextStyle::callout));
  footer_->setWordWrap(true);
  setInk(*footer_, Swatch::textSecondary);
  footerRow->addWidget(footer_, 1);
  change_ = new PrimaryButton(qtText(WindowCopy::changeSchedule), PrimaryButton::Style::quiet, this);
  change_->setAccessibleName(qtText(WindowCopy::changeScheduleLabel));
  // The callback is captured by value, and an empty one makes the button do nothing.
  connect(change_, &PrimaryButton::clicked, this, [onChangeSchedule] {
    if (onChangeSchedule) onChangeSchedule();
  });
  footerRow->addWidget(change_, 0, Qt::AlignVCenter);
  column->addLayout(footerRow);
}

void FirstRunView::setContent(const QString& greeting, const std::vector<FirstRunStep>& steps,
                              const QString& footer) {
  greeting_->setText(greeting);
  // Steps beyond the three rows are ignored. Rows without a matching step keep what they showed
  // before.
  for (std::size_t i = 0; i < rows_.size() && i < steps.size(); ++i) rows_[i]->setStep(steps[i]);
  footer_->setText(footer);
}

QString FirstRunView::greeting() const { return greeting_->text(); }
QString FirstRunView::footer() const { return footer_->text(); }

}  // namespace kv
