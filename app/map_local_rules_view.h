#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QToolButton>
#include <functional>

#include "app/rule_editor_kit.h"
#include "shared/rules/map_local_rule.h"

namespace wirelark {

class RulesDocument;

// One map-local rule: method, status, content type, body and extra headers, edited in place.
// Every control writes one change of the rule (found by id) into the rules model.
class MapLocalRuleCard : public RuleCard {
  Q_OBJECT

 public:
  MapLocalRuleCard(QString id, RulesDocument& document, std::function<void()> onDelete,
                   QWidget* parent = nullptr);

  // Shows the rule as the model holds it, leaving a field the user is typing in alone.
  void show(const MapLocalRule& rule);
  // Removes header `index` on a later turn; it then removes that header, found again by its name
  // and value, or nothing when it is gone.
  void removeHeader(int index);

  RuleCardHeader* header() const { return header_; }
  MethodMenu* methodMenu() const { return method_; }
  RuleField* statusField() const { return status_; }
  RuleField* contentTypeField() const { return contentType_; }
  QPlainTextEdit* bodyEditor() const { return body_; }
  QToolButton* addHeaderButton() const { return addHeader_; }
  int headerRowCount() const { return static_cast<int>(rows_.size()); }
  RuleField* headerNameField(int index) const { return rows_.at(index).name; }
  RuleField* headerValueField(int index) const { return rows_.at(index).value; }
  QToolButton* removeHeaderButton(int index) const { return rows_.at(index).remove; }
  QLabel* headersNote() const { return headersNote_; }
  QLabel* disabledNote() const { return disabledNote_; }

 private:
  struct HeaderRow {
    QWidget* row;
    RuleField* name;
    RuleField* value;
    QToolButton* remove;
  };

  void edit(const std::function<void(MapLocalRule&)>& change);
  const MapLocalRule* current() const;
  void commitStatus();
  void rebuildHeaderRows(size_t count);
  void headerNameEdited(int index, const QString& text);
  void headerValueEdited(int index, const QString& text);

  QString id_;
  RulesDocument& document_;
  RuleCardHeader* header_;
  MethodMenu* method_;
  RuleField* status_;
  RuleField* contentType_;
  QPlainTextEdit* body_;
  QToolButton* addHeader_;
  QVBoxLayout* headerRows_;
  std::vector<HeaderRow> rows_;
  QLabel* headersNote_;
  QLabel* disabledNote_;
  bool showing_ = false;
};

// The Map Local screen: adds rules by pattern and lists them as cards.
class MapLocalRulesView : public RuleScreen {
  Q_OBJECT

 public:
  explicit MapLocalRulesView(RulesDocument& document, QWidget* parent = nullptr);

  QLineEdit* draftField() const { return draft_; }
  QToolButton* addButton() const { return add_; }
  QLabel* emptyNote() const { return emptyNote_; }
  MapLocalRuleCard* card(const QString& id) const { return cards_.card(id); }
  size_t cardCount() const { return cards_.size(); }

  void addRule();
  // Queued: the card asking is still inside its button's click.
  void deleteRule(const QString& id);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  void draftChanged();

  RulesDocument& document_;
  RuleField* draft_;
  QToolButton* add_;
  RuleCard* emptyCard_;
  QLabel* emptyNote_;
  QVBoxLayout* cardsLayout_;
  CardList<MapLocalRuleCard> cards_;
};

}  // namespace wirelark
