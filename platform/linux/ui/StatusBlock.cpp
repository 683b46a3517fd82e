/*
 * Builds the top block of the status panel and refills it from a MenuStatus. The constructor puts
 * the title and percentage on one baseline row, with the progress bar and the wrapping detail
 * below them. Each call to setStatus rewrites every label, the bar's fraction, and the block's
 * accessible name and description.
 */
#include "platform/linux/ui/StatusBlock.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "platform/linux/ui/Ink.h"
#include "platform/linux/ui/ProgressBar.h"
#include "platform/linux/ui/QtText.h"
#include "platform/linux/ui/TypeScale.h"

namespace kv {

StatusBlock::StatusBlock(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 6, 10, 10);
  column->setSpacing(0);
  auto* first = new QHBoxLayout();
  first->setSpacing(8);
  title_ = new QLabel(this);
  title_->setFont(fontFor(TextStyle::menuTitle));
  setInk(*title_, Swatch::textPrimary);
  percent_ = new QLabel(this);
  percent_->setFont(fontFor(TextStyle::menuSmall));
  setInk(*percent_, Swatch::textSecondary);
  // The title's stretch of 1 takes the spare width and pushes the percentage to the right edge.
  // Both labels align on the text baseline even though their fonts differ.
  first->addWidget(title_, 1, Qt::AlignBaseline);
  first->addWidget(percent_, 0, Qt::AlignBaseline);
  column->addLayout(first);
  column->addSpacing(8);
  bar_ = new ProgressBar(this);
  column->addWidget(bar_);
  column->addSpacing(6);
  detail_ = new QLabel(this);
  detail_->setFont(fontFor(TextStyle::menuSmall));
  detail_->setWordWrap(true);
  setInk(*detail_, Swatch::textSecondary);
  column->addWidget(detail_);
}

void StatusBlock::setStatus(const MenuStatus& status) {
  title_->setText(qtText(status.title));
  // With no percent text, the label is cleared and hidden, so the row shows the title alone.
  percent_->setText(status.percentText ? qtText(*status.percentText) : QString());
  percent_->setVisible(status.percentText.has_value());
  bar_->setFraction(status.fraction);
  detail_->setText(qtText(status.detail));
  QString spoken = qtText(status.title);
  // The spoken name joins the title and the percentage with a comma. For example, "Syncing" with
  // "42 %" is read as "Syncing, 42 %".
  if (status.percentText) spoken += QStringLiteral(", ") + qtText(*status.percentText);
  setAccessibleName(spoken);
  setAccessibleDescription(qtText(status.detail));
}

}  // namespace kv
