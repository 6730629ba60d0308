#pragma once

#include <QLabel>
#include <QPushButton>
#include <optional>

#include "app/editors/rule_editor_kit.h"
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
class MapRemoteRuleCard : public RuleListCard<MapRemoteRule> {
  Q_OBJECT

 public:
  MapRemoteRuleCard(QString id, RulesDocument& document, std::function<void()> onDelete,
                    QWidget* parent = nullptr);

  // Whether the request the pattern names stays on its server, as one sentence; none when the
  // rule is incomplete or its pattern names no host.
  static std::optional<QString> routingNote(const MapRemoteRule& rule);

  void show(const MapRemoteRule& rule);

  RuleField* destinationField() const { return destination_; }
  ArrowPreview* preview() const { return preview_; }
  QLabel* previewHint() const { return hint_; }
  QLabel* routingLabel() const { return routing_; }
  QPushButton* optionsButton() const { return options_; }
  QWidget* optionsPanel() const { return optionsPanel_; }
  ExplainedToggle* keepPath() const { return keepPath_; }
  ExplainedToggle* keepQuery() const { return keepQuery_; }
  ExplainedToggle* keepHost() const { return keepHost_; }

 private:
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
};

// The Map Remote screen: an add form with a live preview and the rules as cards.
class MapRemoteRulesView : public RuleListScreen<MapRemoteRuleCard> {
  Q_OBJECT

 public:
  explicit MapRemoteRulesView(RulesDocument& document, QWidget* parent = nullptr);

  RuleField* patternField() const { return pattern_; }
  RuleField* destinationField() const { return destination_; }
  QPushButton* addButton() const { return add_; }
  ArrowPreview* draftPreviewBox() const { return draftPreview_; }

  bool canAdd() const;
  std::optional<QString> draftPreview() const;
  void addRule();

 private:
  void draftChanged();

  RuleField* pattern_;
  RuleField* destination_;
  ArrowPreview* draftPreview_;
  QPushButton* add_;
};

}  // namespace wirelark
