/*
 * Shows the messages the engine has paused and lets the user edit and answer each one.
 * BreakpointsView reads the pending list from BreakpointStore and keeps one PendingBreakpointCard
 * per pending id through cards_.sync. Each card turns its fields into a BreakpointEdit with gather
 * and hands it back through its onResume callback. BreakpointsView::resume or drop then passes it
 * to the engine and removes the entry locally. While the screen is shown, a DarwinNotify token and
 * controller state changes trigger reloads on a worker, and reloadGeneration_ lets only the newest
 * read or local removal reach the screen. The same screen edits the auto-resume time-out and the
 * request and response pattern lists in the RulesDocument.
 */
#include "app/screens/breakpoints_view.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QStringDecoder>
#include <QTimer>
#include <cmath>

#include "app/editors/rules_document.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/onboarding/analytics_event.h"
#include "app/onboarding/telemetry.h"
#include "app/shell/background.h"
#include "app/shell/proxy_controller.h"
#include "shared/base/app_constants.h"
#include "shared/base/base64.h"
#include "shared/documents/breakpoint_store.h"
#include "shared/http/http_syntax.h"

namespace wirelark {

namespace {

QLabel* caption(const QString& text) {
  return makeText(text, Fonts::label(), Palette::textSub(), false);
}

RuleField* smallField(const QString& placeholder) {
  return new RuleField(placeholder, Fonts::monoSmall(), PlatformKeyboard::url);
}

// Filled footer button: the stylesheet puts white text on the given colour's name, so Resume and
// Drop differ only in symbol and fill.
QPushButton* actionButton(const QString& text, std::string_view symbol, const QColor& fill) {
  auto* button = new QPushButton(symbolIcon(symbol), text);
  QFont font = QApplication::font();
  font.setPointSizeF(14);
  font.setWeight(QFont::DemiBold);
  button->setFont(font);
  button->setStyleSheet(QString("QPushButton { color: white; background: %1; border: none;"
                                " border-radius: 10px; padding: 10px 0; }")
                            .arg(fill.name()));
  return button;
}

// Decodes the whole body in one stateless call and then asks hasError, which decides whether the
// bytes can be shown and edited as text.
bool isValidUTF8(const std::string& bytes) {
  auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  [[maybe_unused]] QString text =
      decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
  return !decoder.hasError();
}

// The explicit length 3 makes the view include the NUL. Built from the literal alone, it would
// stop at the NUL and search only for CR and LF.
bool hasLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// Anything that is not a response is reported as a request.
AnalyticsEvent::BreakpointDirection directionOf(const PendingBreakpoint& item) {
  return item.direction == PendingBreakpoint::Direction::response
             ? AnalyticsEvent::BreakpointDirection::response
             : AnalyticsEvent::BreakpointDirection::request;
}

}  // namespace

// Builds the card top to bottom: badge and host, the request line or the status, header rows,
// body, a hidden problem label and the two buttons. Only the fields for the item's direction are
// created, so method_ and path_ stay null on response cards and status_ stays null on request
// cards; gather tells the cases apart by these nulls.
PendingBreakpointCard::PendingBreakpointCard(const PendingBreakpoint& item,
                                             std::function<void(BreakpointEdit)> onResume,
                                             std::function<void()> onDrop, QWidget* parent)
    : RuleCard(10, 16, parent),
      item_(item),
      onResume_(std::move(onResume)),
      badge_(new QLabel),
      rowsLayout_(new QVBoxLayout),
      addHeader_(new QPushButton(symbolIcon("plus.circle"), "Add header")),
      bodyCaption_(caption("Body")),
      body_(new QPlainTextEdit),
      problem_(makeText({}, Fonts::rowSub(), Palette::error())),
      resume_(actionButton("Resume", "play.fill", Palette::green())),
      drop_(actionButton("Drop", "xmark.circle.fill", Palette::error())) {
  bool request = item.direction == PendingBreakpoint::Direction::request;
  auto* head = new QHBoxLayout;
  head->setSpacing(8);
  badge_->setText(request ? "REQUEST" : "RESPONSE");
  badge_->setFont(Fonts::badge());
  QColor warn = Palette::warn();
  // The badge background is the warning colour at 14% opacity, rebuilt from its RGB parts, with
  // the text in the same colour at full strength.
  badge_->setStyleSheet(QString("color: %1; background: rgba(%2, %3, %4, 0.14);"
                                " border-radius: 6px; padding: 3px 7px;")
                            .arg(warn.name())
                            .arg(warn.red())
                            .arg(warn.green())
                            .arg(warn.blue()));
  head->addWidget(badge_);
  head->addWidget(
      makeText(QString::fromStdString(item.host), Fonts::mono(), Palette::text(), false), 1);
  contentLayout()->addLayout(head);

  auto* line = new QHBoxLayout;
  line->setSpacing(8);
  if (request) {
    method_ = smallField("GET");
    method_->setText(QString::fromStdString(item.method));
    method_->setFixedWidth(72);
    method_->setAccessibleName("Method");
    path_ = smallField("/path");
    path_->setText(QString::fromStdString(item.path));
    path_->setAccessibleName("Path");
    line->addWidget(method_);
    line->addWidget(path_, 1);
  } else {
    line->addWidget(caption("Status"));
    status_ = smallField("200");
    // Only a hint for on-screen keyboards; typed text is still checked by parseStatus when Resume
    // is pressed.
    status_->setInputMethodHints(Qt::ImhDigitsOnly);
    status_->setFixedWidth(72);
    status_->setAccessibleName("Status");
    // A response without a status code leaves the field empty, which gather passes on as no status
    // code.
    if (item.statusCode) status_->setText(QString::number(*item.statusCode));
    line->addWidget(status_);
    line->addWidget(
        makeText(QString::fromStdString(item.path), Fonts::monoSmall(), Palette::textSub(), false),
        1);
  }
  contentLayout()->addLayout(line);
  contentLayout()->addWidget(new HDivider);
  contentLayout()->addWidget(caption("Headers"));
  rowsLayout_->setSpacing(6);
  contentLayout()->addLayout(rowsLayout_);
  for (const auto& header : item.headers) addRow(header);
  addHeader_->setFlat(true);
  addHeader_->setFont(Fonts::label());
  addHeader_->setStyleSheet(QString("QPushButton { color: %1; border: none; text-align: left; }")
                                .arg(Palette::blue().name()));
  contentLayout()->addWidget(addHeader_);

  // Strict Base64: a damaged text gives no body rather than a guess.
  std::string bytes;
  if (item.bodyBase64) bytes = base64::decode(*item.bodyBase64).value_or(std::string());
  // The body is editable only when the decoded bytes are valid UTF-8. Otherwise it is shown as hex
  // and disabled, and gather turns that unchanged hex back into the same bytes.
  bodyIsText_ = isValidUTF8(bytes);
  bodyCaption_->setText(bodyIsText_ ? QString("Body")
                                    : QString::fromUtf8("Body (hex — not valid UTF-8)"));
  // For example, the bytes 0x89 0x50 would show as "8950".
  body_->setPlainText(bodyIsText_ ? QString::fromStdString(bytes) : hexFromBytes(bytes));
  body_->setEnabled(bodyIsText_);
  body_->setFont(Fonts::monoSmall());
  body_->setMinimumHeight(90);
  body_->setAccessibleName("Body");
  body_->setStyleSheet(QString("QPlainTextEdit { background: %1; color: %2; border: none;"
                               " border-radius: 8px; padding: 8px; }")
                           .arg(Palette::surfaceHi().name(), Palette::text().name()));
  contentLayout()->addWidget(bodyCaption_);
  contentLayout()->addWidget(body_);
  // Stays hidden until resume shows the reason gather refused the edit.
  problem_->setVisible(false);
  contentLayout()->addWidget(problem_);
  auto* actions = new QHBoxLayout;
  actions->setSpacing(10);
  actions->addWidget(resume_, 1);
  actions->addWidget(drop_, 1);
  contentLayout()->addLayout(actions);

  // Add header starts an empty row; gather skips rows with an empty name, so an unused row sends
  // nothing.
  connect(addHeader_, &QPushButton::clicked, this, [this] { addRow({}); });
  connect(resume_, &QPushButton::clicked, this, &PendingBreakpointCard::resume);
  // The lambda owns the moved onDrop callback for the card's lifetime.
  connect(drop_, &QPushButton::clicked, this, [onDrop = std::move(onDrop)] { onDrop(); });
}

// Each row is its own widget holding a name, a value and a remove button. rows_ keeps them in
// display order, which is also the order in which gather sends the headers.
void PendingBreakpointCard::addRow(const BPHeader& header) {
  Row row;
  row.row = new QWidget;
  auto* layout = new QHBoxLayout(row.row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  row.name = smallField("Name");
  row.name->setText(QString::fromStdString(header.name));
  row.value = smallField("Value");
  row.value->setText(QString::fromStdString(header.value));
  row.remove = makeIconButton("xmark.circle.fill", "Remove header", Palette::textDim(), 18);
  layout->addWidget(row.name, 1);
  layout->addWidget(row.value, 1);
  layout->addWidget(row.remove);
  connect(row.remove, &QToolButton::clicked, this, [this, widget = row.row] { removeRow(widget); });
  rowsLayout_->addWidget(row.row);
  rows_.push_back(row);
}

void PendingBreakpointCard::removeRow(QWidget* widget) {
  // The row goes at once; it is found by its own widget, so an earlier removal cannot shift it.
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.row == widget; });
  if (it == rows_.end()) return;
  // The row is hidden at once, and deletion is deferred to the event loop. The call comes from the
  // row's own remove button, whose clicked signal must finish first.
  rowsLayout_->removeWidget(widget);
  widget->hide();
  widget->deleteLater();
  rows_.erase(it);
}

// Reads two characters at a time, so an odd length is refused before any parsing; "4aff" gives the
// bytes 0x4a and 0xff. A pair may start with a sign followed by one digit: "+f" gives 15, and "-1"
// gives -1, which the range check refuses.
std::optional<std::string> PendingBreakpointCard::bytesFromHex(const QString& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(size_t(text.size() / 2));
  for (qsizetype i = 0; i < text.size(); i += 2) {
    QString pair = text.mid(i, 2);
    int sign = 1;
    QString digits = pair;
    if (pair[0] == u'+' || pair[0] == u'-') {
      sign = pair[0] == u'-' ? -1 : 1;
      digits = pair.mid(1);
    }
    bool ok = false;
    int value = 0;
    // Only ASCII digits and a–f or A–F count. Other characters that Qt calls digits, such as
    // full-width ones, fail the below-128 test.
    for (QChar c : digits) {
      int digit = c.isDigit() && c.unicode() < 128 ? c.unicode() - '0'
                  : (c >= u'a' && c <= u'f')       ? c.unicode() - 'a' + 10
                  : (c >= u'A' && c <= u'F')       ? c.unicode() - 'A' + 10
                                                   : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
      ok = true;
    }
    if (!ok) return std::nullopt;
    value *= sign;
    if (value < 0 || value > 255) return std::nullopt;
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

// toHex writes two lowercase digits per byte, the form that bytesFromHex reads back.
QString PendingBreakpointCard::hexFromBytes(const std::string& bytes) {
  return QString::fromLatin1(QByteArray(bytes.data(), qsizetype(bytes.size())).toHex());
}

// The loop admits only ASCII digits after an optional sign, so inner blanks, letters or a lone
// sign give none. toLongLong then fails only when the number overflows. For example, " +204 "
// gives 204, and "-" gives none.
std::optional<int64_t> PendingBreakpointCard::parseStatus(const QString& text) {
  QString trimmed = PatternInput::trimBlanks(text);
  if (trimmed.isEmpty()) return std::nullopt;
  qsizetype start = (trimmed[0] == u'+' || trimmed[0] == u'-') ? 1 : 0;
  if (start == trimmed.size()) return std::nullopt;
  for (qsizetype i = start; i < trimmed.size(); ++i) {
    if (trimmed[i] < u'0' || trimmed[i] > u'9') return std::nullopt;
  }
  bool ok = false;
  qlonglong value = trimmed.toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return value;
}

// Checks run in order and the first failure wins: headers, then the request line, then the status.
// A row with an empty name is dropped even when it has a value. A non-text body is rebuilt from
// its hex and becomes empty if that hex does not parse.
std::variant<BreakpointEdit, QString> PendingBreakpointCard::gather() const {
  BreakpointEdit edit;
  if (bodyIsText_) {
    edit.body = body_->toPlainText().toStdString();
  } else {
    edit.body = bytesFromHex(body_->toPlainText()).value_or(std::string());
  }
  for (const auto& row : rows_) {
    auto name = row.name->text().toStdString();
    auto value = row.value->text().toStdString();
    if (name.empty()) continue;
    // Written into the message head as typed: a name that is not a token or a value with CR,
    // LF or NUL would split the message or smuggle in headers of its own.
    if (!HTTPSyntax::isToken(name))
      return QString("“%1” is not a valid header name.").arg(row.name->text());
    if (!HTTPSyntax::isSafeFieldValue(value)) {
      return QString("The value of %1 holds a line break or NUL.").arg(row.name->text());
    }
    edit.headers.emplace_back(name, value);
  }
  // A response card has no method field and sends the item's own method and path back unchanged.
  if (method_) {
    edit.method = method_->text().toStdString();
    edit.path = path_->text().toStdString();
    // An empty method or path skips the token and target checks, so a cleared field is accepted.
    if (!edit.method.empty() && !HTTPSyntax::isToken(edit.method))
      return QString("The method is not a valid HTTP method.");
    if (!edit.path.empty() && !HTTPSyntax::isSafeRequestTarget(edit.path)) {
      return QString("The path holds spaces, line breaks or control characters.");
    }
  } else {
    edit.method = item_.method;
    edit.path = item_.path;
  }
  // This also covers a response's method and path, which come from the item rather than from the
  // user.
  if (hasLineBreakOrNul(edit.method) || hasLineBreakOrNul(edit.path)) {
    return QString("The request line holds a line break or NUL.");
  }
  if (status_) {
    // An empty or non-numeric status gives no code and passes; a number outside 100–599, such as
    // "700", is refused.
    edit.statusCode = parseStatus(status_->text());
    if (edit.statusCode && !HTTPSyntax::isValidStatusCode(*edit.statusCode)) {
      return QString("A status code is a number from 100 to 599.");
    }
  }
  return edit;
}

// The edit is handed on only when gather accepts it. A refusal is shown on the card and leaves
// every field as typed, so the user can correct it.
void PendingBreakpointCard::resume() {
  auto gathered = gather();
  if (auto* reason = std::get_if<QString>(&gathered)) {
    problem_->setText(*reason);
    problem_->setVisible(true);
    return;
  }
  problem_->setVisible(false);
  onResume_(std::get<BreakpointEdit>(std::move(gathered)));
}

// Lays out the pending cards above the time-out card and the two pattern lists, and wires them to
// the document and the controller. It then shows the current rules and a first pending list read
// on the calling thread.
BreakpointsView::BreakpointsView(RulesDocument& document, ProxyController& controller,
                                 QWidget* parent)
    : RuleScreen("Breakpoints",
                 "Pause matched requests or responses in the tunnel to inspect and edit them.",
                 document, parent),
      controller_(controller),
      nothingCard_(new RuleCard(8, 16)),
      nothing_(makeText("Nothing paused right now.", Fonts::rowSub(), Palette::textDim())),
      cardsLayout_(new QVBoxLayout),
      cards_(cardsLayout_),
      waitForever_(new QCheckBox("Wait until I resume")),
      timeoutRow_(new QWidget),
      timeout_(new RuleField("120", Fonts::mono(), PlatformKeyboard::numberPad)) {
  content()->addWidget(new GroupCaption("Pending"));
  nothingCard_->contentLayout()->addWidget(nothing_);
  content()->addWidget(nothingCard_);
  cardsLayout_->setSpacing(10);
  content()->addLayout(cardsLayout_);

  auto* timeoutCard = new RuleCard(12, 16);
  waitForever_->setFont(Fonts::rowTitle());
  timeoutCard->contentLayout()->addWidget(waitForever_);
  auto* timeoutColumn = new QVBoxLayout(timeoutRow_);
  timeoutColumn->setContentsMargins(0, 0, 0, 0);
  timeoutColumn->setSpacing(12);
  auto* row = new QHBoxLayout;
  row->addWidget(makeText("Auto-resume after", Fonts::rowSub(), Palette::textSub(), false));
  row->addStretch(1);
  timeout_->setFixedWidth(72);
  timeout_->setAlignment(Qt::AlignRight);
  timeout_->setAccessibleName("Auto-resume after");
  row->addWidget(timeout_);
  row->addWidget(makeText("sec", Fonts::rowSub(), Palette::textDim(), false));
  timeoutColumn->addLayout(row);
  timeoutColumn->addWidget(makeText(
      "A paused flow auto-resumes unchanged after this many seconds so a backgrounded app can't "
      "freeze the connection. 0 / the toggle above waits until you resume, drop, or stop capture.",
      Fonts::rowSub(), Palette::textSub()));
  timeoutCard->contentLayout()->addWidget(timeoutRow_);
  addGroup("Timeout", timeoutCard);

  auto* requestCard = new RuleCard(12, 16);
  requestCard->contentLayout()->addWidget(
      makeText("Matched requests pause before reaching the origin — edit method, headers, or body, "
               "then resume.",
               Fonts::rowSub(), Palette::textSub()));
  requests_ = new PatternListEditor(
      "example.com/api/*", Palette::warn(), document_,
      [](CaptureRules & r) -> auto& { return r.breakpointRequestList; });
  requestCard->contentLayout()->addWidget(requests_);
  addGroup("Pause on Request", requestCard);
  auto* responseCard = new RuleCard(12, 16);
  responseCard->contentLayout()->addWidget(
      makeText("Matched responses pause before reaching the app — edit status, headers, or body, "
               "then resume.",
               Fonts::rowSub(), Palette::textSub()));
  responses_ = new PatternListEditor(
      "example.com/api/*", Palette::warn(), document_,
      [](CaptureRules & r) -> auto& { return r.breakpointResponseList; });
  responseCard->contentLayout()->addWidget(responses_);
  addGroup("Pause on Response", responseCard);

  // clicked, unlike toggled, is not emitted by the setChecked in refreshRules, so showing the
  // rules never writes them back. Turning waiting off stores 120 seconds, the field's placeholder.
  connect(waitForever_, &QCheckBox::clicked, this, [this](bool on) {
    document_.update([on](CaptureRules& rules) { rules.breakpointTimeoutSeconds = on ? 0 : 120; });
  });
  connect(timeout_, &QLineEdit::editingFinished, this, &BreakpointsView::commitTimeout);
  connect(&document_, &RulesDocument::rulesChanged, this, &BreakpointsView::refreshRules);
  // A stopping engine lets every paused message go on and empties the file without a
  // notification: the shown list is read again once capture has stopped.
  connect(&controller_, &ProxyController::stateChanged, this, [this] {
    if (token_) reloadPending();
  });
  refreshRules();
  showPending(BreakpointStore::load());
}

// token_ is set only between showEvent and hideEvent, so this stops an observation still running
// when the view is destroyed while shown.
BreakpointsView::~BreakpointsView() {
  if (token_) DarwinNotify::stop(token_);
}

// The user's locale is tried first, so "1,5" reads as 1.5 where a comma is the decimal mark; the C
// form "1.5" is the fallback. Finite values are clamped: "-5" becomes 0, which means wait until
// resumed, and "100000" becomes 86400.
std::optional<double> BreakpointsView::timeoutFromText(const QString& text) {
  bool ok = false;
  double value = QLocale().toDouble(text.trimmed(), &ok);
  if (!ok) value = text.trimmed().toDouble(&ok);
  // Not-a-number or an infinity would make a timer that never fires or fires at once; a huge
  // number overflows the deadline. A day is longer than anyone waits on a paused request.
  if (!ok || !std::isfinite(value)) return std::nullopt;
  return std::clamp(value, 0.0, maxTimeoutSeconds);
}

void BreakpointsView::commitTimeout() {
  auto value = timeoutFromText(timeout_->text());
  // A refused field keeps its text and marks itself; refreshRules leaves refused text alone, so
  // the bad entry stays for the user to correct.
  timeout_->setRefused(!value);
  if (!value) return;
  document_.update([&](CaptureRules& rules) { rules.breakpointTimeoutSeconds = *value; });
  // Rewrites the field in its stored form, such as "090.50" as "90.5", when the field no longer
  // has focus.
  refreshRules();
}

void BreakpointsView::refreshRules() {
  double seconds = document_.rules().breakpointTimeoutSeconds;
  // Written as !(seconds > 0) so that 0, negative values and NaN are all treated as waiting until
  // resumed.
  bool waits = !(seconds > 0);
  waitForever_->setChecked(waits);
  timeoutRow_->setVisible(!waits);
  // The text is not overwritten while the user is typing or while it shows a refused entry.
  if (!waits && !timeout_->hasFocus() && !timeout_->isRefused()) {
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    // Twelve significant digits and no group separator: 86400 shows as "86400" without a thousands
    // mark, so timeoutFromText reads it back unchanged.
    timeout_->showText(locale.toString(seconds, 'g', 12));
  }
}

// Observes the change notification only while shown, passing a QPointer to the view rather than
// this into the callback, which posts the reload to the main thread. Each show also reloads once,
// since changes made while hidden were not observed.
void BreakpointsView::showEvent(QShowEvent* event) {
  if (!token_) {
    QPointer<QObject> self(this);
    token_ = DarwinNotify::observe(AppConstants::Notify::breakpointsDidChange, [self] {
      postToMain(self, [self] { static_cast<BreakpointsView*>(self.data())->reloadPending(); });
    });
  }
  reloadPending();
  RuleScreen::showEvent(event);
}

void BreakpointsView::hideEvent(QHideEvent* event) {
  // Clearing the token also keeps the controller's stateChanged handler from reloading while the
  // view is hidden.
  if (token_) DarwinNotify::stop(token_);
  token_.reset();
  RuleScreen::hideEvent(event);
}

void BreakpointsView::reloadPending() {
  // Only the newest read may replace the list: reads finish in any order.
  uint64_t generation = ++reloadGeneration_;
  runInBackground(
      this, [] { return BreakpointStore::load(); },
      [this, generation](std::vector<PendingBreakpoint> pending) {
        if (generation == reloadGeneration_) showPending(std::move(pending));
      });
}

// sync is given the ids in pending order, a factory for ids that have no card yet, and an update
// that does nothing.
void BreakpointsView::showPending(std::vector<PendingBreakpoint> pending) {
  pending_ = std::move(pending);
  QStringList ids;
  for (const auto& item : pending_) ids << QString::fromStdString(item.id);
  // A card keeps the user's edits while its message stays listed: existing cards are left alone.
  cards_.sync(
      ids,
      [this](const QString& id) {
        // Every id passed to sync was taken from pending_, so the search finds its item. The
        // callbacks capture the item by value, so they still name the right message after pending_
        // is replaced.
        const auto& item =
            *std::find_if(pending_.begin(), pending_.end(),
                          [&](const PendingBreakpoint& p) { return p.id == id.toStdString(); });
        return new PendingBreakpointCard(
            item, [this, item](BreakpointEdit edit) { resume(item, edit); },
            [this, item] { drop(item); });
      },
      [](PendingBreakpointCard*, int) {});
  // The placeholder card shows only when nothing is pending.
  nothingCard_->setVisible(pending_.empty());
}

// Taken from pending_ rather than from the cards, in list order.
QStringList BreakpointsView::cardIDs() const {
  QStringList ids;
  for (const auto& item : pending_) ids << QString::fromStdString(item.id);
  return ids;
}

// Tells the engine first, then removes the item from the shown list without waiting for the file
// to change. The body goes back as Base64, the form it was read in. The status is narrowed to int;
// for an edit that came from a card, gather has already limited it to 100–599.
void BreakpointsView::resume(const PendingBreakpoint& item, const BreakpointEdit& edit) {
  Telemetry::log(AnalyticsEvent::breakpointResolved(directionOf(item),
                                                    AnalyticsEvent::BreakpointAction::resume));
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& header : edit.headers) headers.emplace_back(header.name, header.value);
  std::optional<int> status;
  if (edit.statusCode) status = static_cast<int>(*edit.statusCode);
  controller_.engine().resumeBreakpoint(item.id, headers, base64::encode(edit.body), edit.method,
                                        edit.path, status);
  auto rest = pending_;
  std::erase_if(rest, [&](const PendingBreakpoint& p) { return p.id == item.id; });
  ++reloadGeneration_;
  showPending(std::move(rest));
}

// The same local removal as resume, but no edit is sent; the engine is given only the id.
void BreakpointsView::drop(const PendingBreakpoint& item) {
  Telemetry::log(AnalyticsEvent::breakpointResolved(directionOf(item),
                                                    AnalyticsEvent::BreakpointAction::drop));
  controller_.engine().dropBreakpoint(item.id);
  auto rest = pending_;
  std::erase_if(rest, [&](const PendingBreakpoint& p) { return p.id == item.id; });
  ++reloadGeneration_;
  showPending(std::move(rest));
}

}  // namespace wirelark
