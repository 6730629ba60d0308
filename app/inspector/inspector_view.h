// Room inspector/: one exchange in detail. Summary, request and response panes, body viewers,
// GraphQL and WebSocket frames.
#pragma once

#include <QLabel>
#include <QSplitter>
#include <QStackedLayout>
#include <QWidget>
#include <optional>
#include <set>
#include <string>

#include "app/inspector/inspector_actions.h"
#include "app/inspector/inspector_placement.h"
#include "persistence/transaction.h"

namespace wirelark {

class ConnectionNotice;
class RequestPane;
class ResponsePane;
class SummaryHeader;
class TrafficStore;

// The detail area for the one selected exchange: a placeholder when nothing is selected;
// otherwise the summary header and either the explanation of an unread connection with its
// details, or the request and response panes, stacked (inspector at the right) or side by side
// (inspector at the bottom). It is rebuilt only when what it shows changed: a reload that leaves
// the selected record as it was keeps the panes, their scroll positions and the body on screen.
class InspectorView : public QWidget {
  Q_OBJECT

 public:
  struct State {
    std::optional<Transaction> transaction;
    InspectorPlacement placement = InspectorPlacement::right;
    bool rootTrusted = true;
    std::set<std::string> listedHosts;  // lower-cased

    bool operator==(const State&) const = default;
  };

  InspectorView(TrafficStore& store, InspectorActions actions, QWidget* parent = nullptr);

  void update(State state);
  const State& state() const { return state_; }
  // How many times the content was built (tests check that an unchanged reload builds nothing).
  int builds() const { return builds_; }

  bool showsPlaceholder() const;
  QLabel& placeholderSymbol() { return *placeholderSymbol_; }
  SummaryHeader* header() const { return header_; }
  ConnectionNotice* notice() const { return notice_; }
  RequestPane* requestPane() const { return request_; }
  ResponsePane* responsePane() const { return response_; }
  QSplitter* panes() const { return panes_; }

 private:
  void rebuild();
  QWidget* connectionView(const Transaction& transaction);
  QSplitter* makePanes(const Transaction& transaction);

  TrafficStore& store_;
  InspectorActions actions_;
  State state_;
  int builds_ = 0;
  QStackedLayout* stack_;
  QWidget* placeholder_;
  QLabel* placeholderSymbol_;
  QWidget* content_ = nullptr;
  SummaryHeader* header_ = nullptr;
  ConnectionNotice* notice_ = nullptr;
  RequestPane* request_ = nullptr;
  ResponsePane* response_ = nullptr;
  QSplitter* panes_ = nullptr;
};

}  // namespace wirelark
