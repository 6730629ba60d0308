/*
 * Shows the selected exchange in a stacked layout with two pages: a placeholder built once in the
 * constructor and a content page that is discarded and rebuilt. update compares the incoming State
 * with the held one and calls rebuild only when something shown changed. rebuild refreshes the
 * placeholder symbol for the placement, drops the old content, then either shows the placeholder
 * or builds the summary header, a separator and, below them, the connection view for a tunnelled
 * exchange or the request and response splitter. The header, notice, pane and splitter pointers
 * refer to the current content only and are null otherwise.
 */
#include "app/inspector/inspector_view.h"

#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/inspector/connection_notice.h"
#include "app/inspector/details_grid.h"
#include "app/inspector/request_pane.h"
#include "app/inspector/response_pane.h"
#include "app/inspector/summary_header.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/traffic/traffic_store.h"
#include "app/traffic/transaction_presentation.h"

namespace wirelark {

namespace {

// Each placement has its own placeholder symbol; the constructor and rebuild both go through this
// choice.
const char* placeholderSymbolName(InspectorPlacement placement) {
  return placement == InspectorPlacement::right ? "rectangle.split.2x1" : "rectangle.split.1x2";
}

}  // namespace

InspectorView::InspectorView(TrafficStore& store, InspectorActions actions, QWidget* parent)
    : QWidget(parent), store_(store), actions_(std::move(actions)) {
  setObjectName("inspectorView");
  stack_ = new QStackedLayout(this);
  placeholder_ = new QWidget;
  placeholder_->setObjectName("inspectorPlaceholder");
  auto* layout = new QVBoxLayout(placeholder_);
  layout->addStretch(1);
  placeholderSymbol_ = new QLabel;
  placeholderSymbol_->setObjectName("placeholderSymbol");
  placeholderSymbol_->setAlignment(Qt::AlignHCenter);
  layout->addWidget(placeholderSymbol_);
  auto* title = new QLabel("No Request Selected");
  title->setObjectName("placeholderTitle");
  QFont titleFont = Fonts::rowTitle();
  titleFont.setBold(true);
  title->setFont(titleFont);
  title->setAlignment(Qt::AlignHCenter);
  // The empty inspector gives its width to the list when the window is narrow.
  title->setWordWrap(true);
  layout->addWidget(title);
  auto* description = new QLabel("Select a row to see its request and response.");
  description->setAlignment(Qt::AlignHCenter);
  description->setWordWrap(true);
  QPalette palette = description->palette();
  palette.setColor(QPalette::WindowText, Palette::textSub());
  description->setPalette(palette);
  layout->addWidget(description);
  layout->addStretch(1);
  stack_->addWidget(placeholder_);
  // No update has run yet, so this uses the default placement (right); rebuild sets the symbol
  // again whenever it runs.
  placeholderSymbol_->setProperty("symbol", placeholderSymbolName(state_.placement));
  placeholderSymbol_->setPixmap(symbolIcon(placeholderSymbolName(state_.placement)).pixmap(40, 40));
}

bool InspectorView::showsPlaceholder() const { return stack_->currentWidget() == placeholder_; }

void InspectorView::update(State state) {
  // Returns early when the states compare equal (the defaulted comparison covers the transaction,
  // placement, trust flag and listed hosts) and either content exists or nothing is selected, so
  // an unchanged reload neither rebuilds nor counts a build.
  if (state == state_ && (content_ || !state_.transaction)) return;
  state_ = std::move(state);
  rebuild();
}

void InspectorView::rebuild() {
  ++builds_;
  const char* symbol = placeholderSymbolName(state_.placement);
  placeholderSymbol_->setProperty("symbol", symbol);
  placeholderSymbol_->setPixmap(symbolIcon(symbol).pixmap(40, 40));
  if (content_) {
    stack_->removeWidget(content_);
    // deleteLater defers destruction to the event loop; the content leaves the stack at once.
    content_->deleteLater();
    content_ = nullptr;
  }
  // Cleared so the accessors never hand out widgets of the discarded content; each is set again
  // only if this build creates it.
  header_ = nullptr;
  notice_ = nullptr;
  request_ = nullptr;
  response_ = nullptr;
  panes_ = nullptr;
  if (!state_.transaction) {
    stack_->setCurrentWidget(placeholder_);
    return;
  }
  const Transaction& transaction = *state_.transaction;
  content_ = new QWidget;
  content_->setObjectName("inspectorContent");
  auto* layout = new QVBoxLayout(content_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  header_ = new SummaryHeader(transaction, state_.rootTrusted, actions_);
  layout->addWidget(header_);
  auto* separator = new QFrame;
  separator->setFrameShape(QFrame::HLine);
  separator->setStyleSheet(QStringLiteral("color: %1;").arg(Palette::border().name()));
  layout->addWidget(separator);
  // A tunnelled exchange gets the connection notice and details instead of panes, so panes_,
  // request_ and response_ stay null.
  if (transaction.state == Transaction::State::tunnelled) {
    layout->addWidget(connectionView(transaction), 1);
  } else {
    panes_ = makePanes(transaction);
    layout->addWidget(panes_, 1);
  }
  stack_->addWidget(content_);
  stack_->setCurrentWidget(content_);
}

QWidget* InspectorView::connectionView(const Transaction& transaction) {
  auto* holder = new QWidget;
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(16);
  // Lower-cased to match listedHosts, which holds lower-cased names; the membership result goes to
  // the notice.
  std::string host = QString::fromStdString(TransactionPresentation::hostName(transaction))
                         .toLower()
                         .toStdString();
  notice_ = new ConnectionNotice(transaction, state_.rootTrusted,
                                 state_.listedHosts.count(host) > 0, actions_);
  layout->addWidget(notice_);
  layout->addWidget(new DetailsGrid(transaction));
  layout->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setObjectName("connectionView");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setWidget(holder);
  return scroll;
}

QSplitter* InspectorView::makePanes(const Transaction& transaction) {
  bool right = state_.placement == InspectorPlacement::right;
  // Right placement stacks request above response in a vertical splitter; bottom puts them side by
  // side. Minimum sizes apply along the split axis, and non-collapsible children keep either pane
  // from being dragged away entirely.
  auto* split = new QSplitter(right ? Qt::Vertical : Qt::Horizontal);
  split->setObjectName("inspectorPanes");
  split->setChildrenCollapsible(false);
  request_ = new RequestPane(transaction, store_);
  response_ = new ResponsePane(transaction, store_, state_.rootTrusted);
  if (right) {
    request_->setMinimumHeight(120);
    response_->setMinimumHeight(160);
  } else {
    request_->setMinimumWidth(240);
    response_->setMinimumWidth(260);
  }
  split->addWidget(request_);
  split->addWidget(response_);
  // The sizes act as relative weights: 260:380 gives the response about 59% of the height at the
  // right, 420:520 about 55% of the width at the bottom.
  split->setSizes(right ? QList<int>{260, 380} : QList<int>{420, 520});
  return split;
}

}  // namespace wirelark
