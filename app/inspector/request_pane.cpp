/*
 * Builds the request half of the inspector. Static helpers derive the offered tabs and their rows
 * (query items, cookies) from the transaction alone, and showTab rebuilds the tab strip and
 * content from them on every call. A tab choice is written to user defaults before showTab runs,
 * and selected() reads it back, falling back to Headers when this exchange does not offer it. The
 * Code tab regenerates its snippet when the language changes; the GraphQL tab decodes and parses
 * the bodies on a worker and fills itself in when that finishes.
 */
#include "app/inspector/request_pane.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "app/inspector/body_pane.h"
#include "app/inspector/graphql_tab.h"
#include "app/kit/code_block.h"
#include "app/kit/content_kind.h"
#include "app/kit/pane_chrome.h"
#include "app/kit/theme.h"
#include "app/shell/background.h"
#include "app/shell/user_defaults.h"
#include "app/traffic/traffic_store.h"
#include "persistence/body_decoding.h"
#include "shared/base/text.h"
#include "shared/inspect/graphql.h"

namespace wirelark {

namespace {

// Every tab in declaration order; tabFromRaw searches it to map a stored string back to a tab.
constexpr RequestTab allTabs[] = {RequestTab::headers, RequestTab::query,   RequestTab::body,
                                  RequestTab::cookies, RequestTab::graphql, RequestTab::code};

// Percent escapes decoded as UTF-8, "+" kept; a malformed escape leaves the part as written.
QString percentDecoded(const QString& part) {
  QByteArray bytes = part.toUtf8();
  QByteArray out;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '%') {
      out += bytes[i];
      continue;
    }
    // An escape needs two hex digits after the "%": "%41" becomes "A" and the loop skips both
    // digits, while "a%4" at the end or "%zz" gives up and returns the whole part undecoded.
    if (i + 2 >= bytes.size() || !isxdigit(static_cast<unsigned char>(bytes[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(bytes[i + 2]))) {
      return part;
    }
    out += static_cast<char>(QByteArray(bytes.mid(i + 1, 2)).toInt(nullptr, 16));
    i += 2;
  }
  // Decoded bytes must form valid UTF-8; "%FF" alone yields a lone byte that fails this check, so
  // the part is shown as written.
  if (!text::isValidUTF8(std::string_view(out.data(), static_cast<size_t>(out.size()))))
    return part;
  return QString::fromUtf8(out);
}

// Strips only spaces and tabs at both ends, unlike QString::trimmed, which strips every whitespace
// character.
QString trimmedBlanks(const QString& text) {
  qsizetype start = 0, end = text.size();
  while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.mid(start, end - start);
}

PairTable::Pairs headerPairs(const std::vector<HeaderPair>& headers) {
  PairTable::Pairs pairs;
  for (const auto& header : headers) {
    pairs.emplace_back(QString::fromStdString(header.name), QString::fromStdString(header.value));
  }
  return pairs;
}

// Returns the stored bytes unchanged when there is no body, no reference or no content encoding;
// otherwise decompresses with the lower-cased encoding name under the default output cap and falls
// back to the stored bytes if that fails.
std::optional<std::string> decoded(std::optional<std::string> stored,
                                   const std::optional<BodyRef>& ref) {
  if (!stored || !ref || !ref->contentEncoding) return stored;
  auto plain = BodyDecoding::decompress(*stored, text::asciiLowercased(*ref->contentEncoding),
                                        BodyDecoding::defaultMaxOutput);
  return plain ? plain : stored;
}

QLabel* secondary(const QString& text) {
  auto* label = new QLabel(text);
  label->setObjectName("paneNote");
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, Palette::textSub());
  label->setPalette(palette);
  return label;
}

}  // namespace

QString RequestPane::rawValue(RequestTab tab) {
  // Indexed by the enum's value, so this order must match RequestTab's declaration; these strings
  // are what tabKey stores.
  static const char* raw[] = {"Headers", "Query", "Body", "Cookies", "GraphQL", "Code"};
  return raw[static_cast<int>(tab)];
}

std::optional<RequestTab> RequestPane::tabFromRaw(const QString& raw) {
  for (RequestTab tab : allTabs) {
    if (rawValue(tab) == raw) return tab;
  }
  return std::nullopt;
}

// Parses in strict mode and gives no rows for an invalid URL or an empty query. The fully encoded
// query is split on "&" and "=" before decoding, so an encoded "%26" stays inside its value, and
// "+" is not turned into a space. Example: "a=1&b&c=%41" gives (a, 1), (b, empty), (c, A).
PairTable::Pairs RequestPane::queryItems(const Transaction& transaction) {
  PairTable::Pairs items;
  QUrl url(QString::fromStdString(transaction.url()), QUrl::StrictMode);
  if (!url.isValid() || !url.hasQuery()) return items;
  QString query = url.query(QUrl::FullyEncoded);
  if (query.isEmpty()) return items;
  for (const QString& piece : query.split('&')) {
    qsizetype equals = piece.indexOf('=');
    QString name = equals < 0 ? piece : piece.left(equals);
    QString value = equals < 0 ? QString() : piece.mid(equals + 1);
    items.emplace_back(percentDecoded(name), percentDecoded(value));
  }
  return items;
}

// Every request header named "cookie" in any case contributes rows; each is split on ";" with
// empty pieces skipped, so "a=1; b" gives (a, 1) and (b, empty).
PairTable::Pairs RequestPane::cookies(const Transaction& transaction) {
  PairTable::Pairs rows;
  for (const auto& header : transaction.requestHeaders) {
    if (QString::fromStdString(header.name).toLower() != "cookie") continue;
    for (QString piece : QString::fromStdString(header.value).split(';', Qt::SkipEmptyParts)) {
      // Split at the first "=" with empty parts dropped: leading "=" characters are skipped.
      qsizetype start = 0;
      while (start < piece.size() && piece[start] == '=') ++start;
      piece = piece.mid(start);
      // A piece made only of "=" characters still produces one empty row.
      if (piece.isEmpty()) {
        rows.emplace_back(QString(), QString());
        continue;
      }
      qsizetype equals = piece.indexOf('=');
      QString name = equals < 0 ? piece : piece.left(equals);
      QString value = equals < 0 ? QString() : piece.mid(equals + 1);
      // Only the name loses surrounding blanks; the value after the first "=" is kept as written,
      // so "a= x" keeps " x".
      rows.emplace_back(trimmedBlanks(name), value);
    }
  }
  return rows;
}

// Headers and Code are always offered; the others appear in this fixed order only when there are
// query items, a stored request body, cookies, or a method, path and content type that look like a
// GraphQL endpoint. The body is not parsed here, so the GraphQL tab can still report that the
// request is not GraphQL.
std::vector<RequestTab> RequestPane::tabs(const Transaction& transaction) {
  std::vector<RequestTab> offered{RequestTab::headers};
  if (!queryItems(transaction).empty()) offered.push_back(RequestTab::query);
  if (transaction.requestBody) offered.push_back(RequestTab::body);
  if (!cookies(transaction).empty()) offered.push_back(RequestTab::cookies);
  auto mime = TransactionContentType::requestMIME(transaction);
  if (GraphQL::looksLikeEndpoint(transaction.method, transaction.path,
                                 mime ? std::optional<std::string_view>(*mime) : std::nullopt)) {
    offered.push_back(RequestTab::graphql);
  }
  offered.push_back(RequestTab::code);
  return offered;
}

CodeGen::Language RequestPane::storedLanguage() {
  // A missing setting reads as "cURL", and an unrecognised raw value falls back to cURL too.
  auto stored = userDefaults()->value(languageKey, "cURL").toString().toStdString();
  return CodeGen::Language::fromRaw(stored).value_or(CodeGen::Language::curl);
}

RequestPane::RequestPane(const Transaction& transaction, TrafficStore& store, QWidget* parent)
    : QWidget(parent), transaction_(transaction), store_(store) {
  setObjectName("requestPane");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  chrome_ = new PaneChrome("Request");
  layout->addWidget(chrome_);
  connect(chrome_, &PaneChrome::tabChosen, this, [this](const QString& raw) {
    // Written before showTab because showTab reads the selection back through selected().
    userDefaults()->setValue(tabKey, raw);
    showTab();
  });
  showTab();
}

RequestTab RequestPane::selected() const {
  auto stored = tabFromRaw(userDefaults()->value(tabKey, "Headers").toString());
  auto offered = tabs(transaction_);
  // A stored tab this exchange lacks yields Headers while the setting is left as it was, so the
  // choice returns on an exchange that offers it.
  if (stored && std::find(offered.begin(), offered.end(), *stored) != offered.end()) return *stored;
  return RequestTab::headers;
}

// Counts appear only for Headers (every request header, cookie headers included), Query and
// Cookies.
void RequestPane::showTab() {
  auto offered = tabs(transaction_);
  auto query = queryItems(transaction_);
  auto cookieRows = cookies(transaction_);
  std::vector<PaneChrome::Tab> entries;
  for (RequestTab tab : offered) {
    std::optional<int64_t> count;
    if (tab == RequestTab::headers)
      count = static_cast<int64_t>(transaction_.requestHeaders.size());
    if (tab == RequestTab::query) count = static_cast<int64_t>(query.size());
    if (tab == RequestTab::cookies) count = static_cast<int64_t>(cookieRows.size());
    entries.push_back({rawValue(tab), count});
  }
  RequestTab tab = selected();
  chrome_->setTabs(entries, rawValue(tab));
  switch (tab) {
    case RequestTab::headers:
      chrome_->setContent(new PairTable(headerPairs(transaction_.requestHeaders), "No headers"));
      break;
    case RequestTab::query:
      chrome_->setContent(new PairTable(query, "No query"));
      break;
    case RequestTab::cookies:
      chrome_->setContent(new PairTable(cookieRows, "No cookies"));
      break;
    case RequestTab::body:
      // No body reference means no stored bytes; the not-saved sentence is built from the recorded
      // size and reference.
      chrome_->setContent(new BodyPane(
          transaction_.requestBody ? store_.storedBody(*transaction_.requestBody) : std::nullopt,
          transaction_.requestBody, TransactionContentType::requestMIME(transaction_), nullptr,
          BodyPane::notSavedSentence(transaction_, transaction_.requestBodySize,
                                     transaction_.requestBody)));
      break;
    case RequestTab::graphql:
      chrome_->setContent(graphQL());
      break;
    case RequestTab::code:
      chrome_->setContent(code());
      break;
  }
}

// Reads the language from user defaults on each call, so a picker change that writes the setting
// first is reflected; the body is the store's bytes as returned, without the decompression the
// GraphQL tab applies.
QString RequestPane::snippet() const {
  CodeGen::Request request;
  request.method = transaction_.method;
  request.url = transaction_.url();
  for (const auto& header : transaction_.requestHeaders)
    request.headers.emplace_back(header.name, header.value);
  if (transaction_.requestBody) request.body = store_.storedBody(*transaction_.requestBody);
  return QString::fromStdString(CodeGen::snippet(request, storedLanguage()));
}

QWidget* RequestPane::code() {
  auto* tab = new QWidget;
  tab->setObjectName("codeTab");
  auto* layout = new QVBoxLayout(tab);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(8);
  auto* row = new QHBoxLayout;
  auto* picker = new QComboBox;
  picker->setObjectName("codeLanguage");
  picker->setAccessibleName("Language");
  CodeGen::Language current = storedLanguage();
  for (const auto& language : CodeGen::Language::allCases()) {
    picker->addItem(QString::fromUtf8(language.caption().data(),
                                      static_cast<qsizetype>(language.caption().size())),
                    QString::fromUtf8(language.rawValue().data(),
                                      static_cast<qsizetype>(language.rawValue().size())));
    // Items carry the caption as text and the raw value as data; the current index is set before
    // the change handler is connected, so filling the picker writes nothing.
    if (language == current) picker->setCurrentIndex(picker->count() - 1);
  }
  row->addWidget(picker);
  row->addStretch(1);
  auto* copy = new QPushButton("Copy");
  copy->setObjectName("copySnippet");
  row->addWidget(copy);
  layout->addLayout(row);
  auto* block = new CodeBlock(snippet(), false, 380);
  block->setObjectName("snippet");
  block->setFillsHeight(true);
  layout->addWidget(block, 1);
  connect(picker, &QComboBox::currentIndexChanged, tab, [this, picker, block](int index) {
    // The setting is written first because snippet() reads the language from it.
    userDefaults()->setValue(languageKey, picker->itemData(index).toString());
    block->setText(snippet());
  });
  connect(copy, &QPushButton::clicked, tab,
          [block] { QApplication::clipboard()->setText(block->text()); });
  return tab;
}

QWidget* RequestPane::graphQL() {
  auto* scroll = new QScrollArea;
  scroll->setObjectName("graphqlScroll");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* holder = new QWidget;
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(12, 12, 12, 12);
  // The tab keeps its natural height; the area scrolls rather than squeezing it.
  layout->setSizeConstraint(QLayout::SetMinimumSize);
  // An empty note holds the place until the worker reports; the stretch below keeps the result at
  // the top.
  auto* waiting = secondary(QString());
  layout->addWidget(waiting);
  layout->addStretch(1);
  scroll->setWidget(holder);
  // Bodies are decompressed before parsing (the stored bytes may be gzip), on a worker: a body can
  // inflate to tens of megabytes.
  auto requestBody =
      transaction_.requestBody ? store_.storedBody(*transaction_.requestBody) : std::nullopt;
  // Bodies are fetched from the store on this thread; the worker gets copies of the transaction
  // and the moved bytes, so it reads nothing from the pane.
  auto responseBody =
      transaction_.responseBody ? store_.storedBody(*transaction_.responseBody) : std::nullopt;
  runInBackground(
      holder,
      [transaction = transaction_, requestBody = std::move(requestBody),
       responseBody = std::move(responseBody)]()
          -> std::optional<std::pair<GraphQLRequest, std::vector<GraphQLResponseError>>> {
        auto body = decoded(requestBody, transaction.requestBody);
        auto requestMIME = TransactionContentType::requestMIME(transaction);
        auto request = GraphQL::request(
            transaction.method, transaction.path,
            requestMIME ? std::optional<std::string_view>(*requestMIME) : std::nullopt,
            body ? std::optional<std::string_view>(*body) : std::nullopt);
        // A request that does not parse as GraphQL ends here, and the response is never decoded.
        if (!request) return std::nullopt;
        auto response = decoded(responseBody, transaction.responseBody);
        auto responseMIME = TransactionContentType::responseMIME(transaction);
        // Errors are looked for even without a response body; the call then receives an empty
        // optional.
        auto errors = GraphQL::responseErrors(
            responseMIME ? std::optional<std::string_view>(*responseMIME) : std::nullopt,
            response ? std::optional<std::string_view>(*response) : std::nullopt);
        return std::make_pair(std::move(*request), std::move(errors));
      },
      [layout, waiting](
          std::optional<std::pair<GraphQLRequest, std::vector<GraphQLResponseError>>> parsed) {
        if (!parsed) {
          waiting->setText("Not a GraphQL request.");
          return;
        }
        waiting->hide();
        // Inserted at index 0 so the tab sits above the hidden note and the stretch.
        layout->insertWidget(0, new GraphQLTab(parsed->first, parsed->second));
      });
  return scroll;
}

}  // namespace wirelark
