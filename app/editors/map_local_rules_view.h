#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QToolButton>
#include <functional>

#include "app/editors/rule_editor_kit.h"
#include "shared/rules/map_local_rule.h"

namespace wirelark {

class RulesDocument;

// One map-local rule: method, status, content type, body and extra headers, edited in place.
// Every control writes one change of the rule (found by id) into the rules model.
class MapLocalRuleCard : public RuleListCard<MapLocalRule> {
  Q_OBJECT

 public:
  MapLocalRuleCard(QString id, RulesDocument& document, std::function<void()> onDelete,
                   QWidget* parent = nullptr);

  // Shows the rule as the model holds it, leaving a field the user is typing in alone.
  void show(const MapLocalRule& rule);
  // Removes header `index` on a later turn; it then removes that header, found again by its name
  // and value, or nothing when it is gone.
  void removeHeader(int index);

  RuleField* statusField() const { return status_; }
  RuleField* contentTypeField() const { return contentType_; }
  QPlainTextEdit* bodyEditor() const { return body_; }
  QToolButton* addHeaderButton() const { return addHeader_; }
  int headerRowCount() const { return static_cast<int>(rows_.size()); }
  RuleField* headerNameField(int index) const { return rows_.at(index).name; }
  RuleField* headerValueField(int index) const { return rows_.at(index).value; }
  QToolButton* removeHeaderButton(int index) const { return rows_.at(index).remove; }
  QLabel* headersNote() const { return headersNote_; }

 private:
  struct HeaderRow {
    QWidget* row;
    RuleField* name;
    RuleField* value;
    QToolButton* remove;
  };

  void commitStatus();
  void rebuildHeaderRows(size_t count);
  void headerNameEdited(int index, const QString& text);
  void headerValueEdited(int index, const QString& text);

  RuleField* status_;
  RuleField* contentType_;
  QPlainTextEdit* body_;
  QToolButton* addHeader_;
  QVBoxLayout* headerRows_;
  std::vector<HeaderRow> rows_;
  QLabel* headersNote_;
  bool showing_ = false;
};

// The Map Local screen: adds rules by pattern and lists them as cards.
class MapLocalRulesView : public RuleListScreen<MapLocalRuleCard> {
  Q_OBJECT

 public:
  explicit MapLocalRulesView(RulesDocument& document, QWidget* parent = nullptr);

  QLineEdit* draftField() const { return draft_; }
  QToolButton* addButton() const { return add_; }
  QLabel* emptyNote() const { return emptyNote_; }

  void addRule();

 private:
  void draftChanged();

  RuleField* draft_;
  QToolButton* add_;
  QLabel* emptyNote_;
};

}  // namespace wirelark
