/*
 * Builds the traffic list pane: a wrapping filter bar with a search field, status, method and type
 * pickers, a noise menu and a Follow toggle, above a stack showing either the TrafficTable or one
 * of three empty-state notices. Each control writes into the shared query_ and schedules a
 * refresh. A zero-interval single-shot timer merges bursts of changes, store signals included,
 * into one pass. refresh runs the query through TrafficPipeline on a store snapshot, hands the
 * rows to the table, updates the noise button and picks the page to show. The noise choices are
 * saved in user defaults and read back in the constructor.
 */
#include "app/traffic/traffic_area.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWidgetAction>

#include "app/kit/filter_bar_layout.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/shell/user_defaults.h"
#include "app/traffic/traffic_store.h"

namespace wirelark {

namespace {

// The search field's rounded backdrop.
class SearchBox : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // The surface colour at 60% opacity, with 6 px rounded corners, drawn behind the field and its
  // buttons.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor fill = Palette::surfaceHi();
    fill.setAlphaF(0.6);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 6, 6);
  }
};

// Wrapped, centred text in the secondary colour, used by the notices and by the noise menu's
// explanations.
QLabel* secondaryText(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, Palette::textSub());
  label->setPalette(palette);
  return label;
}

// Builds a centred notice page, with stretches above and below holding the icon, title and text in
// the middle. title and text are out-parameters so the caller can fill them now and change them
// later. An empty symbol leaves the icon out.
QWidget* notice(QWidget* parent, std::string_view symbol, QLabel*& title, QLabel*& text) {
  auto* page = new QWidget(parent);
  auto* layout = new QVBoxLayout(page);
  layout->addStretch();
  if (!symbol.empty()) {
    auto* icon = new QLabel(page);
    icon->setPixmap(symbolIcon(symbol).pixmap(40, 40));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
  }
  title = new QLabel(page);
  title->setAlignment(Qt::AlignCenter);
  title->setFont(Fonts::rowTitle());
  layout->addWidget(title);
  text = secondaryText({}, page);
  layout->addWidget(text);
  layout->addStretch();
  return page;
}

QString decimal(int64_t value) { return QString::number(value); }

}  // namespace

TrafficArea::TrafficArea(TrafficStore& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName("trafficArea");
  auto defaults = userDefaults();
  // Both noise filters default to on when nothing has been stored.
  query_.hideEncrypted = defaults->value(hideEncryptedKey, true).toBool();
  query_.hideSystem = defaults->value(hideSystemKey, true).toBool();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  filterBar_ = new QWidget(this);
  filterBar_->setObjectName("filterBar");
  auto* bar = new FilterBarLayout(filterBar_);
  bar->setContentsMargins(12, 8, 12, 8);
  bar->addWidget(buildSearchField(), false);
  // Must run before the pickers are added, because it creates status_, method_ and kind_;
  // buildNoiseMenu likewise creates noise_.
  buildPickers();
  bar->addWidget(status_, false);
  bar->addWidget(method_, false);
  bar->addWidget(kind_, false);
  buildNoiseMenu();
  bar->addWidget(noise_, true);
  follow_ = new QToolButton(filterBar_);
  follow_->setObjectName("followToggle");
  follow_->setCheckable(true);
  follow_->setChecked(true);
  follow_->setText("Follow");
  follow_->setIcon(symbolIcon("arrow.down.to.line"));
  // The label says what the switch is: the icon alone read as a blue square when on.
  follow_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  follow_->setAutoRaise(true);
  follow_->setToolTip("Scroll to new requests as they arrive");
  follow_->setAccessibleName("Follow");
  bar->addWidget(follow_, true);
  QSizePolicy barPolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Height-for-width lets the wrapping filter bar grow taller when it is narrow.
  barPolicy.setHeightForWidth(true);
  filterBar_->setSizePolicy(barPolicy);
  layout->addWidget(filterBar_);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QString("background: %1; border: none;").arg(Palette::border().name()));
  layout->addWidget(divider);

  listSplit_ = new QSplitter(Qt::Vertical, this);
  listSplit_->setObjectName("listSplit");
  // The split's children cannot collapse, and the stack keeps at least 140 px.
  listSplit_->setChildrenCollapsible(false);
  stack_ = new QStackedWidget(listSplit_);
  stack_->setMinimumHeight(140);
  // The table is the stack's first page; the notices follow, added by buildEmptyStates.
  table_ = new TrafficTable(stack_);
  stack_->addWidget(table_);
  buildEmptyStates();
  listSplit_->addWidget(stack_);
  layout->addWidget(listSplit_, 1);

  connect(table_, &TrafficTable::actionRequested, this, &TrafficArea::actionRequested);
  // A sort change from the table refreshes at once instead of going through the timer.
  connect(table_, &TrafficTable::sortOrderChanged, this, [this](const TrafficSort& sort) {
    query_.sort = sort;
    refresh();
  });
  connect(table_, &TrafficTable::selectionEdited, this, [this](const std::set<std::string>& ids) {
    // Picking a row means reading it: the list stops moving under the reader.
    if (!ids.empty()) setFollowTail(false);
    emit selectionChanged(ids);
  });
  // Only this connection passes the state to the table, so user clicks and setFollowTail take the
  // same path.
  connect(follow_, &QToolButton::toggled, this, [this](bool on) { table_->setFollowTail(on); });

  // Store changes and new search hits only schedule a refresh, which runs once control returns to
  // the event loop.
  connect(&store_, &TrafficStore::transactionsChanged, this, &TrafficArea::scheduleRefresh);
  connect(&store_, &TrafficStore::searchHitsChanged, this, &TrafficArea::scheduleRefresh);
  refreshTimer_.setSingleShot(true);
  // A zero interval in single-shot mode makes several schedules within one pass of the event loop
  // end in a single refresh. Restarting the timer only moves the same pending timeout.
  refreshTimer_.setInterval(0);
  connect(&refreshTimer_, &QTimer::timeout, this, &TrafficArea::refresh);
  // The first fill, so the initial page matches the store's contents.
  refresh();
}

QWidget* TrafficArea::buildSearchField() {
  searchBox_ = new SearchBox(filterBar_);
  searchBox_->setObjectName("searchBox");
  auto* row = new QHBoxLayout(searchBox_);
  row->setContentsMargins(7, 4, 7, 4);
  row->setSpacing(4);
  auto* glass = new QLabel(searchBox_);
  glass->setPixmap(symbolIcon("magnifyingglass").pixmap(14, 14));
  row->addWidget(glass);
  search_ = new QLineEdit(searchBox_);
  search_->setObjectName("searchField");
  search_->setPlaceholderText("Filter URL, headers, body");
  search_->setFrame(false);
  search_->setAttribute(Qt::WA_MacShowFocusRect, false);
  // The field lies on the box's own fill; its hint is in the secondary text colour, which reads
  // on that fill where the dimmer placeholder default does not.
  QPalette field = search_->palette();
  field.setColor(QPalette::Base, Qt::transparent);
  field.setColor(QPalette::PlaceholderText, Palette::textSub());
  search_->setPalette(field);
  row->addWidget(search_, 1);
  clear_ = new QToolButton(searchBox_);
  clear_->setObjectName("clearSearch");
  clear_->setIcon(symbolIcon("xmark.circle.fill"));
  clear_->setAutoRaise(true);
  clear_->setToolTip("Clear the filter");
  clear_->setIconSize(QSize(12, 12));
  clear_->hide();
  row->addWidget(clear_);
  searchBox_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

  connect(clear_, &QToolButton::clicked, search_, &QLineEdit::clear);
  // Each edit shows the clear button only while there is text, updates the query and the store's
  // search, and leaves the list update to the timer.
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    clear_->setVisible(!text.isEmpty());
    query_.search = text.toStdString();
    // refresh reads the store's searchHits back, and searchHitsChanged schedules another refresh
    // when they change.
    store_.updateSearch(query_.search);
    scheduleRefresh();
  });
  connect(search_, &QLineEdit::returnPressed, search_, &QLineEdit::clearFocus);
  // Ctrl+F anywhere in the window (Command+F on macOS, as Qt maps CTRL) focuses the filter and
  // selects its text.
  auto* find = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this);
  find->setContext(Qt::WindowShortcut);
  connect(find, &QShortcut::activated, this, [this] {
    search_->setFocus(Qt::ShortcutFocusReason);
    search_->selectAll();
  });
  return searchBox_;
}

void TrafficArea::buildPickers() {
  // Each picker resizes to its contents and takes the callout point size on the combo box's own
  // font.
  auto picker = [&](const char* name, const char* label) {
    auto* box = new QComboBox(filterBar_);
    box->setObjectName(name);
    box->setAccessibleName(label);
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    QFont font = box->font();
    font.setPointSizeF(Fonts::callout().pointSizeF());
    box->setFont(font);
    return box;
  };
  status_ = picker("statusPicker", "Status");
  // Item data carries the filter value. The separator at index 1 divides the "any" choice from the
  // rest.
  status_->addItem("Any status", int(TrafficFilter::all));
  status_->insertSeparator(1);
  status_->addItem("Errors", int(TrafficFilter::errors));
  status_->addItem("4xx", int(TrafficFilter::clientError));
  status_->addItem("5xx", int(TrafficFilter::serverError));
  connect(status_, &QComboBox::currentIndexChanged, this, [this] {
    query_.status = TrafficFilter(status_->currentData().toInt());
    scheduleRefresh();
  });

  method_ = picker("methodPicker", "Method");
  // An empty string stands for any method and maps to no filter.
  method_->addItem("Any method", QString());
  method_->insertSeparator(1);
  for (const auto& name : TrafficPipeline::methods()) {
    method_->addItem(QString::fromStdString(name), QString::fromStdString(name));
  }
  connect(method_, &QComboBox::currentIndexChanged, this, [this] {
    QString name = method_->currentData().toString();
    query_.methodFilter =
        name.isEmpty() ? std::nullopt : std::optional<std::string>(name.toStdString());
    scheduleRefresh();
  });

  kind_ = picker("kindPicker", "Type");
  // -1 stands for any type; non-negative data is cast back to ContentKind.
  kind_->addItem("Any type", -1);
  kind_->insertSeparator(1);
  for (ContentKind kind : allContentKinds) kind_->addItem(title(kind), int(kind));
  connect(kind_, &QComboBox::currentIndexChanged, this, [this] {
    int kind = kind_->currentData().toInt();
    query_.kind = kind < 0 ? std::nullopt : std::optional<ContentKind>(ContentKind(kind));
    scheduleRefresh();
  });
}

void TrafficArea::buildNoiseMenu() {
  noise_ = new QToolButton(filterBar_);
  noise_->setObjectName("noiseMenu");
  noise_->setIcon(symbolIcon("line.3.horizontal.decrease.circle"));
  noise_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  noise_->setPopupMode(QToolButton::InstantPopup);
  noise_->setAutoRaise(true);
  noise_->setFont(Fonts::caption());
  noiseMenu_ = new QMenu(noise_);
  noiseMenu_->setObjectName("noiseMenuItems");
  // Adds a non-interactive caption under a menu item, indented 24 px on the left, in caption size.
  auto explanation = [&](const QString& text) {
    auto* holder = new QWidgetAction(noiseMenu_);
    auto* label = secondaryText(text, noiseMenu_);
    label->setAlignment(Qt::AlignLeft);
    label->setContentsMargins(24, 0, 12, 4);
    label->setFont(Fonts::caption());
    holder->setDefaultWidget(label);
    noiseMenu_->addAction(holder);
  };
  hideEncryptedAction_ = noiseMenu_->addAction("Hide Encrypted Connections");
  hideEncryptedAction_->setCheckable(true);
  hideEncryptedAction_->setChecked(query_.hideEncrypted);
  explanation("HTTPS to hosts that aren't decrypted: only a host name, one row per connection.");
  noiseMenu_->addSeparator();
  hideSystemAction_ = noiseMenu_->addAction("Hide System Services");
  hideSystemAction_->setCheckable(true);
  hideSystemAction_->setChecked(query_.hideSystem);
  explanation("Package updates, indexers and other system daemons.");
  noise_->setMenu(noiseMenu_);
  // Each toggle keeps the other setting as it stands in query_ and goes through setNoise, which
  // saves both.
  connect(hideEncryptedAction_, &QAction::toggled, this,
          [this](bool on) { setNoise(on, query_.hideSystem); });
  connect(hideSystemAction_, &QAction::toggled, this,
          [this](bool on) { setNoise(query_.hideEncrypted, on); });
}

void TrafficArea::buildEmptyStates() {
  // The waiting notice's title and text labels are kept so refresh can rewrite them for each app.
  waiting_ = notice(stack_, "antenna.radiowaves.left.and.right", waitingTitle_, waitingText_);
  waiting_->setObjectName("waitingNotice");
  stack_->addWidget(waiting_);

  QLabel* title = nullptr;
  // This notice's title is fixed here, so only its text label is kept.
  nothingReadable_ = notice(stack_, "lock.fill", title, nothingReadableText_);
  nothingReadable_->setObjectName("nothingReadableNotice");
  title->setText("Nothing readable yet");
  auto* showAll = new QPushButton("Show Everything", nothingReadable_);
  showAll->setObjectName("showEverything");
  connect(showAll, &QPushButton::clicked, this, &TrafficArea::showEverything);
  // Inserting before the last layout item, the bottom stretch, puts the button under the text
  // inside the centred group.
  static_cast<QVBoxLayout*>(nothingReadable_->layout())
      ->insertWidget(nothingReadable_->layout()->count() - 1, showAll, 0, Qt::AlignHCenter);
  stack_->addWidget(nothingReadable_);

  emptySearch_ = notice(stack_, "magnifyingglass", emptySearchTitle_, emptySearchText_);
  emptySearch_->setObjectName("emptySearchNotice");
  stack_->addWidget(emptySearch_);
}

void TrafficArea::setSidebar(std::optional<SidebarItem> sidebar) {
  // An equal sidebar item changes nothing and schedules no refresh.
  if (sidebar == query_.sidebar) return;
  query_.sidebar = std::move(sidebar);
  scheduleRefresh();
}

void TrafficArea::setRootTrusted(bool trusted) { table_->setRootTrusted(trusted); }

void TrafficArea::setCapturing(bool capturing) {
  if (capturing == capturing_) return;
  capturing_ = capturing;
  scheduleRefresh();
}

void TrafficArea::setAppDecrypted(std::function<bool(const std::string&)> isAppDecrypted) {
  query_.isAppDecrypted = std::move(isAppDecrypted);
  scheduleRefresh();
}

void TrafficArea::setFollowTail(bool follow) {
  follow_->setChecked(follow);  // the toggle's handler tells the table
}

void TrafficArea::setSortOrder(TrafficSort sort) {
  // Updates the table's sort and refreshes the query at once.
  table_->setSortOrder(sort);
  query_.sort = sort;
  refresh();
}

void TrafficArea::setNoise(bool hideEncrypted, bool hideSystem) {
  // Both settings are saved even when unchanged, before the early return.
  auto defaults = userDefaults();
  defaults->setValue(hideEncryptedKey, hideEncrypted);
  defaults->setValue(hideSystemKey, hideSystem);
  if (hideEncrypted == query_.hideEncrypted && hideSystem == query_.hideSystem) return;
  query_.hideEncrypted = hideEncrypted;
  query_.hideSystem = hideSystem;
  // The blockers stop setChecked from re-entering setNoise through the toggled connections.
  QSignalBlocker encrypted(hideEncryptedAction_);
  QSignalBlocker system(hideSystemAction_);
  hideEncryptedAction_->setChecked(hideEncrypted);
  hideSystemAction_->setChecked(hideSystem);
  refresh();
}

void TrafficArea::showEverything() { setNoise(false, false); }

// Replaces the nothing-readable page with the caller's view at the same stack index. The old text
// label goes with the old page, so nothingReadableText_ becomes null; refresh and emptyStateText
// check for that. deleteLater waits for the event loop before deleting the old page.
void TrafficArea::setNothingReadableView(QWidget* view) {
  int index = stack_->indexOf(nothingReadable_);
  stack_->removeWidget(nothingReadable_);
  nothingReadable_->deleteLater();
  nothingReadable_ = view;
  nothingReadableText_ = nullptr;
  stack_->insertWidget(index, view);
  refresh();
}

TransactionRefs TrafficArea::hiddenEncryptedRows() const {
  // Computed over all stored rows rather than the filtered result, taking only the system-noise
  // setting from the query.
  return TrafficPipeline::hiddenEncryptedRows(store_.transactions(), query_.hideSystem);
}

void TrafficArea::scheduleRefresh() { refreshTimer_.start(); }

void TrafficArea::refresh() {
  // Stopping the timer drops any pending refresh, since this pass covers it.
  refreshTimer_.stop();
  auto snapshot = store_.transactionsSnapshot();
  result_ = TrafficPipeline::filteredRows(*snapshot, query_, store_.searchHits());
  // The table receives the same snapshot the rows were filtered from.
  table_->setRows(result_.rows, snapshot);
  updateNoiseButton();

  bool unfiltered = TrafficPipeline::isUnfiltered(query_);
  using Case = SidebarItem::Case;
  // Pages are chosen in priority order. Any rows show the table. An app sidebar with no other
  // filter shows the waiting notice for that app. Rows hidden only by the noise filters, with no
  // other filter, show the nothing-readable page. Anything else shows the empty-search notice.
  if (!result_.rows.empty()) {
    showContent(Content::table);
  } else if (query_.sidebar && query_.sidebar->kind == Case::app && unfiltered) {
    QString name = QString::fromStdString(query_.sidebar->name);
    waitingTitle_->setText("Waiting for " + name);
    // The wording depends on capturing_: while capturing it asks the user to use the app;
    // otherwise it asks them to start capturing first.
    waitingText_->setText(capturing_ ? QString::fromUtf8("Use %1 \u2014 its requests appear here "
                                                         "as they happen.")
                                           .arg(name)
                                     : QString("Start capturing, then use %1.").arg(name));
    showContent(Content::waiting);
  } else if (result_.hiddenEncrypted + result_.hiddenSystem > 0 && unfiltered) {
    if (nothingReadableText_) {
      // For example, 3 encrypted and 2 system rows hidden gives "3 encrypted connections and 2
      // background requests are hidden."
      nothingReadableText_->setText(noiseHelp() + ".");
    }
    showContent(Content::nothingReadable);
  } else {
    // The platform's standard notice for a search that found nothing.
    QString searched = QString::fromStdString(query_.search).trimmed();
    emptySearchTitle_->setText(
        searched.isEmpty() ? QString("No Results")
                           : QString::fromUtf8("No Results for \u201c%1\u201d").arg(searched));
    emptySearchText_->setText("Check the spelling or try a new search.");
    showContent(Content::emptySearch);
  }
}

void TrafficArea::showContent(Content content) {
  QWidget* page = table_;
  switch (content) {
    case Content::table:
      page = table_;
      break;
    case Content::waiting:
      page = waiting_;
      break;
    case Content::nothingReadable:
      page = nothingReadable_;
      break;
    case Content::emptySearch:
      page = emptySearch_;
      break;
  }
  stack_->setCurrentWidget(page);
  // The page is always set, but contentChanged fires only when the kind of content changes.
  if (content == content_) return;
  content_ = content;
  emit contentChanged();
}

QString TrafficArea::noiseHelp() const {
  int64_t total = result_.hiddenEncrypted + result_.hiddenSystem;
  // With nothing hidden, the text explains the menu instead of giving counts.
  if (total == 0) return "Choose what the list leaves out";
  return decimal(result_.hiddenEncrypted) + " encrypted connections and " +
         decimal(result_.hiddenSystem) + " background requests are hidden";
}

QString TrafficArea::noiseAccessibleName() const {
  int64_t total = result_.hiddenEncrypted + result_.hiddenSystem;
  // For example, 2 encrypted plus 3 system rows reads "5 hidden".
  return total == 0 ? QString("Nothing hidden") : decimal(total) + " hidden";
}

QString TrafficArea::emptyStateText() const {
  // Title and text are joined with a newline; the table page has no empty-state text.
  switch (content_) {
    case Content::waiting:
      return waitingTitle_->text() + "\n" + waitingText_->text();
    case Content::nothingReadable:
      return nothingReadableText_ ? nothingReadableText_->text() : QString();
    case Content::emptySearch:
      return emptySearchTitle_->text() + "\n" + emptySearchText_->text();
    case Content::table:
      return {};
  }
  return {};
}

void TrafficArea::updateNoiseButton() {
  int64_t total = result_.hiddenEncrypted + result_.hiddenSystem;
  // The button shows the hidden count in blue only when it is above zero; otherwise it has no text
  // and the secondary colour.
  noise_->setText(total > 0 ? decimal(total) : QString());
  QPalette palette = noise_->palette();
  palette.setColor(QPalette::ButtonText, total > 0 ? Palette::blue() : Palette::textSub());
  noise_->setPalette(palette);
  noise_->setToolTip(noiseHelp());
  noise_->setAccessibleName(noiseAccessibleName());
  using Case = SidebarItem::Case;
  // The noise menu is enabled only with no sidebar item or with the all-traffic one.
  noise_->setEnabled(!query_.sidebar || query_.sidebar->kind == Case::allTraffic);
}

}  // namespace wirelark
