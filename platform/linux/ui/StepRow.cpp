/*
 * Lays out one checklist step as a glyph, title and subtitle, plus an optional compact button, and
 * refills them from a FirstRunStep in setStep. The step is kept in step_ so that the button can
 * report its id and statusValue can turn its status into spoken text. The constructor silences the
 * glyph and labels so that the row speaks as one element.
 */
#include "platform/linux/ui/StepRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "platform/linux/ui/Ink.h"
#include "platform/linux/ui/PrimaryButton.h"
#include "platform/linux/ui/QtText.h"
#include "platform/linux/ui/StepGlyph.h"
#include "platform/linux/ui/TypeScale.h"
#include "ui/WindowCopy.h"

namespace kv {

StepRow::StepRow(int number, std::function<void(FirstRunStepID)> onAction, QWidget* parent)
    : QWidget(parent), onAction_(std::move(onAction)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 12, 0, 12);
  layout->setSpacing(12);
  glyph_ = new StepGlyph(number, this);
  layout->addWidget(glyph_, 0, Qt::AlignVCenter);

  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  // The stretches above and below centre the two labels vertically when the row is taller than
  // they are.
  texts->addStretch(1);
  title_ = new QLabel(this);
  title_->setFont(fontFor(TextStyle::heading));
  subtitle_ = new QLabel(this);
  subtitle_->setFont(fontFor(TextStyle::callout));
  subtitle_->setWordWrap(true);
  texts->addWidget(title_);
  texts->addWidget(subtitle_);
  texts->addStretch(1);
  layout->addLayout(texts, 1);

  button_ = new PrimaryButton(this);
  button_->setCompact(true);
  // The button stays hidden until setStep gives a step with an action title.
  button_->hide();
  layout->addWidget(button_, 0, Qt::AlignVCenter);
  connect(button_, &PrimaryButton::clicked, this, [this] {
    // Reads step_ at click time, so the id reported is that of the latest step set.
    if (onAction_) onAction_(step_.id);
  });
  // The row is one element: the labels and the glyph do not speak.
  for (QWidget* part : {static_cast<QWidget*>(glyph_), static_cast<QWidget*>(title_),
                        static_cast<QWidget*>(subtitle_)}) {
    part->setAccessibleName(QString());
    // Mouse events pass through these parts to the row itself.
    part->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  setFocusPolicy(Qt::NoFocus);
}

// Turns the stored step's status into the text read by assistive technology.
QString StepRow::statusValue() const { return qtText(WindowCopy::stepStatusValue(step_.status)); }

void StepRow::setStep(const FirstRunStep& step) {
  step_ = step;
  glyph_->setStatus(step.status);
  title_->setText(qtText(step.title));
  subtitle_->setText(qtText(step.subtitle));
  setInk(*title_, step.status == StepStatus::todo ? Swatch::textTertiary : Swatch::textPrimary);
  setInk(*subtitle_, step.status == StepStatus::blocked ? Swatch::danger : Swatch::textSecondary);
  if (step.actionTitle) {
    button_->setText(qtText(*step.actionTitle));
    // Only the current step gets the primary style; any other step with an action gets the
    // secondary style.
    button_->setStyle(step.status == StepStatus::current ? PrimaryButton::Style::primary
                                                         : PrimaryButton::Style::secondary);
    button_->show();
  } else {
    button_->hide();
  }
  setAccessibleName(qtText(step.title));
  // The description is the subtitle, a dash, then the status text. For example, "Pick a folder"
  // becomes "Pick a folder — " followed by that status's text.
  setAccessibleDescription(qtText(step.subtitle) + QStringLiteral(" — ") + statusValue());
}

}  // namespace kv
