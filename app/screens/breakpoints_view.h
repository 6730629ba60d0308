#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/editors/pattern_list_editor.h"
#include "app/editors/rule_editor_kit.h"
#include "shared/base/darwin_notify.h"
#include "shared/documents/pending_breakpoint.h"

namespace wirelark {

class ProxyController;
class RulesDocument;

// What Resume hands on: the edited message.
struct BreakpointEdit {
  std::vector<BPHeader> headers;
  std::string body;
  std::string method;
  std::string path;
  std::optional<int64_t> statusCode;
};

// The editor of one paused request or response: method and path or status, headers, and the body
// as text (or read-only hexadecimal when it is not UTF-8). Edits stay on the card until Resume;
// Resume refuses what would corrupt the message on the wire.
class PendingBreakpointCard : public RuleCard {
  Q_OBJECT

 public:
  PendingBreakpointCard(const PendingBreakpoint& item, std::function<void(BreakpointEdit)> onResume,
                        std::function<void()> onDrop, QWidget* parent = nullptr);

  // Two hexadecimal digits per byte; none for anything else (an odd count, a non-digit, a
  // negative pair).
  static std::optional<std::string> bytesFromHex(const QString& text);
  static QString hexFromBytes(const std::string& bytes);
  // An optional sign and decimal digits after trimming blanks; none for anything else.
  static std::optional<int64_t> parseStatus(const QString& text);

  // The values Resume would send, or the reason it refuses them.
  std::variant<BreakpointEdit, QString> gather() const;
  void resume();

  const PendingBreakpoint& item() const { return item_; }
  QLabel* badge() const { return badge_; }
  RuleField* methodField() const { return method_; }
  RuleField* pathField() const { return path_; }
  RuleField* statusField() const { return status_; }
  int headerCount() const { return static_cast<int>(rows_.size()); }
  RuleField* headerName(int index) const { return rows_.at(index).name; }
  RuleField* headerValue(int index) const { return rows_.at(index).value; }
  QToolButton* removeHeaderButton(int index) const { return rows_.at(index).remove; }
  QPushButton* addHeaderButton() const { return addHeader_; }
  QLabel* bodyCaption() const { return bodyCaption_; }
  QPlainTextEdit* bodyEditor() const { return body_; }
  QPushButton* resumeButton() const { return resume_; }
  QPushButton* dropButton() const { return drop_; }
  QLabel* problem() const { return problem_; }

 private:
  struct Row {
    QWidget* row;
    RuleField* name;
    RuleField* value;
    QToolButton* remove;
  };
  void addRow(const BPHeader& header);
  void removeRow(QWidget* row);

  PendingBreakpoint item_;
  std::function<void(BreakpointEdit)> onResume_;
  bool bodyIsText_ = true;
  QLabel* badge_;
  RuleField* method_ = nullptr;
  RuleField* path_ = nullptr;
  RuleField* status_ = nullptr;
  QVBoxLayout* rowsLayout_;
  std::vector<Row> rows_;
  QPushButton* addHeader_;
  QLabel* bodyCaption_;
  QPlainTextEdit* body_;
  QLabel* problem_;
  QPushButton* resume_;
  QPushButton* drop_;
};

// The Breakpoints screen: the paused messages as editor cards, the auto-resume time-out and the
// two pattern lists. Paused messages are read from "breakpoints.json" on a worker (a pause can
// carry megabytes of Base64) and answered through the engine.
class BreakpointsView : public RuleScreen {
  Q_OBJECT

 public:
  static constexpr double maxTimeoutSeconds = 86400;

  BreakpointsView(RulesDocument& document, ProxyController& controller, QWidget* parent = nullptr);
  ~BreakpointsView() override;

  // A typed time-out as it is stored: finite, clamped to 0…86400 seconds; none when it is not a
  // number at all.
  static std::optional<double> timeoutFromText(const QString& text);

  PendingBreakpointCard* card(const QString& id) const { return cards_.card(id); }
  size_t cardCount() const { return cards_.size(); }
  QStringList cardIDs() const;
  QLabel* nothingPaused() const { return nothing_; }
  QCheckBox* waitForeverSwitch() const { return waitForever_; }
  RuleField* timeoutField() const { return timeout_; }
  QWidget* timeoutRow() const { return timeoutRow_; }
  PatternListEditor* requestList() const { return requests_; }
  PatternListEditor* responseList() const { return responses_; }

  void resume(const PendingBreakpoint& item, const BreakpointEdit& edit);
  void drop(const PendingBreakpoint& item);
  // Reads "breakpoints.json" again (on a worker); the notification does this while shown.
  void reloadPending();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refreshRules();
  void showPending(std::vector<PendingBreakpoint> pending);
  void commitTimeout();

  ProxyController& controller_;
  std::vector<PendingBreakpoint> pending_;
  uint64_t reloadGeneration_ = 0;
  DarwinNotify::TokenPtr token_;
  RuleCard* nothingCard_;
  QLabel* nothing_;
  QVBoxLayout* cardsLayout_;
  CardList<PendingBreakpointCard> cards_;
  QCheckBox* waitForever_;
  QWidget* timeoutRow_;
  RuleField* timeout_;
  PatternListEditor* requests_;
  PatternListEditor* responses_;
};

}  // namespace wirelark
