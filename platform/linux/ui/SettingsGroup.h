#pragma once
// One group of the settings form: its title above a rounded `surface` box
// whose rows are separated by hairlines. A row is a label on the left and
// its controls on the right; a full-width row holds any widget; a note is an
// explanatory text (callout, `textSecondary`) that wraps.
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace kv {

class SettingsGroup final : public QWidget {
  Q_OBJECT
 public:
  SettingsGroup(const QString& title, QWidget* parent = nullptr);

  // A row "label … controls"; returns the row (to show or hide it).
  QWidget* addRow(const QString& label, std::initializer_list<QWidget*> controls);
  // A row holding `content` across the width.
  QWidget* addWide(QWidget* content);
  // A note row; returns its label (whose row is its parent's parent).
  QLabel* addNote(const QString& text, Qt::Alignment alignment = Qt::AlignLeft);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QWidget* addRowWidget(QWidget* row);

  QWidget* box_;
  QVBoxLayout* rows_;
};

}  // namespace kv
