#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "app/shell/platform.h"
#include "app/shell/sidebar_item.h"
#include "app/traffic/request_replayer.h"
#include "app/traffic/traffic_action.h"
#include "persistence/transaction.h"

class QFileDialog;
class QWidget;

namespace wirelark {

class AppTargeting;
class ProxyController;
class RulesDocument;
class TrafficStore;

// Carries out the commands of the traffic table's context menu and the inspector's buttons on
// captured rows: copies, replay, block, narrowing the list, decrypting, HAR export. Each reports
// in the window's toast. Main thread; only the replay and the export finish later.
class TrafficActions : public QObject {
  Q_OBJECT

 public:
  struct Window {
    TrafficStore& store;
    RulesDocument& rules;
    ProxyController& controller;
    AppTargeting& targeting;
    std::function<void(const QString&)> toast;
    std::function<void(std::optional<SidebarItem>)> setSidebar;
    QWidget* dialogParent = nullptr;
  };

  explicit TrafficActions(Window window, QObject* parent = nullptr);

  void handle(const TrafficAction& action);
  // Offers the rows as one HAR file in a save dialog; returns the dialog.
  QFileDialog* exportHAR(std::vector<Transaction> rows);

  // The row of the window's traffic model with this identifier.
  std::optional<Transaction> transaction(const std::string& id) const;
  // The stored request body, as stored; none without one or when it cannot be read.
  std::optional<std::string> requestBody(const Transaction& row) const;
  // The cURL command that repeats the row's request.
  std::string curlSnippet(const Transaction& row) const;

  // Tests shrink the replay's time-out or name its proxies.
  RequestReplayer::Options replayOptions;

 signals:
  // After a replay's toast was set (tests wait on it).
  void replayFinished(bool sent);
  // After an export's file was written or given up.
  void exportFinished(const wirelark::SaveOutcome& outcome);

 private:
  void repeat(const Transaction& row);

  Window window_;
};

}  // namespace wirelark
