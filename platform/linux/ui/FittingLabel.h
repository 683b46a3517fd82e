#pragma once
// A one-line text that shrinks to fit its width, down to a smallest scale of
// its font (0.9 for the card's headline), and beyond that is cut short with
// an ellipsis. Centred.
#include <QWidget>

namespace kv {

class FittingLabel final : public QWidget {
  Q_OBJECT
 public:
  FittingLabel(QFont font, double smallestScale, QWidget* parent = nullptr);

  void setText(const QString& text);
  QString text() const { return text_; }
  // The font size the text is drawn at in the present width, in pixels, and
  // the text as drawn (elided when even the smallest size is too wide).
  double fittedPixelSize() const;
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QFont fittedFont() const;

  QFont font_;
  double smallestScale_;
  QString text_;
};

}  // namespace kv
