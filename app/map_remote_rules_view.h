#pragma once

#include <QLabel>
#include <QPushButton>
#include <optional>

#include "app/rule_editor_kit.h"
#include "shared/rules/map_remote_rule.h"

namespace wirelark {

class RulesDocument;

// Two lines: a request URL and the URL it becomes.
class ArrowPreview : public QWidget {
 public:
  explicit ArrowPreview(QWidget* parent = nullptr);
  void show(const QString& from, const QString& to);
  QString from() const { return from_->text(); }
  QString to() const { return to_->text(); }

 private:
  QLabel* from_;
  QLabel* to_;
};

// One map-remote rule: method, destination, a live preview, the routing note and three options.
class MapRemoteRuleCard : public RuleCard {
  Q_OBJECT

 public:
  MapRemoteRuleCard(QString id, RulesDocument& document, std::function<void()> onDelete,
                    QWidget* parent = nullptr);

  // Whether the request the pattern names stays on its server, as one sentence; none when the
  // rule is incomplete or its pattern names no host.
  static std::optional<QString> routingNote(const MapRemoteRule& rule);

  void show(const MapRemoteRule& rule);

  RuleCardHeader* header() const { return header_; }
  MethodMenu* methodMenu() const { return method_; }
  RuleField* destinationField() const { return destination_; }
  ArrowPreview* preview() const { return preview_; }
  QLabel* previewHint() const { return hint_; }
  QLabel* routingLabel() const { return routing_; }
  QPushButton* optionsButton() const { return options_; }
  QWidget* optionsPanel() const { return optionsPanel_; }
  ExplainedToggle* keepPath() const { return keepPath_; }
  ExplainedToggle* keepQuery() const { return keepQuery_; }
  ExplainedToggle* keepHost() const { return keepHost_; }
  QLabel* disabledNote() const { return disabledNote_; }

 private:
  void edit(const std::function<void(MapRemoteRule&)>& change);

  QString id_;
  RulesDocument& document_;
  MethodMenu* method_;
  RuleCardHeader* header_;
  RuleField* destination_;
  ArrowPreview* preview_;
  QLabel* hint_;
  QWidget* routingRow_;
  QLabel* routing_;
  QPushButton* options_;
  QWidget* optionsPanel_;
  ExplainedToggle* keepPath_;
  ExplainedToggle* keepQuery_;
  ExplainedToggle* keepHost_;
  QLabel* disabledNote_;
};

// The Map Remote screen: an add form with a live preview and the rules as cards.
class MapRemoteRulesView : public RuleScreen {
  Q_OBJECT

 public:
  explicit MapRemoteRulesView(RulesDocument& document, QWidget* parent = nullptr);

  RuleField* patternField() const { return pattern_; }
  RuleField* destinationField() const { return destination_; }
  QPushButton* addButton() const { return add_; }
  ArrowPreview* draftPreviewBox() const { return draftPreview_; }
  QWidget* emptyState() const { return empty_; }
  MapRemoteRuleCard* card(const QString& id) const { return cards_.card(id); }
  size_t cardCount() const { return cards_.size(); }

  bool canAdd() const;
  std::optional<QString> draftPreview() const;
  void addRule();
  void deleteRule(const QString& id);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  void draftChanged();

  RulesDocument& document_;
  RuleField* pattern_;
  RuleField* destination_;
  ArrowPreview* draftPreview_;
  QPushButton* add_;
  RulesEmptyState* empty_;
  QVBoxLayout* cardsLayout_;
  CardList<MapRemoteRuleCard> cards_;
};

}  // namespace wirelark
