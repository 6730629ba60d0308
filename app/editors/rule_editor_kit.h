#pragma once

#include <QCheckBox>
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "app/editors/rules_document.h"
#include "app/kit/card.h"
#include "app/kit/group_caption.h"
#include "app/kit/h_divider.h"
#include "app/kit/screen.h"
#include "app/kit/theme.h"
#include "app/shell/platform.h"

namespace wirelark {

// Turns what a user typed into the pattern a rule stores.
struct PatternInput {
  // Trims every white-space character (line breaks included) from both ends, then drops one
  // leading "https://" and after it one leading "http://", in any letter case. Pure.
  static QString normalise(const QString& typed);
  // The same scheme steps after trimming only horizontal blanks (spaces, tabs and the other
  // space characters), as the pattern lists and the Map Local form do: a line break stays.
  static QString normaliseKeepingLineBreaks(const QString& typed);
  // Horizontal blanks removed from both ends.
  static QString trimBlanks(const QString& text);
};

// The single-line text field of the rule editors.
class RuleField : public QLineEdit {
  Q_OBJECT

 public:
  RuleField(const QString& placeholder, const QFont& font, PlatformKeyboard keyboard,
            std::function<void()> submit = {}, QWidget* parent = nullptr);

  // Shows `text` unless the field already shows it, so a model update that echoes the user's own
  // typing leaves the cursor where it was.
  void showText(const QString& text);
  // Marks a value the field refused (kept out of the rules); cleared by the next accepted one.
  void setRefused(bool refused);
  bool isRefused() const { return refused_; }

 private:
  void restyle();
  bool refused_ = false;
};

// The caption above a field.
class FieldLabel : public QLabel {
 public:
  explicit FieldLabel(const QString& text, QWidget* parent = nullptr);
};

// A text in one of the theme's fonts and colours, wrapping when asked.
QLabel* makeText(const QString& text, const QFont& font, const QColor& color, bool wraps = true);

// The card of the rule screens is the shared kit's.
using RuleCard = Card;

// A rule screen: the shared page scaffold over the one rules model, with a caption-and-card
// helper. Showing the screen reads the rules from disk again: another process may have saved them
// while it was hidden.
class RuleScreen : public Screen {
 public:
  RuleScreen(const QString& title, const QString& subtitle, RulesDocument& document,
             QWidget* parent = nullptr)
      : Screen(title, subtitle, nullptr, nullptr, parent), document_(document) {}
  QVBoxLayout* content() const { return contentLayout(); }
  // Adds a caption and the card under it.
  void addGroup(const QString& caption, QWidget* card);

 protected:
  void showEvent(QShowEvent* event) override;

  RulesDocument& document_;
};

// A row of a pattern-syntax card: the pattern in the code font, what it matches beside it.
QWidget* makeSyntaxRow(const QString& pattern, const QString& meaning);

// The full-width "add" button of the rule forms: a plus and a text, blue while it can add.
QPushButton* makeWideAddButton(const QString& text);
void tintWideAddButton(QPushButton* button, bool enabled);

// A plain button showing one symbol in a 44 by 44 hit area.
QToolButton* makeIconButton(std::string_view symbol, const QString& label, const QColor& tint,
                            int size);
void tintIconButton(QToolButton* button, std::string_view symbol, const QColor& tint);
// Draws a widget at an opacity (1.0 removes the effect).
void setOpacity(QWidget* widget, double opacity);
double opacityOf(const QWidget* widget);

// The card that explains the pattern language with four examples.
class PatternSyntaxCard : public RuleCard {
 public:
  explicit PatternSyntaxCard(QWidget* parent = nullptr);
};

// A switch with a title and an explanation under it.
class ExplainedToggle : public QWidget {
  Q_OBJECT

 public:
  ExplainedToggle(const QString& title, const QString& detail, QWidget* parent = nullptr);
  bool isOn() const { return toggle_->isChecked(); }
  // Shows the model's value without reporting it as an edit.
  void showOn(bool on);
  QCheckBox* toggle() const { return toggle_; }

 signals:
  void edited(bool on);

 private:
  QCheckBox* toggle_;
};

// The top row of a rule card: method menu, title and subtitle, the on/off switch and delete.
class RuleCardHeader : public QWidget {
  Q_OBJECT

 public:
  RuleCardHeader(QWidget* methodMenu, QWidget* parent = nullptr);
  void show(const QString& title, const QString& subtitle, bool enabled);
  QCheckBox* enabledToggle() const { return enabled_; }
  QToolButton* deleteButton() const { return delete_; }
  QString title() const { return fullTitle_; }
  QLabel* subtitleLabel() const { return subtitle_; }

 signals:
  void enabledEdited(bool enabled);
  void deleteRequested();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elideTitle();
  QString fullTitle_;
  QLabel* title_;
  QLabel* subtitle_;
  QCheckBox* enabled_;
  QToolButton* delete_;
};

// What an empty rule list shows.
class RulesEmptyState : public RuleCard {
 public:
  RulesEmptyState(std::string_view symbol, const QString& title, const QString& detail,
                  QWidget* parent = nullptr);
};

// Said when the engine did not confirm a reload; hidden (taking no space) otherwise.
class RulesApplyWarning : public RuleCard {
 public:
  explicit RulesApplyWarning(QWidget* parent = nullptr);
  void setShowing(bool showing) { setVisible(showing); }
};

// The method picker of the rule cards: a badge that opens a menu, "*" shown as "ANY".
class MethodMenu : public QToolButton {
  Q_OBJECT

 public:
  // The eight choices every rule card offers.
  static const QStringList& ruleMethods();
  static QString shownText(const QString& method);

  explicit MethodMenu(QStringList options = ruleMethods(), QWidget* parent = nullptr);
  void showMethod(const QString& method);
  QString method() const { return method_; }
  // The menu's entry for the option, for tests and the accessibility tree.
  QAction* entry(const QString& option) const;

 signals:
  void chosen(const QString& method);

 private:
  QStringList options_;
  QString method_;
};

// The cards of a rule list, kept by rule id: a refresh updates each card in place (so a field
// being typed in keeps its focus and cursor), adds cards for new ids, drops cards whose rule is
// gone and keeps the stored order.
template <typename CardType>
class CardList {
 public:
  explicit CardList(QVBoxLayout* layout) : layout_(layout) {}

  // `ids` in stored order; `create` makes the card for a new id; every card present afterwards is
  // handed to `show` with its index.
  template <typename Create, typename Show>
  void sync(const QStringList& ids, Create create, Show show) {
    for (auto it = cards_.begin(); it != cards_.end();) {
      if (ids.contains(it->first)) {
        ++it;
        continue;
      }
      // The card's own delete button may be on the stack: delete once the event loop is back.
      layout_->removeWidget(it->second);
      it->second->hide();
      it->second->deleteLater();
      it = cards_.erase(it);
    }
    for (int i = 0; i < ids.size(); ++i) {
      CardType*& card = cards_[ids[i]];
      if (!card) card = create(ids[i]);
      if (layout_->indexOf(card) != i) {
        layout_->removeWidget(card);
        layout_->insertWidget(i, card);
      }
      show(card, i);
    }
  }
  CardType* card(const QString& id) const {
    auto it = cards_.find(id);
    return it == cards_.end() ? nullptr : it->second;
  }
  size_t size() const { return cards_.size(); }

 private:
  QVBoxLayout* layout_;
  std::map<QString, CardType*> cards_;
};

// A new rule or edit id: an upper-case UUID.
QString newRuleID();

// One list of rules in the rules document (map local, map remote, rewrite).
template <typename Rule>
using RuleList = std::vector<Rule> CaptureRules::*;

// The card of one rule of a list. Every write finds the rule again by id in the rules model, so a
// card never writes into a rule that has gone. It starts with the header (method menu, title,
// on/off switch, delete), which writes the method and the switch itself; the card adds its own rows
// under it and then the note a disabled rule shows.
template <typename RuleType>
class RuleListCard : public RuleCard {
 public:
  using Rule = RuleType;

  RuleCardHeader* header() const { return header_; }
  MethodMenu* methodMenu() const { return method_; }
  QLabel* disabledNote() const { return disabledNote_; }

 protected:
  RuleListCard(QString id, RulesDocument& document, RuleList<Rule> list,
               std::function<void()> onDelete, const QString& disabledText, int spacing,
               QWidget* parent)
      : RuleCard(spacing, 16, parent),
        id_(std::move(id)),
        document_(document),
        list_(list),
        method_(new MethodMenu),
        header_(new RuleCardHeader(method_)),
        disabledNote_(makeText(disabledText, Fonts::rowSub(), Palette::textDim())) {
    contentLayout()->addWidget(header_);
    connect(method_, &MethodMenu::chosen, this, [this](const QString& method) {
      edit([&](Rule& r) { r.method = method.toStdString(); });
    });
    connect(header_, &RuleCardHeader::enabledEdited, this,
            [this](bool on) { edit([on](Rule& r) { r.enabled = on; }); });
    connect(header_, &RuleCardHeader::deleteRequested, this,
            [onDelete = std::move(onDelete)] { onDelete(); });
  }

  // The card's last row.
  void addDisabledNote() { contentLayout()->addWidget(disabledNote_); }

  // Changes the rule in the model; when it is gone (deleted elsewhere) the write is dropped.
  void edit(const std::function<void(Rule&)>& change) {
    auto id = id_.toStdString();
    document_.update([&](CaptureRules& rules) {
      for (auto& rule : rules.*list_) {
        if (rule.id == id) {
          change(rule);
          return;
        }
      }
    });
  }

  const Rule* current() const {
    const auto& rules = document_.rules().*list_;
    auto id = id_.toStdString();
    auto it = std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.id == id; });
    return it == rules.end() ? nullptr : &*it;
  }

  // The header as the rule says, and a disabled rule dimmed with its note.
  void showRule(const Rule& rule, const QString& title, const QString& subtitle) {
    method_->showMethod(QString::fromStdString(rule.method));
    header_->show(title, subtitle, rule.enabled);
    disabledNote_->setVisible(!rule.enabled);
    setOpacity(this, rule.enabled ? 1.0 : 0.6);
  }

  QString id_;
  RulesDocument& document_;

 private:
  RuleList<Rule> list_;
  MethodMenu* method_;
  RuleCardHeader* header_;
  QLabel* disabledNote_;
};

// A screen that lists one kind of rule as cards: the "Rules" caption, what an empty list shows,
// and the cards in stored order, kept in step with the rules model.
template <typename CardType>
class RuleListScreen : public RuleScreen {
 public:
  using Rule = typename CardType::Rule;

  CardType* card(const QString& id) const { return cards_.card(id); }
  size_t cardCount() const { return cards_.size(); }
  QWidget* emptyState() const { return empty_; }

  // Queued: the card asking is still inside its button's click.
  void deleteRule(const QString& id) {
    QTimer::singleShot(0, this, [this, id = id.toStdString()] {
      document_.update([&](CaptureRules& rules) {
        std::erase_if(rules.*list_, [&](const Rule& r) { return r.id == id; });
      });
    });
  }

 protected:
  using MakeCard = std::function<CardType*(const QString& id)>;

  RuleListScreen(const QString& title, const QString& subtitle, RulesDocument& document,
                 RuleList<Rule> list, QWidget* parent)
      : RuleScreen(title, subtitle, document, parent),
        list_(list),
        cardsLayout_(new QVBoxLayout),
        cards_(cardsLayout_) {}

  // Adds the "Rules" caption, `empty` (shown while there are none) and the cards, with the warning
  // about an unconfirmed reload under them when asked; the cards follow the model from now on.
  void addRuleList(QWidget* empty, MakeCard makeCard, bool applyWarning) {
    empty_ = empty;
    makeCard_ = std::move(makeCard);
    content()->addWidget(new GroupCaption("Rules"));
    content()->addWidget(empty_);
    cardsLayout_->setSpacing(10);
    content()->addLayout(cardsLayout_);
    if (applyWarning) content()->addWidget(new RulesApplyWarning);
    connect(&document_, &RulesDocument::rulesChanged, this, [this] { refresh(); });
    refresh();
  }

 private:
  void refresh() {
    const auto& rules = document_.rules().*list_;
    QStringList ids;
    for (const auto& rule : rules) ids << QString::fromStdString(rule.id);
    cards_.sync(ids, makeCard_, [&](CardType* card, int index) { card->show(rules[index]); });
    empty_->setVisible(rules.empty());
  }

  RuleList<Rule> list_;
  QWidget* empty_ = nullptr;
  MakeCard makeCard_;
  QVBoxLayout* cardsLayout_;
  CardList<CardType> cards_;
};

}  // namespace wirelark
