#pragma once

#include <QString>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "app/traffic/traffic_store.h"
#include "persistence/capture_session.h"

class QDialog;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QVBoxLayout;

namespace wirelark {

class ProxyController;
class SessionCard;

// The capture sessions screen: every capture run, newest first, with its exchanges and body bytes;
// the one being recorded is marked. Choosing a session scopes the traffic list to it
// ("traffic.sessionFilter"); a session can be renamed, deleted with all its exchanges and body
// files, and exported as HAR. The screen keeps a traffic model of its own, separate from the main
// window's, and reads and changes the capture database through it. Main thread.
class SessionsView : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* sessionFilterKey = "traffic.sessionFilter";

  explicit SessionsView(ProxyController& controller, QWidget* parent = nullptr);
  ~SessionsView() override;

  TrafficStore& store() { return store_; }
  QString sessionFilter() const;
  // The session the engine is recording into: capture runs, it has no end, and it is the newest.
  bool isCurrent(const SessionSummary& summary) const;
  int64_t totalCount() const;

  void select(const std::optional<SessionSummary>& summary);
  void beginRename(const SessionSummary& summary);
  void beginDelete(const SessionSummary& summary);
  // Asks where to save the session's HAR; the document is built and written on a worker, with
  // every body's content encoding undone.
  void share(const SessionSummary& summary);

  std::vector<SessionCard*> cards() const;
  QWidget* emptyCard() const { return empty_; }
  QPushButton* allSessionsRow() const { return allSessions_; }
  QDialog* renamePrompt() const { return renamePrompt_; }
  QLineEdit* renameField() const { return renameField_; }
  QMessageBox* deleteConfirmation() const { return deleteConfirmation_; }
  const std::optional<SessionSummary>& renaming() const { return renaming_; }
  const std::optional<SessionSummary>& deleting() const { return deleting_; }

  // The All-sessions row's subtitle: "<n> sessions · <m> requests".
  static QString allSessionsSubtitle(size_t sessions, int64_t requests);

 signals:
  // "traffic.sessionFilter" was written: the main window's list re-scopes.
  void sessionFilterChanged(const QString& id);
  // The screen asks its host to dismiss it (after a session was chosen).
  void dismissRequested();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void rebuild();
  void setSessionFilter(const QString& id);
  void saveRename();
  void confirmDelete();

  ProxyController& controller_;
  TrafficStore store_;
  std::optional<SessionSummary> renaming_;
  std::optional<SessionSummary> deleting_;

  QWidget* empty_;
  QWidget* list_;
  QPushButton* allSessions_;
  QLabel* allSessionsSubtitle_;
  QLabel* allSessionsCheck_;
  QVBoxLayout* cards_;
  QDialog* renamePrompt_;
  QLineEdit* renameField_;
  QMessageBox* deleteConfirmation_;
  QPushButton* deleteButton_;
};

}  // namespace wirelark
