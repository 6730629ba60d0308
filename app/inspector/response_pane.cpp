/*
 * Builds the response half of the inspector. Static helpers derive the offered tabs, the
 * Set-Cookie rows and the WebSocket subprotocol from the transaction, and showTab rebuilds the
 * strip and content on every call, choosing the tab through current(). Until a status code exists,
 * every tab but Details shows a waiting view instead: a spinner while the exchange is active,
 * otherwise a symbol and an explanation. WebSocket frames are read from the store and parsed on a
 * worker before their view appears.
 */
#include "app/inspector/response_pane.h"

#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/inspector/body_pane.h"
#include "app/inspector/details_grid.h"
#include "app/inspector/websocket_frames_view.h"
#include "app/inspector/ws_frame_row.h"
#include "app/kit/content_kind.h"
#include "app/kit/pane_chrome.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/shell/background.h"
#include "app/shell/user_defaults.h"
#include "app/traffic/traffic_store.h"
#include "app/traffic/transaction_presentation.h"

namespace wirelark {

namespace {

// Every tab in declaration order; tabFromRaw searches it to map a stored string back to a tab.
constexpr ResponseTab allTabs[] = {ResponseTab::body, ResponseTab::headers, ResponseTab::cookies,
                                   ResponseTab::websocket, ResponseTab::details};

// Pads the content, adds a stretch beneath it so short content stays at the top, and always shows
// the vertical scroll bar.
QScrollArea* scrolling(QWidget* content, int padding) {
  auto* holder = new QWidget;
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(padding, padding, padding, padding);
  layout->addWidget(content);
  layout->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setWidget(holder);
  return scroll;
}

}  // namespace

QString ResponsePane::rawValue(ResponseTab tab) {
  // Indexed by the enum's value, so this order must match ResponseTab's declaration; these strings
  // are what tabKey stores.
  static const char* raw[] = {"Body", "Headers", "Cookies", "WebSocket", "Details"};
  return raw[static_cast<int>(tab)];
}

std::optional<ResponseTab> ResponsePane::tabFromRaw(const QString& raw) {
  for (ResponseTab tab : allTabs) {
    if (rawValue(tab) == raw) return tab;
  }
  return std::nullopt;
}

// One row per Set-Cookie header, named in any case, taken from its first ";"-separated piece only,
// so attributes drop out: "id=42; Path=/; HttpOnly" gives (id, 42). Leading "=" characters are
// skipped and nothing is trimmed; an empty header gives one empty row.
PairTable::Pairs ResponsePane::setCookies(const Transaction& transaction) {
  PairTable::Pairs rows;
  for (const auto& header : transaction.responseHeaders) {
    if (QString::fromStdString(header.name).toLower() != "set-cookie") continue;
    QStringList pieces = QString::fromStdString(header.value).split(';', Qt::SkipEmptyParts);
    QString first = pieces.isEmpty() ? QString() : pieces.first();
    qsizetype start = 0;
    while (start < first.size() && first[start] == '=') ++start;
    first = first.mid(start);
    qsizetype equals = first.indexOf('=');
    rows.emplace_back(equals < 0 ? first : first.left(equals),
                      equals < 0 ? QString() : first.mid(equals + 1));
  }
  return rows;
}

// The first Sec-WebSocket-Protocol header's value, matched in any case; empty when the response
// has none.
std::optional<std::string> ResponsePane::subprotocol(const Transaction& transaction) {
  for (const auto& header : transaction.responseHeaders) {
    if (QString::fromStdString(header.name).toLower() == "sec-websocket-protocol")
      return header.value;
  }
  return std::nullopt;
}

// Headers and Details are always offered; Body needs a stored response body, Cookies a Set-Cookie
// row and WebSocket a WebSocket exchange.
std::vector<ResponseTab> ResponsePane::tabs(const Transaction& transaction) {
  std::vector<ResponseTab> offered;
  if (transaction.responseBody) offered.push_back(ResponseTab::body);
  offered.push_back(ResponseTab::headers);
  if (!setCookies(transaction).empty()) offered.push_back(ResponseTab::cookies);
  if (transaction.isWebSocket()) offered.push_back(ResponseTab::websocket);
  offered.push_back(ResponseTab::details);
  return offered;
}

// A stored tab wins when offered; otherwise a WebSocket exchange opens on its frames, and anything
// else on the first offered tab, Body when a body was stored and Headers when not. The setting is
// not rewritten.
ResponseTab ResponsePane::current(const Transaction& transaction) {
  auto offered = tabs(transaction);
  auto stored = tabFromRaw(userDefaults()->value(tabKey, "Body").toString());
  if (stored && std::find(offered.begin(), offered.end(), *stored) != offered.end()) return *stored;
  if (transaction.isWebSocket()) return ResponseTab::websocket;
  return offered.front();
}

ResponsePane::ResponsePane(const Transaction& transaction, TrafficStore& store, bool rootTrusted,
                           QWidget* parent)
    : QWidget(parent), transaction_(transaction), store_(store), rootTrusted_(rootTrusted) {
  setObjectName("responsePane");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  chrome_ = new PaneChrome("Response");
  layout->addWidget(chrome_);
  connect(chrome_, &PaneChrome::tabChosen, this, [this](const QString& raw) {
    // Written before showTab, which reads the choice back through current().
    userDefaults()->setValue(tabKey, raw);
    showTab();
  });
  showTab();
}

void ResponsePane::showTab() {
  auto cookieRows = setCookies(transaction_);
  std::vector<PaneChrome::Tab> entries;
  for (ResponseTab tab : tabs(transaction_)) {
    std::optional<int64_t> count;
    if (tab == ResponseTab::headers)
      count = static_cast<int64_t>(transaction_.responseHeaders.size());
    if (tab == ResponseTab::cookies) count = static_cast<int64_t>(cookieRows.size());
    entries.push_back({rawValue(tab), count});
  }
  ResponseTab tab = current(transaction_);
  chrome_->setTabs(entries, rawValue(tab));
  // Without a status code every tab but Details shows the waiting view, while the strip still
  // marks the chosen tab.
  waiting_ = !transaction_.statusCode && tab != ResponseTab::details;
  if (waiting_) {
    chrome_->setContent(waiting());
    return;
  }
  switch (tab) {
    case ResponseTab::body:
      chrome_->setContent(new BodyPane(
          transaction_.responseBody ? store_.storedBody(*transaction_.responseBody) : std::nullopt,
          transaction_.responseBody, TransactionContentType::responseMIME(transaction_), nullptr,
          BodyPane::notSavedSentence(transaction_, transaction_.responseBodySize,
                                     transaction_.responseBody)));
      break;
    case ResponseTab::headers: {
      PairTable::Pairs pairs;
      for (const auto& header : transaction_.responseHeaders) {
        pairs.emplace_back(QString::fromStdString(header.name),
                           QString::fromStdString(header.value));
      }
      chrome_->setContent(new PairTable(pairs, "No headers"));
      break;
    }
    case ResponseTab::cookies:
      chrome_->setContent(new PairTable(cookieRows, "No cookies"));
      break;
    case ResponseTab::websocket:
      chrome_->setContent(webSocketFrames());
      break;
    case ResponseTab::details:
      chrome_->setContent(scrolling(new DetailsGrid(transaction_), 12));
      break;
  }
}

QWidget* ResponsePane::waiting() {
  auto* view = new QWidget;
  view->setObjectName("waitingView");
  auto* layout = new QVBoxLayout(view);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(8);
  layout->addStretch(1);
  QLabel* text;
  // An active exchange shows a spinner and a waiting line; any other state without a status shows
  // a blocked or failed symbol with the presentation's explanation, or "No response." when there
  // is none.
  if (transaction_.state == Transaction::State::active) {
    auto* spinner = new QProgressBar;
    spinner->setObjectName("waitingSpinner");
    // A range of 0 to 0 turns the progress bar into a busy indicator.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setMaximumWidth(80);
    layout->addWidget(spinner, 0, Qt::AlignHCenter);
    text = new QLabel(QString::fromUtf8("Waiting for the response\u2026"));
  } else {
    bool blocked = transaction_.isBlocked();
    auto* icon = new QLabel;
    icon->setObjectName(blocked ? "blockedSymbol" : "failedSymbol");
    icon->setPixmap(
        symbolIcon(blocked ? "hand.raised" : "exclamationmark.triangle").pixmap(28, 28));
    icon->setAlignment(Qt::AlignHCenter);
    layout->addWidget(icon);
    auto explanation = TransactionPresentation::explanation(transaction_, rootTrusted_);
    text = new QLabel(explanation ? QString::fromStdString(*explanation)
                                  : QStringLiteral("No response."));
  }
  text->setObjectName("waitingText");
  // An explanation quotes the failure's detail, which can carry the peer's own text.
  text->setTextFormat(Qt::PlainText);
  text->setAlignment(Qt::AlignHCenter);
  text->setWordWrap(true);
  QPalette palette = text->palette();
  palette.setColor(QPalette::WindowText, Palette::textSub());
  text->setPalette(palette);
  layout->addWidget(text);
  layout->addStretch(1);
  return view;
}

QWidget* ResponsePane::webSocketFrames() {
  auto* holder = new QWidget;
  holder->setObjectName("webSocketTab");
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  // A frames file (up to 500 messages of 16 KiB) is read and parsed on a worker.
  auto ref = transaction_.webSocketFrames;
  // Frame bytes are fetched on this thread and only the parse runs on the worker; the view is
  // added to the holder when parsing finishes, with the subprotocol captured by copy.
  auto bytes = ref ? store_.storedBody(*ref) : std::nullopt;
  auto subprotocol = ResponsePane::subprotocol(transaction_);
  runInBackground(
      holder, [bytes = std::move(bytes)] { return WSFrameRow::parse(bytes); },
      [layout, subprotocol](std::vector<WSFrameRow> frames) {
        layout->addWidget(new WebSocketFramesView(std::move(frames), subprotocol));
      });
  return holder;
}

}  // namespace wirelark
