/*
 * Shows the details as titled sections of label/value rows, a read-only log box and a copy button.
 * `setSnapshot` rebuilds a section's rows only when its rows differ from the last ones shown, and
 * replaces the log text only when its lines change. The log keeps the user's scroll position
 * unless it was already at the end. Titles and rows carry Qt properties, so `sectionTitles` and
 * `rows` can read back what is shown without parsing the labels.
 */
#include "platform/linux/ui/DetailsView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>

#include "platform/linux/ui/Ink.h"
#include "platform/linux/ui/Palette.h"
#include "platform/linux/ui/PrimaryButton.h"
#include "platform/linux/ui/QtText.h"
#include "platform/linux/ui/TypeScale.h"
#include "ui/WindowCopy.h"

namespace kv {

namespace {

// The rounded `surface` plate behind the log.
class LogPlate final : public QWidget {
 public:
  explicit LogPlate(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(swatchColor(Swatch::surface, *this));
    p.drawRoundedRect(QRectF(rect()), 8, 8);
  }
};

// One labelled value in `width`: the value wraps, aligned to the trailing
// edge, only when label and value do not fit on one line.
QWidget* makeRow(const DetailRow& row, int width, QWidget* parent) {
  // The row's widgets are owned through Qt parenting by `box`, which is in turn owned by `parent`.
  auto* box = new QWidget(parent);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  auto* label = new QLabel(qtText(row.label), box);
  label->setFont(fontFor(TextStyle::callout));
  setInk(*label, Swatch::textSecondary);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  auto* value = new QLabel(qtText(row.value), box);
  value->setObjectName(QStringLiteral("value"));
  value->setFont(fontFor(TextStyle::callout));
  setInk(*value, Swatch::textPrimary);
  value->setAlignment(Qt::AlignRight | Qt::AlignTop);
  const QFontMetrics fm(value->font());
  // One pixel is added to the measured label width as slack for rounding.
  const int labelWidth = fm.horizontalAdvance(label->text()) + 1;
  // With width 300, a label of 80 (81 with slack) and a value of 250: 81 + 12 + 250 = 343 > 300,
  // so the value wraps at 300 − 81 − 12 = 207. The wrap width never drops below 80.
  if (labelWidth + 12 + fm.horizontalAdvance(value->text()) > width) {
    value->setWordWrap(true);
    value->setFixedWidth(std::max(80, width - labelWidth - 12));
  }
  value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  value->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  layout->addWidget(label, 0, Qt::AlignTop);
  layout->addWidget(value, 1, Qt::AlignTop);
  box->setAccessibleName(qtText(row.label));
  box->setAccessibleDescription(qtText(row.value));
  // These properties are what `rows()` reads back. Widgets without them, such as the log plate,
  // are skipped there.
  box->setProperty("kvRowLabel", qtText(row.label));
  box->setProperty("kvRowValue", qtText(row.value));
  return box;
}

}  // namespace

DetailsView::DetailsView(std::function<void()> onCopyDiagnostics, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  library_ = makeSection(qtText(WindowCopy::librarySection));
  network_ = makeSection(qtText(WindowCopy::networkSection));
  destination_ = makeSection(qtText(WindowCopy::destinationSection));
  technical_ = makeSection(qtText(WindowCopy::technicalSection));
  activity_ = makeSection(qtText(WindowCopy::activitySection));
  // The sections stack in this order, with the copy button added below them.
  for (auto* section : {&library_, &network_, &destination_, &technical_, &activity_}) column->addWidget(section->box);

  // The log plate is added to the activity section's rows layout. `fill` is never called for that
  // section, so the plate is never cleared.
  auto* plate = new LogPlate(activity_.box);
  plate->setFixedHeight(140);
  auto* plateLayout = new QVBoxLayout(plate);
  plateLayout->setContentsMargins(8, 8, 8, 8);
  log_ = new QPlainTextEdit(plate);
  log_->setReadOnly(true);
  log_->setFrameShape(QFrame::NoFrame);
  log_->setFont(fontFor(TextStyle::monospaced));
  log_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // The viewport paints no background, so the plate's rounded surface shows through behind the
  // text.
  log_->viewport()->setAutoFillBackground(false);
  setInk(*log_, Swatch::textSecondary, QPalette::Text);
  setInk(*log_, Swatch::surface, QPalette::Base);
  log_->setAccessibleName(qtText(WindowCopy::activitySection));
  plateLayout->addWidget(log_);
  activity_.rows->addWidget(plate);

  copy_ = new PrimaryButton(qtText(WindowCopy::copyDiagnostics), PrimaryButton::Style::secondary, this);
  copy_->setSymbol(Symbol::docOnDoc);
  copy_->setFullWidth(true);
  // The callback is captured by value, and an empty one makes the button do nothing.
  connect(copy_, &PrimaryButton::clicked, this, [onCopyDiagnostics] {
    if (onCopyDiagnostics) onCopyDiagnostics();
  });
  column->addWidget(copy_);
}

DetailsView::Section DetailsView::makeSection(const QString& title) {
  Section section;
  section.box = new QWidget(this);
  auto* layout = new QVBoxLayout(section.box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  // Only the displayed text is upper-cased. The accessible name and the `kvSectionTitle` property
  // keep the title as given, and `rows()` matches against that.
  section.title = new QLabel(title.toUpper(), section.box);
  QFont font = fontFor(TextStyle::subheadBold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
  section.title->setFont(font);
  setInk(*section.title, Swatch::textTertiary);
  section.title->setAccessibleName(title);
  section.title->setProperty("kvSectionTitle", title);
  layout->addWidget(section.title);
  // Rows have their own layout, so `fill` can replace them without touching the title.
  section.rows = new QVBoxLayout();
  section.rows->setSpacing(4);
  layout->addLayout(section.rows);
  return section;
}

void DetailsView::fill(Section& section, const std::vector<DetailRow>& rows) {
  // Equal rows skip the rebuild, which keeps any selection in the values and avoids recreating
  // widgets on every snapshot.
  if (rows == section.shown) return;
  // `takeAt(0)` returns null once the layout is empty. Each layout item and its widget are
  // deleted.
  while (auto* item = section.rows->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  // Rows are measured against the view's maximum width at fill time, so a later width change
  // rewraps nothing until the rows themselves change.
  for (const auto& row : rows) section.rows->addWidget(makeRow(row, maximumWidth(), section.box));
  section.shown = rows;
}

void DetailsView::setSnapshot(const DetailsSnapshot& snapshot) {
  fill(library_, snapshot.library);
  fill(network_, snapshot.network);
  // Only the network section can be hidden. `sectionTitles` leaves it out while it is hidden.
  network_.box->setVisible(!snapshot.network.empty());
  fill(destination_, snapshot.destination);
  fill(technical_, snapshot.technical);
  if (snapshot.recentLog != shownLog_) {
    QScrollBar* bar = log_->verticalScrollBar();
    // Whether the log was at the end is read before the text is replaced. The first lines shown
    // (nothing shown before) always scroll to the end.
    const bool atEnd = shownLog_.empty() || bar->value() >= bar->maximum();
    log_->setPlainText(QString::fromStdString(WindowCopy::logBoxText(snapshot.recentLog)));
    shownLog_ = snapshot.recentLog;
    if (atEnd) scrollLogToEnd();
  }
}

void DetailsView::scrollLogToEnd() {
  log_->moveCursor(QTextCursor::End);
  log_->ensureCursorVisible();
  // The scroll bar is also set to its maximum after `ensureCursorVisible`.
  log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

void DetailsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The log scrolls to the end every time the view is shown, whatever its earlier position.
  scrollLogToEnd();
}

QStringList DetailsView::sectionTitles() const {
  QStringList titles;
  for (const auto* section : {&library_, &network_, &destination_, &technical_, &activity_}) {
    // `isHidden` tests the section's own hidden flag, so titles are reported even while the view
    // itself is not on screen.
    if (!section->box->isHidden()) titles << section->title->property("kvSectionTitle").toString();
  }
  return titles;
}

std::vector<std::pair<QString, QString>> DetailsView::rows(const QString& sectionTitle) const {
  std::vector<std::pair<QString, QString>> out;
  for (const auto* section : {&library_, &network_, &destination_, &technical_, &activity_}) {
    if (section->title->property("kvSectionTitle").toString() != sectionTitle) continue;
    for (int i = 0; i < section->rows->count(); ++i) {
      // Only row widgets carry `kvRowLabel`, so asking for the activity section yields no pairs.
      if (auto* w = section->rows->itemAt(i)->widget(); w && w->property("kvRowLabel").isValid()) {
        out.emplace_back(w->property("kvRowLabel").toString(), w->property("kvRowValue").toString());
      }
    }
  }
  return out;
}

}  // namespace kv
