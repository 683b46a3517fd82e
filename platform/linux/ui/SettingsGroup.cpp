/*
 * Builds one titled settings section: a heading label above a rounded plate whose vertical layout
 * stacks rows. Labelled rows, wide rows and notes all pass through addRowWidget, which wraps each
 * in a holder widget. Every holder after the first also gets a hairline above the row. Each add
 * method returns the holder or its label, so a caller can hide a row together with its line. Rows
 * appear in the order they are added.
 */
#include "platform/linux/ui/SettingsGroup.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "platform/linux/ui/HairlineSeparator.h"
#include "platform/linux/ui/Ink.h"
#include "platform/linux/ui/TypeScale.h"

namespace kv {

namespace {

// The rounded plate under a group's rows.
class GroupBox final : public QWidget {
 public:
  explicit GroupBox(QWidget* parent) : QWidget(parent) {}

 protected:
  // Draws the plate: a 1-wide hairline border and a surface fill with corners of radius 10.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(swatchColor(Swatch::hairline, *this), 1));
    p.setBrush(swatchColor(Swatch::surface, *this));
    // The half-pixel inset puts the 1-wide pen on whole pixels instead of splitting it across two.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  }
};

}  // namespace

SettingsGroup::SettingsGroup(const QString& title, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  // 6 between the heading and the plate.
  column->setSpacing(6);
  auto* heading = new QLabel(title, this);
  QFont font = fontFor(TextStyle::subheadBold);
  heading->setFont(font);
  // The heading is indented 4 from the plate's left edge.
  heading->setContentsMargins(4, 0, 0, 0);
  setInk(*heading, Swatch::textSecondary);
  column->addWidget(heading);
  box_ = new GroupBox(this);
  rows_ = new QVBoxLayout(box_);
  // 2 above the first row and below the last. Rows touch each other, and the hairlines separate
  // them.
  rows_->setContentsMargins(0, 2, 0, 2);
  rows_->setSpacing(0);
  column->addWidget(box_);
  setAccessibleName(title);
}

// rows_ counts holders already added, so only the first holder goes without a separator.
QWidget* SettingsGroup::addRowWidget(QWidget* row) {
  // A row carries the hairline above it, so a hidden row takes its line away.
  auto* holder = new QWidget(box_);
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (rows_->count() > 0) layout->addWidget(new HairlineSeparator(12, holder));
  // Reparents the row into the holder, so it is hidden and deleted along with it.
  row->setParent(holder);
  layout->addWidget(row);
  rows_->addWidget(holder);
  return holder;
}

// Returns the holder from addRowWidget rather than the inner row, so hiding it also hides the
// separator.
QWidget* SettingsGroup::addRow(const QString& label, std::initializer_list<QWidget*> controls) {
  auto* row = new QWidget(box_);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(12, 6, 8, 6);
  layout->setSpacing(8);
  auto* text = new QLabel(label, row);
  text->setFont(fontFor(TextStyle::body));
  text->setWordWrap(true);
  setInk(*text, Swatch::textPrimary);
  // Stretch 1 gives the label all spare width, pushing the controls right. The label wraps when
  // space is short.
  layout->addWidget(text, 1);
  for (QWidget* control : controls) {
    control->setParent(row);
    layout->addWidget(control, 0, Qt::AlignVCenter);
    // A control with no accessible name of its own takes the row's label. A control that already
    // has one keeps it.
    if (control->accessibleName().isEmpty()) control->setAccessibleName(label);
  }
  return addRowWidget(row);
}

// Content fills the row between margins of 8 at the sides and 6 above and below.
QWidget* SettingsGroup::addWide(QWidget* content) {
  auto* row = new QWidget(box_);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(8, 6, 8, 6);
  content->setParent(row);
  layout->addWidget(content);
  return addRowWidget(row);
}

QLabel* SettingsGroup::addNote(const QString& text, Qt::Alignment alignment) {
  // Created without a parent. addWide reparents it into a row, so the label's parent is that row
  // and its grandparent is the holder.
  auto* note = new QLabel(text);
  note->setFont(fontFor(TextStyle::callout));
  note->setWordWrap(true);
  note->setAlignment(alignment);
  setInk(*note, Swatch::textSecondary);
  addWide(note);
  return note;
}

// Paints nothing. The plate is drawn by GroupBox.
void SettingsGroup::paintEvent(QPaintEvent*) {}

}  // namespace kv
