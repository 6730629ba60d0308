#pragma once

#include <QDialog>
#include <functional>
#include <optional>
#include <string>

#include "app/screens/script_binding.h"
#include "app/screens/script_runner_model.h"
#include "app/screens/script_validator.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace wirelark {

class ExplainedToggle;
class KVRowList;
class MethodMenu;
class RuleField;
template <typename Value>
class SegmentedTabs;

// The editor of one script rule, a window-modal dialog bound to the script by id: Code (the source
// and a status strip that says whether it compiles and which hooks run), Settings (name, pattern,
// method, hook switches) and Test (the test runner). Every edit goes straight into the rules model,
// which saves it and makes the engine reload; the editor keeps no copy and never saves by itself.
// "Done" only asks the caller to close it.
class ScriptEditorView : public QDialog {
  Q_OBJECT

 public:
  enum class Pane { code, settings, test };
  enum class Tone { ok, warn, error, neutral };

  ScriptEditorView(ScriptBinding script, std::function<void()> onClose, QWidget* parent = nullptr);
  ~ScriptEditorView() override;

  const ScriptBinding& binding() const { return script_; }
  Pane pane() const { return pane_; }
  void setPane(Pane pane);
  ScriptRunnerModel& runner() { return runner_; }
  ScriptValidator& validator() { return validator_; }

  // The status strip as drawn.
  QString statusText() const;
  Tone statusTone() const { return statusTone_; }
  std::string_view statusSymbol() const { return statusSymbol_; }

  // The hook status of the Code pane's strip, and whether any hook runs.
  static QString hookStatus(const ScriptRule& rule);
  static bool hooksActive(const ScriptRule& rule);
  static const QStringList& methods();

  // The controls, for tests and screenshots.
  QPlainTextEdit* sourceEditor() const { return source_; }
  QToolButton* insertButton() const { return insert_; }
  QPushButton* doneButton() const { return done_; }
  RuleField* nameField() const { return name_; }
  RuleField* patternField() const { return pattern_; }
  QLabel* patternWarning() const { return patternWarning_; }
  MethodMenu* methodMenu() const { return method_; }
  ExplainedToggle* requestToggle() const { return handlesRequest_; }
  ExplainedToggle* responseToggle() const { return handlesResponse_; }
  RuleField* urlField() const { return url_; }
  QPlainTextEdit* bodyEditor() const { return body_; }
  QLabel* bodyLabel() const { return bodyLabel_; }
  QPushButton* runButton() const { return run_; }
  QWidget* resultSection() const { return resultSection_; }
  QWidget* logSection() const { return logSection_; }
  // Every text shown in the Result card, in order (status, header keys and values, body, notes).
  QStringList resultTexts() const;
  QStringList logTexts() const;

  // Replaces the whole source with a template's (the Insert menu).
  void insertTemplate(int index);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* buildCodePane();
  QWidget* buildSettingsPane();
  QWidget* buildTestPane();
  QWidget* apiRow(const QString& key, const QString& explanation);
  void edit(const std::function<void(ScriptRule&)>& change);
  // Shows the model's values without echoing them back as edits.
  void refresh();
  void refreshStatus();
  void refreshRunner();
  void focusChanged(QWidget* now);
  void runClicked();

  ScriptBinding script_;
  std::function<void()> onClose_;
  Pane pane_ = Pane::code;
  ScriptRunnerModel runner_;
  ScriptValidator validator_;
  // The source the last validation was started for; a different one in the model validates again.
  std::optional<std::string> validatedSource_;
  bool showing_ = false;
  bool firstShow_ = true;

  Tone statusTone_ = Tone::ok;
  std::string_view statusSymbol_;

  SegmentedTabs<Pane>* tabs_;
  QStackedWidget* panes_;
  QWidget* statusStrip_;
  QLabel* statusIcon_;
  QLabel* statusLabel_;
  QPlainTextEdit* source_;
  QToolButton* insert_;
  QPushButton* done_;
  RuleField* name_;
  RuleField* pattern_;
  QLabel* patternWarning_;
  MethodMenu* method_;
  ExplainedToggle* handlesRequest_;
  ExplainedToggle* handlesResponse_;
  RuleField* url_;
  QLabel* bodyLabel_;
  QPlainTextEdit* body_;
  SegmentedTabs<RewritePhase::Value>* phaseTabs_;
  QPushButton* run_;
  QWidget* resultSection_;
  QVBoxLayout* resultColumn_;
  QWidget* logSection_;
  QVBoxLayout* logColumn_;
};

}  // namespace wirelark
