/*
 * Builds the traffic table's right-click menu in two steps. items() turns the selected IDs and the
 * table's current rows into a flat list of titled actions and separators. build() turns that list
 * into a QMenu whose entries pass their action to the caller's callback. Per-row entries appear
 * only when exactly one ID is selected and that ID is found among the rows; any non-empty
 * selection gets the HAR export entry.
 */
#include "app/traffic/traffic_context_menu.h"

#include <QMenu>

#include "app/traffic/transaction_presentation.h"

namespace wirelark {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

std::vector<TrafficContextMenu::Item> TrafficContextMenu::items(const std::set<std::string>& ids,
                                                                const TransactionRefs& rows) {
  std::vector<Item> menu;
  if (ids.empty()) return menu;
  using Kind = TrafficAction::Kind;
  auto separator = [&] { menu.push_back({}); };
  const Transaction* row = nullptr;
  // With several IDs, or one ID not among the rows, row stays null and only the separator and the
  // export entry follow.
  if (ids.size() == 1) {
    for (const Transaction* candidate : rows) {
      if (candidate->id == *ids.begin()) {
        row = candidate;
        break;
      }
    }
  }
  if (row) {
    auto add = [&](QString title, Kind kind) {
      menu.push_back({std::move(title), TrafficAction::single(kind, row->id)});
    };
    bool tunnelled = row->state == Transaction::State::tunnelled;
    QString host = q(row->host);
    // The rule lists name the host alone: their entries apply on every port.
    QString hostName = q(TransactionPresentation::hostName(*row));
    // A connection that never carried a request has no URL to copy and nothing to repeat.
    if (!TransactionPresentation::readNoRequest(*row)) {
      add("Copy URL", Kind::copyURL);
      add("Copy as cURL", Kind::copyCurl);
      separator();
      add("Repeat Request", Kind::repeatRequest);
      separator();
    }
    if (row->clientAppID) add("Show Only " + q(row->clientApp.value_or("This App")), Kind::showApp);
    add("Show Only " + host, Kind::showHost);
    separator();
    // A pinning-rejected row gets the retry and stop entries below instead of these decrypt
    // entries.
    if (tunnelled && !row->isPinningRejected()) {
      if (row->clientAppID && row->clientApp) {
        add("Decrypt Everything from " + q(*row->clientApp), Kind::debugApp);
      }
      add("Decrypt Only " + hostName, Kind::sslProxyHost);
    }
    if (row->isPinningRejected()) {
      add("Try Decrypting " + hostName + " Again", Kind::retryPinned);
      add("Stop Decrypting " + hostName, Kind::stopDecrypting);
    }
    add("Block " + hostName, Kind::blockHost);
  }
  separator();
  // The count appears in the title only for a multi-row export; for example, three IDs give
  // "Export 3 as HAR…".
  QString title = ids.size() == 1
                      ? QString::fromUtf8("Export as HAR\u2026")
                      : QString::fromUtf8("Export %1 as HAR\u2026").arg(qsizetype(ids.size()));
  menu.push_back({title, TrafficAction::exportHAR(ids)});
  return menu;
}

QMenu* TrafficContextMenu::build(const std::vector<Item>& items,
                                 const std::function<void(const TrafficAction&)>& action,
                                 QWidget* parent) {
  if (items.empty()) return nullptr;
  auto* menu = new QMenu(parent);
  menu->setObjectName("trafficContextMenu");
  for (const auto& item : items) {
    if (item.isSeparator()) {
      menu->addSeparator();
      continue;
    }
    QAction* entry = menu->addAction(item.title);
    // The lambda captures the callback and the chosen action by value, so both outlive the items
    // vector. Using the menu as the connection's context ends the connection with the menu.
    QObject::connect(entry, &QAction::triggered, menu,
                     [action, chosen = *item.action] { action(chosen); });
  }
  return menu;
}

}  // namespace wirelark
