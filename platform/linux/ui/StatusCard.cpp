/*
 * Builds the main window's card and refills it from a CardContent. The constructor creates the
 * ring, a text widget holding headline and subline, the two pills, the main button, the details
 * toggle and a hidden details view. setContent rewrites each of these on every call. The main
 * button's click handler reads attentionMode_, which setContent sets together with the button's
 * text. The button therefore calls the callback that matches the title it shows.
 */
#include "platform/linux/ui/StatusCard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "platform/linux/ui/DetailsToggle.h"
#include "platform/linux/ui/DetailsView.h"
#include "platform/linux/ui/FittingLabel.h"
#include "platform/linux/ui/Ink.h"
#include "platform/linux/ui/Pill.h"
#include "platform/linux/ui/PrimaryButton.h"
#include "platform/linux/ui/ProgressRing.h"
#include "platform/linux/ui/QtText.h"
#include "platform/linux/ui/SublineText.h"
#include "platform/linux/ui/TypeScale.h"
#include "ui/MenuItems.h"
#include "ui/StatusCopy.h"
#include "ui/StatusInputs.h"

namespace kv {

namespace {
// The window's 440 less the card's insets.
constexpr int kContentWidth = 440 - 2 * 28;

// The pause and resume actions get their own symbols. syncNow breaks out of the switch to the
// turning arrow, which is also what any other value gets.
Symbol symbolFor(PrimaryAction action) {
  switch (action) {
    case PrimaryAction::pause:
      return Symbol::pauseFill;
    case PrimaryAction::resume:
      return Symbol::playFill;
    case PrimaryAction::syncNow:
      break;
  }
  return Symbol::arrowClockwise;
}
}  // namespace

StatusCard::StatusCard(CardActions actions, QWidget* parent) : QWidget(parent), actions_(std::move(actions)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(28, 30, 28, 24);
  column->setSpacing(18);

  ring_ = new ProgressRing(this);
  column->addWidget(ring_, 0, Qt::AlignHCenter);

  // The headline and subline share their own widget so that setContent can give the pair one
  // accessible name and description.
  texts_ = new QWidget(this);
  auto* textColumn = new QVBoxLayout(texts_);
  textColumn->setContentsMargins(0, 0, 0, 0);
  textColumn->setSpacing(5);
  headline_ = new FittingLabel(fontFor(TextStyle::title), 0.9, texts_);
  textColumn->addWidget(headline_);
  subline_ = new SublineText(kContentWidth, texts_);
  textColumn->addWidget(subline_, 0, Qt::AlignHCenter);
  column->addWidget(texts_);

  auto* pills = new QHBoxLayout();
  pills->setSpacing(10);
  // The stretches on both sides centre the two pills as a group.
  pills->addStretch(1);
  connection_ = new Pill(this);
  schedule_ = new Pill(this);
  pills->addWidget(connection_);
  pills->addWidget(schedule_);
  pills->addStretch(1);
  column->addLayout(pills);

  main_ = new PrimaryButton(this);
  column->addWidget(main_, 0, Qt::AlignHCenter);
  connect(main_, &PrimaryButton::clicked, this, [this] {
    // The callback is chosen at click time from the last setContent. An empty callback makes the
    // click do nothing.
    auto& action = attentionMode_ ? actions_.onAttention : actions_.onPrimary;
    if (action) action();
  });

  toggle_ = new DetailsToggle(this);
  column->addWidget(toggle_, 0, Qt::AlignHCenter);
  connect(toggle_, &DetailsToggle::clicked, this, [this] {
    // Reports the opposite of what the toggle shows now. The card itself changes only when a later
    // setContent brings the new detailsShown.
    if (actions_.onShowDetails) actions_.onShowDetails(!toggle_->shown());
  });

  // The details view receives the copy callback directly. It is fixed to the content width and
  // stays hidden until setContent shows it.
  details_ = new DetailsView(actions_.onCopyDiagnostics, this);
  details_->setFixedWidth(kContentWidth);
  details_->hide();
  column->addWidget(details_);
}

void StatusCard::setContent(const CardContent& content) {
  const CardCopy& card = content.card;
  ring_->setProgress(card.fraction, card.isComplete, content.reduceMotion);
  headline_->setText(qtText(card.headline));
  subline_->setContent(qtText(card.subline), card.isAttention);
  texts_->setAccessibleName(qtText(card.headline));
  texts_->setAccessibleDescription(qtText(card.subline));

  connection_->setContent(qtText(pillLabel(kNASLabel, content.connection)), dotSwatch(content.connection.kind()));
  schedule_->setContent(qtText(content.scheduleText), std::nullopt);

  // An attention title takes over the button, dropping the symbol; without one, the primary
  // action's title and symbol are used.
  attentionMode_ = content.attentionTitle.has_value();
  if (attentionMode_) {
    main_->setText(qtText(*content.attentionTitle));
    main_->setSymbol(std::nullopt);
  } else {
    main_->setText(qtText(primaryTitle(card.primary)));
    main_->setSymbol(symbolFor(card.primary));
  }
  // The accessible name follows whichever title was just set.
  main_->setAccessibleName(main_->text());

  toggle_->setShown(content.detailsShown, content.reduceMotion);
  // The snapshot is passed on only while details are shown, matching CardContent's rule that it is
  // read only then.
  if (content.detailsShown) details_->setSnapshot(content.details);
  details_->setVisible(content.detailsShown);
}

}  // namespace kv
