/*
 * Carries out table and inspector commands on captured exchanges, looking each row up again in the
 * store by its identifier. handle dispatches on the action kind. Copies go to the clipboard,
 * blocking adds the host to the capture rules, and the show, debug and decrypt actions go to the
 * sidebar and to targeting. Replay and HAR export start work that finishes later and report
 * through a toast and a signal. Every access to the window goes through the Window bundle of
 * references and callbacks given at construction.
 */
#include "app/traffic/traffic_actions.h"

#include <QUrl>

#include "app/editors/rules_document.h"
#include "app/onboarding/telemetry.h"
#include "app/shell/proxy_controller.h"
#include "app/targeting/app_targeting.h"
#include "app/traffic/har_share.h"
#include "app/traffic/traffic_store.h"
#include "app/traffic/transaction_presentation.h"
#include "persistence/body_files.h"
#include "shared/inspect/code_gen.h"

namespace wirelark {

TrafficActions::TrafficActions(Window window, QObject* parent)
    : QObject(parent), window_(std::move(window)) {}

// A linear scan over the store's current rows. It returns its own copy of the matching row, or
// nullopt once that row has left the list.
std::optional<Transaction> TrafficActions::transaction(const std::string& id) const {
  for (const auto& row : window_.store.transactions()) {
    if (row.id == id) return row;
  }
  return std::nullopt;
}

// A row without a body reference gives nullopt without asking the store.
std::optional<std::string> TrafficActions::requestBody(const Transaction& row) const {
  if (!row.requestBody) return std::nullopt;
  return window_.store.storedBody(*row.requestBody);
}

// Builds a generic request from the method, the URL, the headers in their order and the stored
// body, then renders it as a curl command.
std::string TrafficActions::curlSnippet(const Transaction& row) const {
  CodeGen::Request request;
  request.method = row.method;
  request.url = row.url();
  for (const auto& header : row.requestHeaders)
    request.headers.emplace_back(header.name, header.value);
  request.body = requestBody(row);
  return CodeGen::snippet(request, CodeGen::Language::curl);
}

void TrafficActions::handle(const TrafficAction& action) {
  using Kind = TrafficAction::Kind;
  // Export works on a set of identifiers. Rows come out in store order, and identifiers no longer
  // present are skipped without notice.
  if (action.kind == Kind::exportHAR) {
    std::vector<Transaction> rows;
    for (const auto& row : window_.store.transactions()) {
      if (action.ids.count(row.id)) rows.push_back(row);
    }
    exportHAR(std::move(rows));
    return;
  }
  auto row = transaction(action.id);
  // A vanished row drops the action. Only showApp says so, using the same toast as a row that has
  // no app.
  if (!row) {
    if (action.kind == Kind::showApp) window_.toast("No app recorded for this request");
    return;
  }
  switch (action.kind) {
    case Kind::copyURL:
      Platform::copy(QString::fromStdString(row->url()));
      window_.toast("URL copied");
      break;
    case Kind::copyCurl:
      Platform::copy(QString::fromStdString(curlSnippet(*row)));
      window_.toast("cURL copied");
      break;
    case Kind::repeatRequest:
      repeat(*row);
      break;
    case Kind::blockHost: {
      // The block list names hosts: an entry blocks the host on every port.
      std::string host = TransactionPresentation::hostName(*row);
      // update receives a mutation of the rules; the host is appended to the end of the block
      // list.
      window_.rules.update([&](CaptureRules& rules) { rules.blockList.push_back(host); });
      window_.toast("Blocking " + QString::fromStdString(host));
    } break;
    case Kind::showApp:
      if (!row->clientAppID) {
        window_.toast("No app recorded for this request");
        break;
      }
      // The app's display name falls back to its identifier when none was recorded.
      window_.setSidebar(
          SidebarItem::app(*row->clientAppID, row->clientApp.value_or(*row->clientAppID)));
      break;
    case Kind::debugApp:
      if (row->clientAppID) {
        // Without an app identifier this case does nothing and shows no toast.
        window_.targeting.debug({*row->clientAppID, row->clientApp.value_or(*row->clientAppID), 0});
      }
      break;
    case Kind::showHost:
      window_.setSidebar(SidebarItem::domain(row->host));
      break;
    case Kind::sslProxyHost:
      window_.targeting.decrypt(TransactionPresentation::hostName(*row));
      break;
    case Kind::retryPinned:
      window_.targeting.retryPinned(TransactionPresentation::hostName(*row));
      break;
    case Kind::stopDecrypting:
      window_.targeting.stopDecrypting(TransactionPresentation::hostName(*row));
      break;
    case Kind::allowUnverifiedOrigin:
      window_.targeting.allowUnverifiedOrigin(TransactionPresentation::hostName(*row));
      break;
    // Export is handled before the lookup; this case only completes the switch.
    case Kind::exportHAR:
      break;
  }
}

void TrafficActions::repeat(const Transaction& row) {
  // The URL is parsed in StrictMode. An invalid URL, or one without a scheme, ends the replay with
  // no toast and no replayFinished signal.
  QUrl url(QString::fromStdString(row.url()), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) return;
  // The URL's own host is preferred; the row's host field is the fallback.
  std::string host = url.host().isEmpty() ? row.host : url.host().toStdString();
  // Called before sending, for the host the replayed request will contact.
  window_.controller.engine().allowOwnRequest(host);
  RequestReplayer::send(
      this, row.method, row.url(), row.requestHeaders, requestBody(row),
      [this](const RequestReplayer::Outcome& outcome) {
        // The outcome holds a value only on failure, so an empty outcome means the request went
        // out.
        bool sent = !outcome.has_value();
        window_.toast(sent ? "Request sent" : "Request failed");
        emit replayFinished(sent);
      },
      replayOptions);
}

QFileDialog* TrafficActions::exportHAR(std::vector<Transaction> rows) {
  auto version = HARShare::creatorVersion();
  // A flag shared between the build job and the completion callback. It starts true, and the job
  // sets it to whether the HAR was built, so the callback can tell a failed build from other
  // nothingToWrite outcomes.
  auto built = std::make_shared<bool>(true);
  // Read on the worker through the bodies folder alone, never through the window's objects.
  auto folder = window_.store.bodiesDirectory();
  HARShare::Bodies reader = [folder](const BodyRef& ref) -> std::optional<std::string> {
    // Without a bodies folder every body reads as absent, so the HAR is built without bodies.
    if (!folder) return std::nullopt;
    return BodyFiles::read(ref, *folder);
  };
  return Platform::saveData(
      window_.dialogParent, HARShare::fileName,
      [rows = std::move(rows), reader, version, built]() -> std::optional<QByteArray> {
        auto document = HARShare::build(rows, reader, version);
        *built = document.has_value();
        return document;
      },
      [this, built](const SaveOutcome& outcome) {
        // nothingToWrite with built false means the build failed and shows a toast. A saved file
        // logs telemetry, and writeFailed shows the error. Other outcomes pass without a toast,
        // and exportFinished is emitted in every case.
        if (outcome.result == SaveOutcome::Result::nothingToWrite && !*built) {
          window_.toast("Could not build the HAR");
        } else if (outcome.saved()) {
          Telemetry::log(AnalyticsEvent::sessionExported(AnalyticsEvent::ExportFormat::har));
        } else if (outcome.result == SaveOutcome::Result::writeFailed) {
          window_.toast("Could not save the HAR: " + outcome.error);
        }
        emit exportFinished(outcome);
      });
}

}  // namespace wirelark
