/*
 * Paints a custom button in three styles. Size is built in layers: `contentSize` measures symbol
 * and title, `inset` pads that into the capsule, and `outlineMargins` adds room around the capsule
 * for the focus ring and the primary shadow. `paintEvent` reverses this, placing the capsule with
 * `capsuleRect` and centring the content in it. Focus-in reasons are handed to `focus_`, whose
 * verdict decides whether the ring is drawn.
 */
#include "platform/linux/ui/PrimaryButton.h"

#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionButton>

#include "platform/linux/ui/Palette.h"
#include "platform/linux/ui/TypeScale.h"

namespace kv {

namespace {
constexpr int kFocusRoom = 6;     // 3 of gap and 3 of outline
constexpr int kShadowBelow = 12;  // the primary capsule's shadow, 5 down, blurred
constexpr int kSymbolGap = 7;
}  // namespace

PrimaryButton::PrimaryButton(QWidget* parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

PrimaryButton::PrimaryButton(const QString& title, Style style, QWidget* parent) : PrimaryButton(parent) {
  setText(title);
  setStyle(style);
}

void PrimaryButton::setStyle(Style style) {
  style_ = style;
  updateGeometry();
  update();
}

void PrimaryButton::setCompact(bool compact) {
  compact_ = compact;
  updateGeometry();
  update();
}

void PrimaryButton::setSymbol(std::optional<Symbol> symbol) {
  if (symbol == symbol_) return;
  symbol_ = symbol;
  updateGeometry();
  update();
}

void PrimaryButton::setSymbolSide(int side) {
  symbolSide_ = side;
  updateGeometry();
  update();
}

void PrimaryButton::setFullWidth(bool fullWidth) {
  fullWidth_ = fullWidth;
  // Full width only stretches across; the height stays fixed.
  setSizePolicy(fullWidth ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
  updateGeometry();
}

// A fixed colour, the same in the dark and the light shade.
QColor PrimaryButton::focusColor() { return QColor(0x35, 0x84, 0xe4); }

QFont PrimaryButton::titleFont() const {
  return fontFor(style_ == Style::quiet ? TextStyle::bodyMedium : TextStyle::button);
}

QSize PrimaryButton::inset() const {
  if (style_ == Style::quiet) return {10, 6};
  return compact_ ? QSize(15, 7) : QSize(22, 10);
}

QMargins PrimaryButton::outlineMargins() const {
  return {kFocusRoom, kFocusRoom, kFocusRoom, style_ == Style::primary ? kShadowBelow : kFocusRoom};
}

QSize PrimaryButton::contentSize() const {
  const QFontMetrics fm(titleFont());
  const int symbolSide = symbolSide_.value_or(fm.height() * 3 / 4);
  int width = fm.horizontalAdvance(text());
  // The gap is added only when there is a title, so a symbol-only button is the symbol plus the
  // inset.
  if (symbol_) width += symbolSide + (text().isEmpty() ? 0 : kSymbolGap);
  return {width, std::max(fm.height(), symbol_ ? symbolSide : 0)};
}

QSize PrimaryButton::sizeHint() const {
  const QSize content = contentSize();
  const QSize in = inset();
  const QMargins m = outlineMargins();
  // Example: a compact primary button with a 50-wide title, a 17-high line and no symbol is 50 +
  // 2×15 + 6 + 6 = 92 wide and 17 + 2×7 + 6 + 12 = 49 high.
  return {content.width() + 2 * in.width() + m.left() + m.right(),
          content.height() + 2 * in.height() + m.top() + m.bottom()};
}

QSize PrimaryButton::minimumSizeHint() const { return sizeHint(); }

QRectF PrimaryButton::capsuleRect() const { return QRectF(rect().marginsRemoved(outlineMargins())); }

void PrimaryButton::paintSymbolAt(QPainter& painter, const QRectF& box, const QColor& color) {
  if (symbol_) paintSymbol(painter, *symbol_, box, color);
}

void PrimaryButton::focusInEvent(QFocusEvent* event) {
  focus_.focusIn(event->reason());
  QAbstractButton::focusInEvent(event);
}

void PrimaryButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF capsule = capsuleRect();
  const qreal radius = capsule.height() / 2;
  // The opacity dims everything drawn after it, shadow, capsule and text alike.
  if (!isEnabled()) p.setOpacity(0.45);
  else if (isDown()) p.setOpacity(0.75);

  QColor textColor;
  switch (style_) {
    case Style::primary: {
      // A soft shadow: layers of the capsule, 5 below, spreading and fading.
      QColor shadow = swatchColor(Swatch::accent, *this);
      // Six copies of the capsule, each at 0.35/6 alpha, overlap so the shadow is densest near the
      // capsule; the widest (i = 6) reaches 5.4 to the sides and 5 + 5.4 = 10.4 below, inside the
      // 12 kept below.
      for (int i = 6; i >= 1; --i) {
        shadow.setAlphaF(0.35 / 6.0);
        p.setPen(Qt::NoPen);
        p.setBrush(shadow);
        const QRectF layer = capsule.translated(0, 5).adjusted(-i * 0.9, -i * 0.6, i * 0.9, i * 0.9);
        p.drawRoundedRect(layer, layer.height() / 2, layer.height() / 2);
      }
      p.setBrush(swatchColor(Swatch::accent, *this));
      p.drawRoundedRect(capsule, radius, radius);
      textColor = swatchColor(Swatch::onAccent, *this);
      break;
    }
    case Style::secondary:
      p.setPen(Qt::NoPen);
      p.setBrush(swatchColor(Swatch::surfaceRaised, *this));
      p.drawRoundedRect(capsule, radius, radius);
      textColor = swatchColor(Swatch::textPrimary, *this);
      break;
    case Style::quiet:
      textColor = swatchColor(Swatch::textSecondary, *this);
      break;
  }

  const QSize content = contentSize();
  const QFontMetricsF fm(titleFont());
  double x = capsule.center().x() - content.width() / 2.0;
  // Full-width quiet buttons start their content at the left inset instead of centring it.
  if (fullWidth_ && style_ == Style::quiet) x = capsule.left() + inset().width();
  if (symbol_) {
    const double side = symbolSide_ ? *symbolSide_ : fm.height() * 0.75;
    paintSymbolAt(p, QRectF(x, capsule.center().y() - side / 2, side, side), textColor);
    x += side + (text().isEmpty() ? 0 : kSymbolGap);
  }
  p.setFont(titleFont());
  p.setPen(textColor);
  p.drawText(QRectF(x, capsule.top(), capsule.right() - x, capsule.height()), Qt::AlignVCenter | Qt::AlignLeft,
             text());

  // Opacity goes back to 1 so the ring is not dimmed along with a pressed button.
  if (showsFocus()) {
    p.setOpacity(1);
    p.setPen(QPen(focusColor(), 3));
    p.setBrush(Qt::NoBrush);
    // A pen 3 wide centred 4.5 outside the capsule covers 3 to 6 outside it, exactly the room
    // kFocusRoom keeps.
    const QRectF ring = capsule.adjusted(-4.5, -4.5, 4.5, 4.5);
    p.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
  }
}

}  // namespace kv
