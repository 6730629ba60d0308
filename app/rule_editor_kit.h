#pragma once

#include <QCheckBox>
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QString>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>
#include <map>

namespace wirelark {

// The keyboard a field asks for. A desktop shows one text field for every case; the hint only
// tells the input method what the field holds.
enum class PlatformKeyboard { standard, url, numberPad };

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

// The rounded panel the rule screens are built from: a column with the given spacing and padding.
class RuleCard : public QFrame {
 public:
  RuleCard(int spacing, int padding, QWidget* parent = nullptr);
  QVBoxLayout* column() const;
};

// The page of a rule screen: a title and subtitle over a scrolling column of cards.
class RuleScreen : public QScrollArea {
 public:
  RuleScreen(const QString& title, const QString& subtitle, QWidget* parent = nullptr);
  QVBoxLayout* content() const { return content_; }
  // Adds a caption and the card under it.
  void addGroup(const QString& caption, QWidget* card);

 private:
  QVBoxLayout* content_;
};

// The small upper-case caption over a card.
QLabel* makeGroupCaption(const QString& text);
// A thin horizontal line.
QFrame* makeDivider();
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

}  // namespace wirelark
