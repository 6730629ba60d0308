/*
 * Shows a GraphQL request's operation, and any errors its response carried, as a column of cards:
 * the operation with its kind and name, an outlined errors card, then the query, variables and
 * extensions documents. captionedCard makes a card's header, and documentCard adds a code block
 * under it. When the request has no query text, the Query card falls back to a header and a note.
 */
#include "app/inspector/graphql_tab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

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

namespace wirelark {

namespace {

// A card with a red outline over its own edge: the errors card.
class OutlinedCard : public Card {
 public:
  using Card::Card;

 protected:
  // The card paints first and the outline goes on top. The rectangle is inset by half a pixel so
  // the 1-pixel pen falls inside the widget, and its corners use the card's own radius.
  void paintEvent(QPaintEvent* event) override {
    Card::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor outline = Palette::error();
    outline.setAlphaF(0.4);
    painter.setPen(QPen(outline, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius,
                            cornerRadius);
  }
};

// A document card: its caption over the document, and a copy button at the right when given.
Card* captionedCard(const QString& caption, const std::optional<QString>& copyText,
                    const char* name) {
  auto* card = new Card(0, 0);
  card->setObjectName(name);
  auto* header = new QWidget;
  auto* row = new QHBoxLayout(header);
  // The header has no bottom margin; the content added below sets its own spacing.
  row->setContentsMargins(16, 14, 16, 0);
  row->addWidget(new GroupCaption(caption));
  row->addStretch(1);
  // A copy button is added only when copy text is given. An empty but present string still makes
  // one, which the query card relies on.
  if (copyText) row->addWidget(new CopyButton(*copyText));
  card->addWidget(header);
  return card;
}

// A card holding one document: its caption, a copy button when given, and the code block.
Card* documentCard(const QString& caption, const std::optional<QString>& copyText,
                   const QString& text, const char* name) {
  auto* card = captionedCard(caption, copyText, name);
  auto* body = new QWidget;
  auto* bodyLayout = new QVBoxLayout(body);
  bodyLayout->setContentsMargins(12, 12, 12, 12);
  bodyLayout->addWidget(new CodeBlock(text, true, 380));
  card->addWidget(body);
  return card;
}

}  // namespace

// A count of 1 gives "1 GraphQL error"; 0 or 3 give "0 GraphQL errors" and "3 GraphQL errors".
QString GraphQLTab::errorHeading(size_t count) {
  return QStringLiteral("%1 GraphQL %2").arg(count).arg(count == 1 ? "error" : "errors");
}

GraphQLTab::GraphQLTab(const GraphQLRequest& request,
                       const std::vector<GraphQLResponseError>& errors, QWidget* parent)
    : QWidget(parent) {
  setObjectName("graphqlTab");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(14);

  auto* operation = new Card(10, 16);
  operation->setObjectName("operationCard");
  auto* row = new QWidget;
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->setSpacing(8);
  rowLayout->addWidget(new GraphQLKindPill(request.kind));
  // An operation name that is absent and one that is empty both show "Anonymous" in the secondary
  // text colour.
  bool named = request.operationName && !request.operationName->empty();
  rowLayout->addWidget(
      wrappingTextLabel(
          named ? QString::fromStdString(*request.operationName) : QStringLiteral("Anonymous"),
          systemFont(15, QFont::DemiBold), named ? Palette::text() : Palette::textSub(),
          "operationName"),
      1);
  // A batch gets a pill with its count and a note saying that only its first operation is shown.
  if (request.isBatch) {
    auto* batch = new QLabel(QString::fromUtf8("BATCH \u00d7 %1").arg(request.batchCount));
    batch->setObjectName("batchPill");
    styleAsCapsule(*batch, graphqlTint(), 6, 3);
    rowLayout->addWidget(batch);
  }
  operation->addWidget(row);
  if (request.isBatch) {
    operation->addWidget(wrappingTextLabel(
        QStringLiteral("Showing the first operation of %1 in this batched request.")
            .arg(request.batchCount),
        Fonts::rowSub(), Palette::textSub(), "batchNote"));
  }
  layout->addWidget(operation);

  // The errors card is built only when the response carried errors.
  if (!errors.empty()) {
    auto* card = new OutlinedCard(8, 16);
    card->setObjectName("errorsCard");
    auto* heading = new QWidget;
    auto* headingLayout = new QHBoxLayout(heading);
    headingLayout->setContentsMargins(0, 0, 0, 0);
    headingLayout->setSpacing(6);
    auto* icon = new QLabel;
    icon->setPixmap(symbolIcon("exclamationmark.triangle.fill").pixmap(12, 12));
    headingLayout->addWidget(icon);
    headingLayout->addWidget(
        wrappingTextLabel(errorHeading(errors.size()), systemFont(13, QFont::DemiBold),
                          Palette::error(), "errorHeading"),
        1);
    card->addWidget(heading);
    card->addWidget(
        wrappingTextLabel(QString::fromUtf8("The server returned these in the response body \u2014 "
                                            "the HTTP status may still be 200."),
                          Fonts::rowSub(), Palette::textSub()));
    bool first = true;
    for (const auto& error : errors) {
      // Dividers go between entries and never above the first, so three errors get two dividers.
      if (!first) card->addWidget(new HDivider);
      first = false;
      auto* entry = new QWidget;
      entry->setObjectName("graphqlError");
      auto* entryLayout = new QVBoxLayout(entry);
      entryLayout->setContentsMargins(0, 3, 0, 3);
      entryLayout->setSpacing(3);
      auto* message = wrappingTextLabel(QString::fromStdString(error.message), Fonts::monoSmall(),
                                        Palette::text(), "errorMessage");
      message->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
      entryLayout->addWidget(message);
      // The path and location lines appear only when the error has them.
      if (error.path) {
        entryLayout->addWidget(wrappingTextLabel("path: " + QString::fromStdString(*error.path),
                                                 monoFont(10), Palette::textDim(), "errorPath"));
      }
      if (error.locations) {
        entryLayout->addWidget(wrappingTextLabel("at " + QString::fromStdString(*error.locations),
                                                 monoFont(10), Palette::textDim(),
                                                 "errorLocations"));
      }
      card->addWidget(entry);
    }
    layout->addWidget(card);
  }

  QString query = QString::fromStdString(request.query);
  // A request without query text still gets a Query card in the same place, so the card order
  // never changes.
  if (!query.isEmpty()) {
    layout->addWidget(documentCard("Query", query, query, "queryCard"));
  } else {
    // Nothing to copy: the button stays, disabled, where the query's would be.
    auto* card = captionedCard("Query", QString(), "queryCard");
    auto* note = wrappingTextLabel(
        QString::fromUtf8("No document \u2014 persisted-query hash only (see Extensions)."),
        Fonts::rowSub(), Palette::textSub(), "noDocument");
    note->setContentsMargins(16, 0, 16, 14);
    card->addWidget(note);
    layout->addWidget(card);
  }
  // Variables get a copy button for their pretty text; the extensions card gets none.
  if (request.prettyVariables) {
    QString variables = QString::fromStdString(*request.prettyVariables);
    layout->addWidget(documentCard("Variables", variables, variables, "variablesCard"));
  }
  if (request.prettyExtensions) {
    layout->addWidget(documentCard("Extensions", std::nullopt,
                                   QString::fromStdString(*request.prettyExtensions),
                                   "extensionsCard"));
  }
  // A card's column keeps to the top at its preferred height, which is that of wrapped text at
  // the text's own preferred width: an error message or an operation name that wraps differently
  // at the card's width would get less height than its lines need and be cut. Here each column
  // fills its card, which the tab sizes for its width.
  for (auto* card : findChildren<Card*>(QString(), Qt::FindDirectChildrenOnly)) {
    // An empty alignment lets each item fill its column instead of keeping to the top at its
    // preferred height.
    card->contentLayout()->setAlignment(Qt::Alignment());
  }
}

}  // namespace wirelark
