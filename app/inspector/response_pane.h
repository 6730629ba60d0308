#pragma once

#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

#include "app/kit/pair_table.h"
#include "persistence/transaction.h"

namespace wirelark {

class PaneChrome;
class TrafficStore;

enum class ResponseTab { body, headers, cookies, websocket, details };

// The response half of the inspector: the stored body, the headers, the cookies the server set,
// the WebSocket messages of an upgraded connection and the exchange's details. Until a status
// code is recorded it shows a waiting indicator, or why no response came, on every tab but
// Details.
class ResponsePane : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* tabKey = "mac.inspector.responseTab";

  ResponsePane(const Transaction& transaction, TrafficStore& store, bool rootTrusted,
               QWidget* parent = nullptr);

  static QString rawValue(ResponseTab tab);
  static std::optional<ResponseTab> tabFromRaw(const QString& raw);
  static std::vector<ResponseTab> tabs(const Transaction& transaction);
  static PairTable::Pairs setCookies(const Transaction& transaction);
  static std::optional<std::string> subprotocol(const Transaction& transaction);
  // The tab in effect: the stored one when offered, else WebSocket for an upgraded connection,
  // else the first offered.
  static ResponseTab current(const Transaction& transaction);

  PaneChrome& chrome() { return *chrome_; }
  // True while the waiting or no-response view stands in for the tab content.
  bool showsWaiting() const { return waiting_; }

 private:
  void showTab();
  QWidget* waiting();
  QWidget* webSocketFrames();

  Transaction transaction_;
  TrafficStore& store_;
  bool rootTrusted_;
  bool waiting_ = false;
  PaneChrome* chrome_;
};

}  // namespace wirelark
