/*
 * Wraps and draws the subline itself so that an attention mark can sit on its first line. lines()
 * lays the text out with QTextLayout at the widget's fixed width, narrowing the first line when
 * the mark shows. sizeHint and paintEvent both use lines(), so the height and the drawn lines come
 * from the same layout. setContent triggers relayout and repaint only when the text or the
 * attention flag changes.
 */
#include "platform/linux/ui/SublineText.h"

#include <QPainter>
#include <QTextLayout>

#include "platform/linux/ui/Palette.h"
#include "platform/linux/ui/Symbols.h"
#include "platform/linux/ui/TypeScale.h"

namespace kv {

namespace {
// The mark's side and the gap after it together take 19 from the first line's width.
constexpr double kMark = 14;
constexpr double kMarkGap = 5;
}  // namespace

SublineText::SublineText(int width, QWidget* parent) : QWidget(parent) {
  setFixedWidth(width);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SublineText::setContent(const QString& text, bool attention) {
  if (text == text_ && attention == attention_) return;
  text_ = text;
  attention_ = attention;
  // Makes the parent layout ask for sizeHint again, because a new text or mark can change the line
  // count.
  updateGeometry();
  update();
}

std::vector<SublineText::Line> SublineText::lines() const {
  QTextLayout layout(text_, fontFor(TextStyle::body));
  QTextOption option(Qt::AlignLeft);
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  std::vector<Line> out;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The first line leaves room for the mark.
    line.setLineWidth(width() - (out.empty() && attention_ ? kMark + kMarkGap : 0));
    out.push_back({line.textStart(), line.textLength(), line.naturalTextWidth()});
  }
  layout.endLayout();
  return out;
}

int SublineText::lineCount() const { return static_cast<int>(lines().size()); }

QSize SublineText::sizeHint() const {
  const QFontMetrics fm(fontFor(TextStyle::body));
  // At least one line high, so empty text still takes the height of one line.
  return {width(), std::max(1, lineCount()) * fm.lineSpacing()};
}

void SublineText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QFont font = fontFor(TextStyle::body);
  const QFontMetricsF fm(font);
  p.setFont(font);
  double y = 0;
  bool first = true;
  for (const Line& line : lines()) {
    // Spaces left at the ends of a wrapped line are trimmed before drawing.
    const QString part = text_.mid(line.start, line.length).trimmed();
    const double markRoom = first && attention_ ? kMark + kMarkGap : 0;
    double x = (width() - line.width - markRoom) / 2;
    if (markRoom > 0) {
      // On the first line's text, centred on its x-height band.
      const QRectF mark(x, y + fm.ascent() - fm.xHeight() / 2 - kMark / 2, kMark, kMark);
      paintSymbol(p, Symbol::exclamationmarkCircleFill, mark, swatchColor(Swatch::warning, *this),
                  swatchColor(Swatch::background, *this));
      x += markRoom;
    }
    p.setPen(swatchColor(Swatch::textSecondary, *this));
    p.drawText(QPointF(x, y + fm.ascent()), part);
    y += fm.lineSpacing();
    first = false;
  }
}

}  // namespace kv
