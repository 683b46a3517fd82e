#pragma once
// The transient line over the top of the main window's content: an
// information sign and the notice (callout, `textSecondary`), inset 28 at
// the sides and 18 vertically, across the width, on a `surface` band with a
// hairline below. It fades in and out over 0.2 s unless motion is reduced. One
// element for assistive technology.
#include <QWidget>

class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;

namespace kv {

class NoticeLine final : public QWidget {
  Q_OBJECT
 public:
  explicit NoticeLine(QWidget* parent = nullptr);

  // Shows `text`, or fades away with none.
  void setNotice(const std::optional<QString>& text, bool reduceMotion);
  QString text() const;
  bool isShowing() const { return showing_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QLabel* label_;
  QGraphicsOpacityEffect* opacity_;
  QPropertyAnimation* fade_;
  bool showing_ = false;
};

}  // namespace kv
