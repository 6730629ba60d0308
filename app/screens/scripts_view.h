// Room screens/: the other screens. Scripts, breakpoints, sessions, the certificate and the
// settings window.
#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/script_editor_view.h"
#include "shared/rules/script_rule.h"
#include "shared/rules/script_template.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace wirelark {

class RuleCardHeader;
class RulesApplyWarning;
class RulesDocument;

// One script of the Scripts screen: its switch, title and hooks, its pattern (or a warning that it
// has none), and the button that opens the editor.
class ScriptCard : public QWidget {
  Q_OBJECT

 public:
  ScriptCard(std::string id, RulesDocument& document, std::function<void()> onEdit,
             std::function<void()> onDelete, QWidget* parent = nullptr);

  const std::string& id() const { return id_; }
  void show(const ScriptRule& rule);

  RuleCardHeader* header() const { return header_; }
  QLabel* patternLabel() const { return pattern_; }
  QWidget* patternWarning() const { return warning_; }
  QPushButton* editButton() const { return edit_; }

  // The card's subtitle from the two hooks.
  static QString hookSummary(const ScriptRule& rule);

 private:
  std::string id_;
  RulesDocument& document_;
  RuleCardHeader* header_;
  QLabel* pattern_;
  QWidget* warning_;
  QPushButton* edit_;
};

// The Scripts screen: how scripts work, the templates a new script starts from, and the user's
// scripts as cards. It edits the window's one rules model; every change is saved and reaches the
// engine at once. The editor opens as a window-modal dialog bound to one script by id.
class ScriptsView : public QWidget {
  Q_OBJECT

 public:
  explicit ScriptsView(RulesDocument& document, QWidget* parent = nullptr);
  ~ScriptsView() override;

  const std::optional<std::string>& editingID() const { return editingID_; }
  ScriptEditorView* editor() const { return editor_; }

  // Appends a script made from the template and opens the editor on it; answers its id.
  std::string add(const ScriptTemplate& from);
  // Removes every script with that id on the next turn of the event loop.
  void remove(const std::string& id);
  void openEditor(const std::string& id);
  void closeEditor();

  std::vector<ScriptCard*> cards() const;
  QWidget* emptyState() const { return empty_; }
  std::vector<QPushButton*> templateRows() const { return templateRows_; }

 signals:
  void editorOpened();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void rebuild();

  RulesDocument& document_;
  std::optional<std::string> editingID_;
  QPointer<ScriptEditorView> editor_;
  std::vector<QPushButton*> templateRows_;
  QVBoxLayout* list_;
  QWidget* empty_;
  RulesApplyWarning* applyWarning_;
};

}  // namespace wirelark
