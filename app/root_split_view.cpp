/*
 * Builds and drives the main window: a capture toolbar, a sidebar of destinations, a main column
 * that stacks banners over the selected screen, and an inspector column. A change of sidebar
 * selection re-runs `updateTitle`, `updateBanners`, `updateColumns` and `refreshTrust`. Changes in
 * the controller's state and finished trust checks re-run `updateBanners`. The window's traffic
 * store starts on first show, stops on a hide that is not a minimise and stops on destruction;
 * each store change rebuilds the traffic list. The inspector placement is kept only in user
 * defaults, so `updateColumns` reads it again each time it runs.
 */
#include "app/root_split_view.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QVBoxLayout>

#include "app/app_delegate.h"
#include "app/background.h"
#include "app/capture_toolbar.h"
#include "app/editor_screens.h"
#include "app/proxy_controller.h"
#include "app/rules_document.h"
#include "app/scripts_view.h"
#include "app/sessions_view.h"
#include "app/symbol_icons.h"
#include "app/telemetry.h"
#include "app/theme.h"
#include "app/user_defaults.h"

namespace wirelark {

namespace {

// User-defaults key for the inspector placement; the stored value "bottom" means bottom, and
// anything else, including no value, means right.
constexpr auto placementKey = "mac.inspectorPlacement";

// The sidebar's rows in order, row 0 first. Each row stores its case as an int under
// `Qt::UserRole`, which the selection handler and `setSidebar` decode back.
const SidebarItem::Case destinations[] = {
    SidebarItem::Case::allTraffic,  SidebarItem::Case::sessions,
    SidebarItem::Case::rules,       SidebarItem::Case::mapLocal,
    SidebarItem::Case::mapRemote,   SidebarItem::Case::rewrite,
    SidebarItem::Case::scripts,     SidebarItem::Case::networkCondition,
    SidebarItem::Case::breakpoints, SidebarItem::Case::certificate,
};

// An empty column with a zero-margin, zero-spacing vertical layout; callers add widgets through
// `layout()` and rely on it being there.
QWidget* column(QWidget* parent) {
  auto* widget = new QWidget(parent);
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return widget;
}

}  // namespace

RootSplitView::RootSplitView(Models models, QWidget* parent)
    : QMainWindow(parent), models_(models) {
  setObjectName("mainWindow");
  resize(1380, 860);
  setMinimumSize(1040, 600);

  toolbarWidget_ = addToolBar("Capture");
  toolbarWidget_->setObjectName("captureToolbar");
  toolbarWidget_->setMovable(false);
  toolbarWidget_->setIconSize(QSize(18, 18));
  captureToolbar_ = new CaptureToolbar(*toolbarWidget_, models_.controller, store_, models_.updates,
                                       [this](const QString& text) { toast_->show(text); });
  auto* spacer = new QWidget;
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The spacer sits before the update action, so the update action and the placement toggle added
  // after it are pushed to the right end of the toolbar.
  toolbarWidget_->insertWidget(captureToolbar_->updateAction(), spacer);
  placementToggle_ = toolbarWidget_->addAction(QString());
  placementToggle_->setObjectName("placementToggle");
  // Flips the placement and stores it; `placementChanged` then re-runs `updateColumns`, which
  // reads the stored value back.
  connect(placementToggle_, &QAction::triggered, this, [this] {
    setPlacement(placement() == InspectorPlacement::right ? InspectorPlacement::bottom
                                                          : InspectorPlacement::right);
    placementChanged();
  });

  auto* central = new QWidget;
  auto* centralLayout = new QVBoxLayout(central);
  centralLayout->setContentsMargins(0, 0, 0, 0);
  split_ = new QSplitter(Qt::Horizontal);
  // Non-collapsible children keep a splitter drag from shrinking the sidebar or inspector to
  // nothing.
  split_->setChildrenCollapsible(false);
  centralLayout->addWidget(split_);
  setCentralWidget(central);

  sidebarList_ = new QListWidget;
  sidebarList_->setObjectName("sidebar");
  sidebarList_->setMinimumWidth(200);
  sidebarList_->setMaximumWidth(280);
  buildSidebar();
  split_->addWidget(sidebarList_);

  mainColumn_ = column(nullptr);
  strandedBanner_ = new Banner(
      "exclamationmark.triangle.fill",
      "This computer is still routing traffic through Wirelark, but nothing is listening.",
      "Other apps will not reach the internet. Start capturing again, or switch the system "
      "proxy off.");
  strandedBanner_->setObjectName("strandedBanner");
  auto* startButton = strandedBanner_->addButton("Start Capturing", false);
  startButton->setObjectName("strandedStart");
  connect(startButton, &QPushButton::clicked, this,
          [this] { models_.controller.start(ProxyController::capturePort, true); });
  auto* switchOff = strandedBanner_->addButton("Switch Off", true);
  switchOff->setObjectName("strandedSwitchOff");
  connect(switchOff, &QPushButton::clicked, this,
          [this] { models_.controller.resetSystemProxy(); });
  mainColumn_->layout()->addWidget(strandedBanner_);

  content_ = new QStackedWidget;
  mainColumn_->layout()->addWidget(content_);
  trafficScreen_ = column(content_);
  trustBanner_ = new Banner(
      "lock.trianglebadge.exclamationmark",
      "HTTPS can't be decrypted: the Wirelark root certificate isn't trusted on this computer.",
      "Apps will refuse the certificates Wirelark presents. Trusting it takes one click.");
  trustBanner_->setObjectName("trustBanner");
  auto* trustButton = trustBanner_->addButton(QString::fromUtf8("Trust Certificate\u2026"), true);
  trustButton->setObjectName("trustCertificate");
  // Selecting the certificate row fires the sidebar handler, which switches the screen like a user
  // click would.
  connect(trustButton, &QPushButton::clicked, this,
          [this] { setSidebar(SidebarItem::of(SidebarItem::Case::certificate)); });
  trafficScreen_->layout()->addWidget(trustBanner_);
  trafficList_ = new QTreeWidget;
  trafficList_->setObjectName("trafficList");
  trafficList_->setRootIsDecorated(false);
  trafficList_->setUniformRowHeights(true);
  trafficList_->setHeaderLabels({"#", "Method", "Host", "Path", "Status"});
  trafficList_->header()->setStretchLastSection(false);
  trafficList_->header()->setSectionResizeMode(3, QHeaderView::Stretch);
  trafficScreen_->layout()->addWidget(trafficList_);
  content_->addWidget(trafficScreen_);
  otherScreen_ = new QLabel;
  otherScreen_->setAlignment(Qt::AlignCenter);
  otherScreen_->setFont(Fonts::screenTitle());
  content_->addWidget(otherScreen_);
  addScreen(SidebarItem::Case::scripts, new ScriptsView(models_.rules));
  auto* sessions = new SessionsView(models_.controller);
  addScreen(SidebarItem::Case::sessions, sessions);
  // The chosen capture session scopes the traffic list; choosing one brings the traffic back.
  store_.setSessionFilter(
      userDefaults()->value(SessionsView::sessionFilterKey, QString()).toString().toStdString());
  connect(sessions, &SessionsView::sessionFilterChanged, this,
          [this](const QString& id) { store_.setSessionFilter(id.toStdString()); });
  connect(sessions, &SessionsView::dismissRequested, this,
          [this] { setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic)); });
  split_->addWidget(mainColumn_);

  inspector_ = new QLabel("No Selection");
  inspector_->setObjectName("inspector");
  static_cast<QLabel*>(inspector_)->setAlignment(Qt::AlignCenter);
  inspector_->setMinimumWidth(300);
  split_->addWidget(inspector_);
  // Starting widths for sidebar, main column and inspector.
  split_->setSizes({230, 620, 460});

  toast_ = new Toast(central);

  auto& controller = models_.controller;
  // Trust is re-checked only when the running flag flips; other state changes only refresh the
  // banners.
  connect(&controller, &ProxyController::stateChanged, this, [this] {
    bool running = models_.controller.state().isRunning();
    if (running != wasRunning_) {
      wasRunning_ = running;
      refreshTrust();
    }
    updateBanners();
  });
  connect(&controller, &ProxyController::isStrandedChanged, this, &RootSplitView::updateBanners);
  connect(&store_, &TrafficStore::transactionsChanged, this, &RootSplitView::transactionsChanged);
  connect(this, &RootSplitView::trustChanged, this, &RootSplitView::updateBanners);

  // The sidebar handler is connected after row 0 is selected, so it never ran for the default
  // `allTraffic`; these calls make the first layout.
  updateTitle();
  updateBanners();
  updateColumns();
}

RootSplitView::~RootSplitView() { store_.stop(); }

void RootSplitView::buildSidebar() {
  for (auto kind : destinations) {
    auto item = SidebarItem::of(kind);
    auto* row = new QListWidgetItem(symbolIcon(item.symbol()), item.title());
    row->setData(Qt::UserRole, static_cast<int>(kind));
    sidebarList_->addItem(row);
  }
  // Done before the connect below, so this first selection does not run the handler.
  sidebarList_->setCurrentRow(0);
  connect(sidebarList_, &QListWidget::currentRowChanged, this, [this](int row) {
    std::optional<SidebarItem> item;
    // Row -1 (no selection) becomes an empty item. An equal item returns early, so reselecting the
    // current destination does no refresh.
    if (row >= 0) {
      item = SidebarItem::of(
          static_cast<SidebarItem::Case>(sidebarList_->item(row)->data(Qt::UserRole).toInt()));
    }
    if (item == sidebar_) return;
    sidebar_ = item;
    updateTitle();
    updateBanners();
    updateColumns();
    refreshTrust();
  });
}

// An empty item clears the selection, and the handler then sets `sidebar_` to empty. A kind with
// no row leaves the selection as it is.
void RootSplitView::setSidebar(std::optional<SidebarItem> item) {
  if (!item) {
    sidebarList_->setCurrentRow(-1);
    return;
  }
  for (int row = 0; row < sidebarList_->count(); ++row) {
    if (sidebarList_->item(row)->data(Qt::UserRole).toInt() == static_cast<int>(item->kind)) {
      sidebarList_->setCurrentRow(row);
      return;
    }
  }
}

// Counts as trusted until a check has finished.
bool RootSplitView::rootTrusted() const { return !trust_ || *trust_ == TrustCheck::State::trusted; }

int RootSplitView::pausedCount() const {
  int count = 0;
  for (const auto& row : store_.transactions()) {
    // A paused row is recognised only by this exact note text.
    if (row.note == "breakpoint-paused") ++count;
  }
  return count;
}

InspectorPlacement RootSplitView::placement() {
  return userDefaults()->value(placementKey, "right").toString() == "bottom"
             ? InspectorPlacement::bottom
             : InspectorPlacement::right;
}

void RootSplitView::setPlacement(InspectorPlacement placement) {
  userDefaults()->setValue(placementKey,
                           placement == InspectorPlacement::bottom ? "bottom" : "right");
}

void RootSplitView::placementChanged() { updateColumns(); }

void RootSplitView::block(const QString& host) {
  models_.rules.update([&](CaptureRules& rules) { rules.blockList.push_back(host.toStdString()); });
  toast_->show("Blocking " + host);
}

// The evaluation runs off the main thread. Only a changed result is stored and emits
// `trustChanged`, which refreshes the banners.
void RootSplitView::refreshTrust() {
  runInBackground(
      this, [] { return TrustCheck::evaluate(); },
      [this](TrustCheck::State state) {
        if (trust_ == state) return;
        trust_ = state;
        emit trustChanged();
      });
}

// A null result is cached as well, so a kind without an editor screen is not asked for again;
// `updateColumns` then shows `otherScreen_`.
QWidget* RootSplitView::editorScreen(SidebarItem::Case kind) {
  auto found = editorScreens_.find(kind);
  if (found != editorScreens_.end()) return found->second;
  QWidget* screen = makeEditorScreen(kind, models_.rules, models_.controller);
  if (screen) content_->addWidget(screen);
  editorScreens_[kind] = screen;
  return screen;
}

void RootSplitView::updateTitle() {
  setWindowTitle(sidebar_ ? sidebar_->title() : QStringLiteral("Wirelark"));
}

void RootSplitView::updateBanners() {
  const auto& controller = models_.controller;
  bool running = controller.state().isRunning();
  strandedBanner_->setVisible(controller.isStranded() && !running);
  // Shown only once a check has finished with a result other than trusted, while capture runs, on
  // a traffic destination.
  bool untrusted = trust_ && *trust_ != TrustCheck::State::trusted;
  trustBanner_->setVisible(running && untrusted && sidebar_ && sidebar_->isTrafficItem());
}

void RootSplitView::updateColumns() {
  bool trafficItem = sidebar_ && sidebar_->isTrafficItem();
  // Traffic destinations and an empty selection use the traffic screen. Other destinations use
  // their editor screen, or the label showing the destination's title when there is none.
  QWidget* screen = trafficItem || !sidebar_ ? trafficScreen_ : editorScreen(sidebar_->kind);
  content_->setCurrentWidget(screen ? screen : static_cast<QWidget*>(otherScreen_));
  if (sidebar_ && !trafficItem) otherScreen_->setText(sidebar_->title());
  // A destination with a screen of its own shows it.
  if (sidebar_ && screens_.contains(sidebar_->kind)) {
    content_->setCurrentWidget(screens_.at(sidebar_->kind));
  }
  auto where = placement();
  // In bottom placement this column stays hidden here, and it is hidden for any destination that
  // is not traffic.
  inspector_->setVisible(where == InspectorPlacement::right && trafficItem);
  // The toggle works only on traffic destinations; its text and icon describe the move to the
  // other placement.
  placementToggle_->setEnabled(trafficItem);
  if (where == InspectorPlacement::right) {
    placementToggle_->setText("Move Inspector to Bottom");
    placementToggle_->setIcon(symbolIcon("rectangle.split.1x2"));
    placementToggle_->setToolTip("Show the request and response under the list (Ctrl+Alt+I)");
  } else {
    placementToggle_->setText("Move Inspector to Right");
    placementToggle_->setIcon(symbolIcon("rectangle.split.2x1"));
    placementToggle_->setToolTip("Show the request and response beside the list (Ctrl+Alt+I)");
  }
}

void RootSplitView::addScreen(SidebarItem::Case kind, QWidget* screen) {
  content_->addWidget(screen);
  screens_[kind] = screen;
}

void RootSplitView::transactionsChanged() {
  updateTrafficList();
  int paused = pausedCount();
  // Alerts only on an increase: going 1 to 2 alerts, 2 to 1 does not, and a later 1 to 2 alerts
  // again because the count is stored every time.
  if (paused > lastPausedCount_) {
    QApplication::alert(this, 0);
    emit attentionRequested();
  }
  lastPausedCount_ = paused;
}

void RootSplitView::updateTrafficList() {
  const auto& rows = store_.transactions();
  // Rebuilds the whole list with painting paused. Walking backwards puts the last stored row at
  // the top, and a row without a status shows an em dash.
  trafficList_->setUpdatesEnabled(false);
  trafficList_->clear();
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<qsizetype>(rows.size()));
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    items.append(new QTreeWidgetItem(
        {QString::number(row->seq), QString::fromStdString(row->method),
         QString::fromStdString(row->host), QString::fromStdString(row->path),
         row->statusCode ? QString::number(*row->statusCode) : QString::fromUtf8("\u2014")}));
  }
  trafficList_->addTopLevelItems(items);
  trafficList_->setUpdatesEnabled(true);
}

void RootSplitView::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // The guard stops a second start when the window is shown again while the store is still
  // observing, for example after a minimise. Rules observation and a trust check start together
  // with the store.
  if (!store_.isObserving()) {
    store_.start();
    models_.rules.observe();
    refreshTrust();
  }
}

void RootSplitView::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  // Minimising keeps the store running so traffic keeps arriving; any other hide stops it.
  if (!isMinimized()) store_.stop();
}

void RootSplitView::closeEvent(QCloseEvent* event) {
  // Closing the only main window quits, through the delegate's deferred answer.
  if (models_.delegate.isQuitting()) {
    event->ignore();
    return;
  }
  event->ignore();
  models_.delegate.requestQuit();
}

void RootSplitView::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // The toast is placed again only while it is visible.
  if (toast_->isVisible()) toast_->place();
}

}  // namespace wirelark
