#pragma once
// The details section under the main card: "Library", "Network" (only with
// rows), "On the Synology", "Technical", "Recent activity" with the log box,
// then "Copy diagnostics" across the width.
//
// A section's title is upper-cased (subhead bold, 0.6 of letter spacing,
// `textTertiary`) and a header for assistive technology; each row is the
// label (`textSecondary`) and, at least 12 apart, the value (`textPrimary`,
// selectable, aligned to the trailing edge when it wraps), one element for
// assistive technology. The log box shows the last 60 lines in the
// monospaced family at 10.5, selectable, 140 high, on a `surface` rounded
// rectangle, scrolled to the end when it opens and whenever lines arrive
// while it was at the end.
#include <QWidget>
#include <functional>
#include <vector>

#include "ui/DetailsSnapshot.h"

class QLabel;
class QPlainTextEdit;
class QVBoxLayout;

namespace kv {

class PrimaryButton;

class DetailsView final : public QWidget {
  Q_OBJECT
 public:
  explicit DetailsView(std::function<void()> onCopyDiagnostics, QWidget* parent = nullptr);

  void setSnapshot(const DetailsSnapshot& snapshot);

  // For tests and assistive technology: the section titles shown, the rows
  // of one section as label and value, the log box.
  QStringList sectionTitles() const;
  std::vector<std::pair<QString, QString>> rows(const QString& sectionTitle) const;
  QPlainTextEdit* logBox() const { return log_; }
  PrimaryButton* copyButton() const { return copy_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void scrollLogToEnd();
  struct Section {
    QWidget* box = nullptr;
    QLabel* title = nullptr;
    QVBoxLayout* rows = nullptr;
    std::vector<DetailRow> shown;
  };
  Section makeSection(const QString& title);
  void fill(Section& section, const std::vector<DetailRow>& rows);

  Section library_, network_, destination_, technical_, activity_;
  QPlainTextEdit* log_;
  PrimaryButton* copy_;
  std::vector<std::string> shownLog_;
};

}  // namespace kv
