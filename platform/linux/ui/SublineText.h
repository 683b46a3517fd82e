#pragma once
// The card's second line: the text (body, `textSecondary`) wrapped to the
// width and centred line by line, after an amber exclamation mark in a
// circle when it reports something that needs the user (the mark sits on
// the first line, before its text). Its height follows the text at its
// fixed width.
#include <QWidget>

namespace kv {

class SublineText final : public QWidget {
  Q_OBJECT
 public:
  SublineText(int width, QWidget* parent = nullptr);

  void setContent(const QString& text, bool attention);
  QString text() const { return text_; }
  bool showsAttention() const { return attention_; }
  // How many lines the text takes.
  int lineCount() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  struct Line {
    int start, length;
    double width;
  };
  std::vector<Line> lines() const;

  QString text_;
  bool attention_ = false;
};

}  // namespace kv
