/*
 * Shows one WebSocket connection's captured frames as cards in a scrolling column, above a summary
 * card and the controls: a direction filter, a search field and a graphql-ws decode toggle. Each
 * control change, and each setter, calls rebuildList. It clears the list, runs the static
 * visible() filter into kept_, records the kept ids in shown_, and makes the first batch of cards.
 * Further batches come from addCards as the scroll bar nears its end. card() picks how each frame
 * is drawn: a dimmed compact row, a decoded GraphQL body, pretty JSON or plain text. With no
 * frames, only a placeholder is built and none of the controls or the list exist.
 */
#include "app/inspector/websocket_frames_view.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QToolButton>
#include <array>
#include <charconv>

#include "app/kit/card.h"
#include "app/kit/code_block.h"
#include "app/kit/content_kind.h"
#include "app/kit/copy_button.h"
#include "app/kit/graphql_kind_pill.h"
#include "app/kit/group_caption.h"
#include "app/kit/h_divider.h"
#include "app/kit/kv_row.h"
#include "app/kit/segmented_tabs.h"
#include "app/kit/sheet_parts.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "shared/base/json.h"
#include "shared/base/text.h"
#include "shared/inspect/graphql.h"

namespace wirelark {

namespace {

// Formats with a fixed number of decimals: 12.3456 with 2 gives "12.35". It returns an empty
// string if the buffer is too small.
QString fixed(double value, int digits) {
  std::array<char, 64> buffer{};
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::fixed, digits);
  if (error != std::errc()) return {};
  return QString::fromLatin1(buffer.data(), static_cast<qsizetype>(end - buffer.data()));
}

// Trims only spaces and tabs, not newlines: "  ping\t" becomes "ping".
QString trimmedBlanks(const QString& text) {
  qsizetype start = 0, end = text.size();
  while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.mid(start, end - start);
}

QString upper(const std::string& text) { return QString::fromStdString(text).toUpper(); }

}  // namespace

// A case-insensitive substring test, so "graphql-transport-ws" turns decoding on, and an absent
// subprotocol leaves it off.
bool WebSocketFramesView::decodesByDefault(const std::optional<std::string>& subprotocol) {
  return subprotocol && QString::fromStdString(*subprotocol).toLower().contains("graphql");
}

// Keeps frame order. The direction test comes first. The query is trimmed and lower-cased and
// matched against the lower-cased payload, and against the opcode as stored. An empty query keeps
// every frame of the chosen direction.
std::vector<WSFrameRow> WebSocketFramesView::visible(const std::vector<WSFrameRow>& frames,
                                                     Direction direction, const QString& search,
                                                     bool decodeGraphQL) {
  QString query = trimmedBlanks(search).toLower();
  std::vector<WSFrameRow> kept;
  for (const auto& frame : frames) {
    if (direction == Direction::sent && !frame.fromClient) continue;
    if (direction == Direction::received && frame.fromClient) continue;
    bool match = query.isEmpty() ||
                 QString::fromStdString(frame.payload).toLower().contains(query) ||
                 QString::fromStdString(frame.opcode).contains(query);
    // A payload is parsed as a GraphQL message only when decoding is on and the plain text did not
    // match; then the message type or operation name can match.
    if (!match && decodeGraphQL) {
      if (auto message = GraphQL::webSocketMessage(frame.payload)) {
        match =
            QString::fromStdString(message->type).toLower().contains(query) ||
            (message->operation && message->operation->operationName &&
             QString::fromStdString(*message->operation->operationName).toLower().contains(query));
      }
    }
    if (match) kept.push_back(frame);
  }
  return kept;
}

bool WebSocketFramesView::isCompact(const WSFrameRow& frame, bool decodeGraphQL) {
  // Ping, pong and close frames are always compact; graphql-ws keep-alives are compact only while
  // decoding.
  if (frame.opcode == "ping" || frame.opcode == "pong" || frame.opcode == "close") return true;
  if (!decodeGraphQL) return false;
  auto message = GraphQL::webSocketMessage(frame.payload);
  return message && message->isKeepAlive();
}

QString WebSocketFramesView::relativeTime(TimePoint at, TimePoint since) {
  // A negative gap is clamped to zero. Under a second it shows whole milliseconds, so 0.2504 gives
  // "+250ms". Otherwise it shows seconds to two places, so 3.456 gives "+3.46s".
  double seconds = std::max(0.0, (at - since).count());
  if (seconds < 1) return "+" + fixed(seconds * 1000, 0) + "ms";
  return "+" + fixed(seconds, 2) + "s";
}

std::optional<QString> WebSocketFramesView::prettyJSON(const std::string& payload) {
  std::string trimmed = text::trimWhitespaceAndNewlines(payload);
  // Only text that begins with an object or array is tried, so a bare number or string payload
  // stays as it came.
  if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) return std::nullopt;
  auto parsed = json::parse(trimmed);
  if (!parsed) return std::nullopt;
  try {
    // The written text goes through repairUTF8 before it becomes a QString.
    return QString::fromStdString(
        text::repairUTF8(json::write(*parsed, {.pretty = true,
                                               .sortedKeys = false,
                                               .escapeSlashes = false,
                                               .maxIndentLevels = json::displayIndentLevels,
                                               .maxBytes = json::displayMaxBytes})));
  } catch (const json::WriteError&) {
    // Too large to pretty-print (or unwritable): the payload is shown as it came.
    return std::nullopt;
  }
}

// decode_ is computed from the member subprotocol_, not the moved-from parameter, so subprotocol_
// has to be initialised before decode_.
WebSocketFramesView::WebSocketFramesView(std::vector<WSFrameRow> frames,
                                         std::optional<std::string> subprotocol, QWidget* parent)
    : QWidget(parent),
      frames_(std::move(frames)),
      subprotocol_(std::move(subprotocol)),
      decode_(decodesByDefault(subprotocol_)) {
  setObjectName("webSocketFrames");
  for (const auto& frame : frames_) {
    // firstAt_ is the earliest timestamp of any frame, not the first frame's. Frames without a
    // time are skipped, so every relative time is measured from the same origin.
    if (frame.at && (!firstAt_ || *frame.at < *firstAt_)) firstAt_ = frame.at;
  }
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea;
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  outer->addWidget(scroll_);
  auto* content = new QWidget;
  scroll_->setWidget(content);
  auto* layout = new QVBoxLayout(content);
  layout->setSizeConstraint(QLayout::SetMinimumSize);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(12);
  // Cards are made as they come into view: the next batch when the list nears its end.
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    if (value >= scroll_->verticalScrollBar()->maximum() - 400) addCards();
  });
  // The placeholder returns before the controls and list are made. setDirection, setSearch,
  // setDecodeGraphQL and rebuildList all test their widget pointers first, so they then do
  // nothing.
  if (frames_.empty()) {
    auto* card = new Card(0, 16);
    card->addWidget(
        textLabel("No frames captured yet.", Fonts::rowSub(), Palette::textSub(), "noFrames"));
    layout->addWidget(card);
    layout->addStretch(1);
    return;
  }

  // Frames from the client count as sent and the rest as received; the note shows if any frame was
  // truncated.
  int64_t sent = 0;
  bool truncated = false;
  for (const auto& frame : frames_) {
    sent += frame.fromClient;
    truncated = truncated || frame.truncated;
  }
  auto* summary = new Card(8, 16);
  summary->setObjectName("framesSummary");
  auto* top = new QWidget;
  auto* topRow = new QHBoxLayout(top);
  topRow->setContentsMargins(0, 0, 0, 0);
  topRow->setSpacing(6);
  auto* icon = new QLabel;
  icon->setPixmap(symbolIcon("dot.radiowaves.left.and.right").pixmap(12, 12));
  topRow->addWidget(icon);
  topRow->addWidget(textLabel("WebSocket", systemFont(13, QFont::DemiBold), Palette::text()));
  topRow->addStretch(1);
  topRow->addWidget(textLabel(QStringLiteral("%1 frames").arg(frames_.size()), Fonts::monoSmall(),
                              Palette::textDim(), "frameCount"));
  summary->addWidget(top);
  bool hasSubprotocol = subprotocol_ && !subprotocol_->empty();
  summary->addWidget(new KVRow("Sub-protocol",
                               hasSubprotocol ? QString::fromStdString(*subprotocol_) : "none",
                               false, Palette::text()));
  summary->addWidget(new HDivider);
  summary->addWidget(new KVRow(
      QString::fromUtf8("Sent \u00b7 Received"),
      QString::fromUtf8("%1 \u00b7 %2").arg(sent).arg(static_cast<int64_t>(frames_.size()) - sent),
      false, Palette::text()));
  if (truncated) {
    auto* cut = new QWidget;
    cut->setObjectName("truncatedNote");
    auto* cutRow = new QHBoxLayout(cut);
    cutRow->setContentsMargins(0, 0, 0, 0);
    auto* scissors = new QLabel;
    scissors->setPixmap(symbolIcon("scissors").pixmap(11, 11));
    cutRow->addWidget(scissors);
    cutRow->addWidget(
        textLabel("Some payloads truncated at capture cap", Fonts::monoSmall(), Palette::warn()));
    cutRow->addStretch(1);
    summary->addWidget(cut);
  }
  layout->addWidget(summary);

  auto* controls = new QWidget;
  auto* controlsLayout = new QVBoxLayout(controls);
  controlsLayout->setContentsMargins(0, 0, 0, 0);
  controlsLayout->setSpacing(8);
  // The tabs read direction_ and write through setDirection, so a click rebuilds the list.
  auto* directions = new SegmentedTabs<Direction>(
      {{"All", Direction::all}, {"Sent", Direction::sent}, {"Received", Direction::received}},
      Binding<Direction>{[this] { return direction_; },
                         [this](Direction value) { setDirection(value); }});
  directions->setObjectName("directionFilter");
  directions_ = directions;
  controlsLayout->addWidget(directions);
  auto* searchRow = new QWidget;
  searchRow->setObjectName("searchRow");
  searchRow->setAttribute(Qt::WA_StyledBackground);
  searchRow->setStyleSheet(
      QStringLiteral("QWidget#searchRow { background: %1; border-radius: 8px; }")
          .arg(Palette::surfaceHi().name()));
  auto* searchLayout = new QHBoxLayout(searchRow);
  searchLayout->setContentsMargins(10, 8, 10, 8);
  searchLayout->setSpacing(8);
  auto* glass = new QLabel;
  glass->setPixmap(symbolIcon("magnifyingglass").pixmap(12, 12));
  searchLayout->addWidget(glass);
  search_ = new QLineEdit;
  search_->setObjectName("frameSearch");
  search_->setPlaceholderText("Filter frames");
  search_->setFont(Fonts::monoSmall());
  search_->setFrame(false);
  searchLayout->addWidget(search_, 1);
  auto* clear = new QToolButton;
  clear->setObjectName("clearSearch");
  clear->setIcon(symbolIcon("xmark.circle.fill"));
  clear->setAutoRaise(true);
  clear->hide();
  searchLayout->addWidget(clear);
  // Clearing the field fires textChanged, which hides the clear button and rebuilds, so no extra
  // step is needed here.
  connect(clear, &QToolButton::clicked, search_, &QLineEdit::clear);
  // Every edit of the search text rebuilds the list from the start.
  connect(search_, &QLineEdit::textChanged, this, [this, clear](const QString& text) {
    clear->setVisible(!text.isEmpty());
    rebuildList();
  });
  controlsLayout->addWidget(searchRow);
  decodeToggle_ = new QCheckBox("Decode graphql-ws messages");
  decodeToggle_->setObjectName("decodeGraphQL");
  decodeToggle_->setFont(Fonts::rowSub());
  decodeToggle_->setChecked(decode_);
  // setDecodeGraphQL goes through setChecked, so a programmatic change takes this same path.
  // Checking the box to the value it already has emits nothing and leaves the list as is.
  connect(decodeToggle_, &QCheckBox::toggled, this, [this](bool on) {
    decode_ = on;
    rebuildList();
  });
  controlsLayout->addWidget(decodeToggle_);
  layout->addWidget(controls);

  list_ = new QWidget;
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(0, 0, 0, 0);
  listLayout_->setSpacing(8);
  layout->addWidget(list_);
  layout->addStretch(1);
  // The first build; until now kept_ and shown_ are empty.
  rebuildList();
}

void WebSocketFramesView::setDirection(Direction direction) {
  direction_ = direction;
  // The tabs are refreshed so a change made from code shows as the selected tab.
  if (directions_) directions_->refresh();
  rebuildList();
}

void WebSocketFramesView::setSearch(const QString& text) {
  // Goes through the line edit, so the rebuild comes from its textChanged handler.
  if (search_) search_->setText(text);
}

void WebSocketFramesView::setDecodeGraphQL(bool decode) {
  if (decodeToggle_) decodeToggle_->setChecked(decode);
}

// The ids of every frame that passes the filter, including frames whose cards are not made yet.
std::vector<int64_t> WebSocketFramesView::shownIds() const { return shown_; }

// Old cards are hidden at once but deleted later, since this can run from a handler whose widgets
// are still handling the event. made_ goes back to zero so batches restart at the first kept
// frame.
void WebSocketFramesView::rebuildList() {
  if (!listLayout_) return;
  while (auto* item = listLayout_->takeAt(0)) {
    if (auto* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  shown_.clear();
  made_ = 0;
  kept_ = visible(frames_, direction_, search_ ? search_->text() : QString(), decode_);
  for (const auto& frame : kept_) shown_.push_back(frame.id);
  // When nothing passes the filter, shown_ stays empty and only this card is added.
  if (kept_.empty()) {
    auto* card = new Card(0, 16);
    card->addWidget(textLabel("No frames match.", Fonts::rowSub(), Palette::textSub(), "noMatch"));
    listLayout_->addWidget(card);
    return;
  }
  addCards();
}

void WebSocketFramesView::addCards() {
  // end is capped at kept_.size(), so each call adds at most cardBatch cards and adds none once
  // every kept frame has one.
  size_t end = std::min(kept_.size(), made_ + cardBatch);
  for (; made_ < end; ++made_) listLayout_->addWidget(card(kept_[made_]));
}

QWidget* WebSocketFramesView::card(const WSFrameRow& frame) {
  auto direction = textLabel(
      frame.fromClient ? QString::fromUtf8("\u2192 SENT") : QString::fromUtf8("\u2190 RECV"),
      Fonts::badge(), frame.fromClient ? Palette::blue() : Palette::ok(), "direction");
  QLabel* time = nullptr;
  // The relative time is left out when the frame or the whole capture has no timestamp.
  if (frame.at && firstAt_)
    time = textLabel(relativeTime(*frame.at, *firstAt_), monoFont(10), Palette::textDim(),
                     "relativeTime");
  auto* size = textLabel(QStringLiteral("%1 B").arg(frame.size), Fonts::monoSmall(),
                         Palette::textDim(), "frameSize");

  // Compact rows have no payload view or copy button and are drawn at 55% opacity, so control
  // traffic recedes behind the messages.
  if (isCompact(frame, decode_)) {
    auto* row = new QWidget;
    row->setObjectName("compactFrame");
    row->setProperty("frameId", static_cast<qlonglong>(frame.id));
    row->setAttribute(Qt::WA_StyledBackground);
    row->setStyleSheet(
        QStringLiteral("QWidget#compactFrame { background: %1; border-radius: 10px; }")
            .arg(Palette::surface().name()));
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(12, 8, 12, 8);
    rowLayout->setSpacing(8);
    rowLayout->addWidget(direction);
    rowLayout->addWidget(
        textLabel(upper(frame.opcode), Fonts::badge(), Palette::textSub(), "kind"));
    if (time) rowLayout->addWidget(time);
    rowLayout->addStretch(1);
    rowLayout->addWidget(size);
    auto* dim = new QGraphicsOpacityEffect(row);
    dim->setOpacity(0.55);
    row->setGraphicsEffect(dim);
    return row;
  }

  auto* card = new Card(6, 16);
  card->setObjectName("frameCard");
  card->setProperty("frameId", static_cast<qlonglong>(frame.id));
  auto* header = new QWidget;
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(0, 0, 0, 0);
  headerRow->setSpacing(8);
  headerRow->addWidget(direction);
  // A binary frame is labelled BINARY in place of its opcode.
  headerRow->addWidget(textLabel(frame.binary ? QStringLiteral("BINARY") : upper(frame.opcode),
                                 Fonts::badge(), Palette::textSub(), "kind"));
  if (time) headerRow->addWidget(time);
  headerRow->addStretch(1);
  headerRow->addWidget(size);
  // The copy button always copies the raw payload, even when a decoded or pretty form is shown.
  headerRow->addWidget(new CopyButton(QString::fromStdString(frame.payload)));
  card->addWidget(header);

  // The payload is drawn as a GraphQL message only when decoding is on and it parses as one; then
  // as pretty JSON; then as raw text.
  std::optional<GraphQLWSMessage> message;
  if (decode_) message = GraphQL::webSocketMessage(frame.payload);
  if (message) {
    auto* body = new QWidget;
    body->setObjectName("graphqlBody");
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(6);
    auto* typeRow = new QHBoxLayout;
    typeRow->setSpacing(6);
    auto* type = new QLabel(upper(message->type));
    type->setObjectName("messageType");
    type->setTextFormat(Qt::PlainText);
    styleAsCapsule(*type, graphqlTint(), 6, 2);
    typeRow->addWidget(type);
    if (message->id) {
      typeRow->addWidget(textLabel("id " + QString::fromStdString(*message->id), monoFont(10),
                                   Palette::textDim(), "messageId"));
    }
    if (message->operation) typeRow->addWidget(new GraphQLKindPill(message->operation->kind));
    typeRow->addStretch(1);
    bodyLayout->addLayout(typeRow);
    if (const auto& operation = message->operation) {
      if (operation->operationName) {
        bodyLayout->addWidget(textLabel(QString::fromStdString(*operation->operationName),
                                        Fonts::monoSmall(), Palette::text(), "operationName"));
      }
      if (!operation->query.empty()) {
        bodyLayout->addWidget(new CodeBlock(QString::fromStdString(operation->query), true, 200));
      }
      if (operation->prettyVariables) {
        bodyLayout->addWidget(
            new CodeBlock(QString::fromStdString(*operation->prettyVariables), true, 160));
      }
    }
    // Each error gets its own wrapped line that can be selected with the mouse.
    for (const auto& error : message->errors) {
      auto* line =
          textLabel(QString::fromUtf8("\u26a0\ufe0e ") + QString::fromStdString(error.message),
                    Fonts::monoSmall(), Palette::error(), "messageError");
      line->setTextInteractionFlags(Qt::TextSelectableByMouse);
      line->setWordWrap(true);
      bodyLayout->addWidget(line);
    }
    if (message->prettyPayload) {
      bodyLayout->addWidget(
          new CodeBlock(QString::fromStdString(*message->prettyPayload), true, 260));
    }
    card->addWidget(body);
  } else if (auto pretty = prettyJSON(frame.payload)) {
    auto* block = new CodeBlock(*pretty, true, 260);
    block->setObjectName("payloadJSON");
    card->addWidget(block);
  } else {
    QString payload = QString::fromStdString(frame.payload);
    // An empty payload shows "(empty)" rather than a blank card.
    auto* text = textLabel(payload.isEmpty() ? QStringLiteral("(empty)") : payload,
                           Fonts::monoSmall(), Palette::text(), "payloadText");
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // At most 16 lines of a long payload.
    text->setMaximumHeight(QFontMetrics(Fonts::monoSmall()).lineSpacing() * 16);
    card->addWidget(text);
  }
  return card;
}

}  // namespace wirelark
