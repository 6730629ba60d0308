#pragma once

#include <QButtonGroup>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <optional>

#include "app/editors/rule_editor_kit.h"
#include "app/kit/segmented_tabs.h"
#include "shared/rules/rewrite_rule.h"

namespace wirelark {

class RulesDocument;

// Where one edit lives: its rule and its own id. Every read looks both up again in the rules
// model, so a sheet or row never writes into an edit that has gone.
struct RewriteEditRef {
  QString ruleID;
  QString actionID;
  QString id() const { return ruleID + actionID; }
};

// The small "REQ" / "RES" badge.
class PhasePill : public QLabel {
 public:
  explicit PhasePill(RewritePhase phase, QWidget* parent = nullptr);
  void show(RewritePhase phase);
};

// One edit on a rule card: phase, sentence, on/off check and remove.
class ActionRow : public QWidget {
  Q_OBJECT

 public:
  explicit ActionRow(QWidget* parent = nullptr);
  void show(const RewriteAction& action);
  QPushButton* mainArea() const { return main_; }
  QToolButton* check() const { return check_; }
  QToolButton* removeButton() const { return remove_; }
  QString sentence() const { return sentence_->text(); }
  QString phaseText() const { return pill_->text(); }

 signals:
  void tapped();
  void toggled();
  void removeRequested();

 private:
  QPushButton* main_;
  PhasePill* pill_;
  QLabel* sentence_;
  QToolButton* check_;
  QToolButton* remove_;
};

// The window-modal sheet that edits one rewrite edit in place, with its live effect sentence.
class RewriteActionSheet : public QDialog {
  Q_OBJECT

 public:
  RewriteActionSheet(RewriteEditRef edit, RulesDocument& document, QWidget* parent = nullptr);

  // Which field groups the target and operation use.
  struct Fields {
    bool name = false;
    bool match = false;
    bool value = false;
  };
  static Fields fields(const RewriteAction& action);
  static QString valueLabel(const RewriteAction& action);
  static QString valuePlaceholder(RewriteTarget target);

  void setPhase(RewritePhase phase);
  void setTarget(RewriteTarget target);
  void setOperation(RewriteOperation operation);

  // The edit as the rules hold it; the substitute edit when it has gone.
  RewriteAction action() const;
  const RewriteEditRef& ref() const { return ref_; }

  // The WHEN segment of a side; the highlighted one is always the edit's side.
  QAbstractButton* phaseButton(RewritePhase phase) const;
  // The side the WHEN tabs highlight; none when no segment is.
  std::optional<RewritePhase> shownPhase() const;
  QStringList changeRows() const;
  QStringList howRows() const;
  QPushButton* changeRow(const QString& title) const;
  QPushButton* howRow(const QString& title) const;
  QWidget* detailsSection() const { return details_; }
  RuleField* nameField() const { return name_; }
  QLabel* nameLabel() const { return nameLabel_; }
  QWidget* nameGroup() const { return nameGroup_; }
  RuleField* matchField() const { return match_; }
  QWidget* matchGroup() const { return matchGroup_; }
  QCheckBox* regexSwitch() const { return regex_; }
  QLabel* regexNote() const { return regexNote_; }
  QWidget* valueGroup() const { return valueGroup_; }
  QLabel* valueLabelWidget() const { return valueLabel_; }
  RuleField* valueField() const { return value_; }
  QPlainTextEdit* bodyEditor() const { return body_; }
  QLabel* result() const { return result_; }
  QPushButton* doneButton() const { return done_; }

 private:
  void write(const std::function<void(RewriteAction&)>& change);
  void refresh();
  void rebuildChoices(QVBoxLayout* layout, std::vector<QPushButton*>& rows,
                      const QStringList& titles);

  RewriteEditRef ref_;
  RulesDocument& document_;
  QScrollArea* scroll_;
  SegmentedTabs<RewritePhase::Value>* phases_ = nullptr;
  QVBoxLayout* changeLayout_;
  QVBoxLayout* howLayout_;
  std::vector<QPushButton*> changeButtons_;
  std::vector<QPushButton*> howButtons_;
  std::vector<RewriteTarget> shownTargets_;
  std::vector<RewriteOperation> shownOperations_;
  QWidget* details_;
  QWidget* nameGroup_;
  QLabel* nameLabel_;
  RuleField* name_;
  QWidget* matchGroup_;
  RuleField* match_;
  QCheckBox* regex_;
  QLabel* regexNote_;
  QWidget* valueGroup_;
  QLabel* valueLabel_;
  RuleField* value_;
  QPlainTextEdit* body_;
  QWidget* resultCard_;
  QLabel* result_;
  QPushButton* done_;
  bool showing_ = false;
};

// One rewrite rule: switch, method, name, its edits as rows and a menu that adds an edit.
class RewriteRuleCard : public RuleListCard<RewriteRule> {
  Q_OBJECT

 public:
  RewriteRuleCard(QString id, RulesDocument& document, std::function<void()> onDelete,
                  std::function<void(const QString&)> onEditAction, QWidget* parent = nullptr);

  static QString actionCountText(const RewriteRule& rule);

  void show(const RewriteRule& rule);
  void add(RewritePhase phase, RewriteTarget target);
  void toggle(const QString& actionID);
  // Queued: the row asking is still inside its button's click.
  void removeAction(const QString& actionID);

  RuleField* nameField() const { return name_; }
  QToolButton* addEditButton() const { return addEdit_; }
  int rowCount() const { return static_cast<int>(rows_.size()); }
  ActionRow* row(int index) const { return rows_.at(index).second; }

 private:
  std::function<void(const QString&)> onEditAction_;
  RuleField* name_;
  QVBoxLayout* rowsLayout_;
  std::vector<std::pair<QString, ActionRow*>> rows_;
  QToolButton* addEdit_;
};

// The Rewrite screen: add rules by pattern, edit them as cards, open an edit in the sheet.
class RewriteRulesView : public RuleListScreen<RewriteRuleCard> {
  Q_OBJECT

 public:
  explicit RewriteRulesView(RulesDocument& document, QWidget* parent = nullptr);
  ~RewriteRulesView() override;

  RuleField* patternField() const { return pattern_; }
  QPushButton* addButton() const { return add_; }
  RewriteActionSheet* sheet() const { return sheet_; }

  void addRule();
  void openEdit(const QString& ruleID, const QString& actionID);

 private:
  void draftChanged();

  RuleField* pattern_;
  QPushButton* add_;
  RewriteActionSheet* sheet_ = nullptr;
};

}  // namespace wirelark
