#pragma once
// The main window's face once setup is done, a centred column 18 apart: the
// progress ring; the headline (title style, one line, shrinking to 90 % to
// fit) over the subline (body, `textSecondary`, after an amber attention
// mark when it reports a problem), read together as one element; the
// connection and schedule pills 10 apart; the main button (primary style,
// pressed by Return); the details toggle and, while it is on, the details.
//
// The main button shows the attention action's title when there is one
// ("Update login", "Sign in", …, no symbol) and calls `onAttention`;
// otherwise the card's primary action ("Pause" with a pause symbol, "Resume"
// with play, "Sync now" with a turning arrow) and calls `onPrimary`.
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/CardCopy.h"
#include "ui/ConnectionPill.h"
#include "ui/DetailsSnapshot.h"

namespace kv {

class DetailsToggle;
class DetailsView;
class FittingLabel;
class Pill;
class PrimaryButton;
class ProgressRing;
class SublineText;

struct CardContent {
  CardCopy card;
  ConnectionPill connection = ConnectionPill::notConnected();
  std::string scheduleText;
  std::optional<std::string> attentionTitle;
  bool detailsShown = false;
  DetailsSnapshot details;  // read only while detailsShown
  bool reduceMotion = false;
};

struct CardActions {
  std::function<void()> onAttention;
  std::function<void()> onPrimary;
  std::function<void(bool)> onShowDetails;
  std::function<void()> onCopyDiagnostics;
};

class StatusCard final : public QWidget {
  Q_OBJECT
 public:
  explicit StatusCard(CardActions actions, QWidget* parent = nullptr);

  void setContent(const CardContent& content);

  ProgressRing* ring() const { return ring_; }
  FittingLabel* headline() const { return headline_; }
  SublineText* subline() const { return subline_; }
  Pill* connectionPill() const { return connection_; }
  Pill* schedulePill() const { return schedule_; }
  PrimaryButton* mainButton() const { return main_; }
  DetailsToggle* detailsToggle() const { return toggle_; }
  DetailsView* details() const { return details_; }
  QWidget* texts() const { return texts_; }

 private:
  CardActions actions_;
  bool attentionMode_ = false;
  ProgressRing* ring_;
  QWidget* texts_;
  FittingLabel* headline_;
  SublineText* subline_;
  Pill* connection_;
  Pill* schedule_;
  PrimaryButton* main_;
  DetailsToggle* toggle_;
  DetailsView* details_;
};

}  // namespace kv
