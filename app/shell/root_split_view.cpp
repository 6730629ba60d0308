/*
 * The main window: it builds the capture toolbar and a horizontal splitter of sidebar, main column
 * and inspector, then keeps them in step with the proxy controller, the traffic store, the rules
 * document and a background trust check. Store changes refresh the sidebar's groups, the targeting
 * views and the paused-exchange alert. The list's selection, the traffic and the trust result
 * refresh the inspector. Controller state drives the banners and, when capture starts or stops, a
 * new trust check. The sidebar item `sidebar_` chooses the screen shown, and `shareWidth` shares
 * out the columns whenever the split or the inspector's content changes. Showing the window starts
 * the store and rules observation, and hiding it stops the store.
 */
#include "app/shell/root_split_view.h"

#include <QApplication>
#include <QCloseEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "app/editors/editor_screens.h"
#include "app/editors/rules_document.h"
#include "app/inspector/inspector_view.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/onboarding/telemetry.h"
#include "app/screens/certificate_view.h"
#include "app/screens/scripts_view.h"
#include "app/screens/sessions_view.h"
#include "app/shell/app_delegate.h"
#include "app/shell/background.h"
#include "app/shell/capture_toolbar.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/user_defaults.h"
#include "app/targeting/app_icon_cache.h"
#include "app/targeting/app_picker_view.h"
#include "app/targeting/app_scope_bar.h"
#include "app/targeting/app_target_menu.h"
#include "app/targeting/app_targeting.h"
#include "app/targeting/nothing_readable_view.h"
#include "app/traffic/traffic_actions.h"
#include "app/traffic/traffic_area.h"
#include "app/traffic/traffic_filter.h"
#include "app/traffic/traffic_groups.h"
#include "shared/rules/rule_pattern.h"

namespace wirelark {

namespace {
// Base detail of the trust banner, shown as it is when built and extended by `trustBannerDetail`
// once a trust report arrives.
constexpr const char* trustDetail =
    "Apps will refuse the certificates Wirelark presents. Trusting it takes one click.";
}  // namespace

// With untrusted stores {"A", "B"} and the root installed, this returns the base text plus " Not
// trusted in: A, B."; a trusted root, or no store named, leaves the base text alone.
QString RootSplitView::trustBannerDetail(bool untrusted, bool installed,
                                         const std::vector<std::string>& untrustedStores) {
  QString detail = trustDetail;
  if (!untrusted) return detail;
  // Before any store holds the root every store lacks it: naming them all says nothing, and reads
  // as stores that refuse a root they were never given.
  if (!installed) return detail + " Not installed yet.";
  if (untrustedStores.empty()) return detail;
  QStringList names;
  for (const auto& store : untrustedStores) names << QString::fromStdString(store);
  return detail + " Not trusted in: " + names.join(", ") + ".";
}

namespace {

// Stored as "bottom" or "right"; `placement` reads any other value, or none, as right.
constexpr auto placementKey = "mac.inspectorPlacement";

// A bare vertical column with no margins or spacing, so the banners and screens added through its
// layout sit flush on one another.
QWidget* column(QWidget* parent) {
  auto* widget = new QWidget(parent);
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return widget;
}

// Column widths of the window: the sidebar's own limits, the list's and the inspector's.
constexpr int sidebarMinimum = 200;
// `shareWidth` clamps the stored sidebar width into 200…340 and tries to leave the list its ideal
// 620 before the sidebar shrinks.
constexpr int sidebarMaximum = 340;
constexpr int listMinimum = 450;
constexpr int listIdeal = 620;
constexpr int inspectorMinimum = 300;
constexpr int inspectorIdeal = 460;
// An empty inspector's narrowest: its placeholder, a symbol over a few wrapped words, reads whole.
constexpr int emptyInspectorMinimum = 160;

// The window's columns, shared out again by the window whenever their width changes.
class ColumnSplit : public QSplitter {
 public:
  // `resized` runs after the base class has laid out the new size, so `shareWidth` sees the new
  // contents width.
  explicit ColumnSplit(std::function<void()> resized)
      : QSplitter(Qt::Horizontal), resized_(std::move(resized)) {}

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QSplitter::resizeEvent(event);
    resized_();
  }

 private:
  std::function<void()> resized_;
};

}  // namespace

// Members are built in dependency order: the toolbar before the targeting menu that is inserted
// into it, the traffic area and inspector before their connections, and `toast_` before
// `buildTargeting`, whose callbacks show toasts.
RootSplitView::RootSplitView(Models models, QWidget* parent)
    : QMainWindow(parent), models_(models) {
  setObjectName("mainWindow");
  // A laptop's screen can be smaller than the window's own size: the window opens within it.
  QRect available = screen()->availableGeometry();
  // The minimum and first size are both capped to the screen's free area, so the window never
  // opens larger than that area.
  setMinimumSize(smallestSizeOn(available));
  resize(firstSize(available));

  toolbarWidget_ = addToolBar("Capture");
  toolbarWidget_->setObjectName("captureToolbar");
  toolbarWidget_->setMovable(false);
  toolbarWidget_->setIconSize(QSize(18, 18));
  captureToolbar_ = new CaptureToolbar(*toolbarWidget_, models_.controller, store_, models_.updates,
                                       [this](const QString& text) { toast_->show(text); });
  auto* spacer = new QWidget;
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The expanding spacer goes in front of the update action, pushing that action and everything
  // after it to the toolbar's far end.
  toolbarWidget_->insertWidget(captureToolbar_->updateAction(), spacer);
  placementToggle_ = toolbarWidget_->addAction(QString());
  placementToggle_->setObjectName("placementToggle");
  // The toggle writes the opposite placement to the user defaults first, because `updateColumns`
  // reads the placement back from there.
  connect(placementToggle_, &QAction::triggered, this, [this] {
    setPlacement(placement() == InspectorPlacement::right ? InspectorPlacement::bottom
                                                          : InspectorPlacement::right);
    placementChanged();
  });

  auto* central = new QWidget;
  auto* centralLayout = new QVBoxLayout(central);
  centralLayout->setContentsMargins(0, 0, 0, 0);
  auto* split = new ColumnSplit([this] { shareWidth(); });
  split_ = split;
  split_->setChildrenCollapsible(false);
  // A drag records the sidebar width and, only while the inspector is the splitter's visible third
  // widget, its width; `columnsDragged_` then makes `shareWidth` keep the dragged inspector width.
  connect(split_, &QSplitter::splitterMoved, this, [this] {
    QList<int> sizes = split_->sizes();
    sidebarWidth_ = sizes.value(0, sidebarWidth_);
    if (split_->count() > 2 && !inspector_->isHidden()) inspectorWidth_ = sizes.value(2);
    columnsDragged_ = true;
  });
  centralLayout->addWidget(split_);
  setCentralWidget(central);

  sidebarView_ = new SidebarView;
  buildSidebar();
  split_->addWidget(sidebarView_);

  mainColumn_ = column(nullptr);
  mainColumn_->setMinimumWidth(listMinimum);
  strandedBanner_ = new Banner(
      "exclamationmark.triangle.fill",
      "This computer is still routing traffic through Wirelark, but nothing is listening.",
      "Other apps will not reach the internet. Start capturing again, or switch the system "
      "proxy off.");
  strandedBanner_->setObjectName("strandedBanner");
  auto* startButton = strandedBanner_->addButton("Start Capturing", false);
  startButton->setObjectName("strandedStart");
  // Starting from the stranded banner always uses the default capture port together with the
  // system proxy, which is what takes the stranded settings back over.
  connect(startButton, &QPushButton::clicked, this,
          [this] { models_.controller.start(ProxyController::capturePort, true); });
  auto* switchOff = strandedBanner_->addButton("Switch Off", true);
  switchOff->setObjectName("strandedSwitchOff");
  connect(switchOff, &QPushButton::clicked, this,
          [this] { models_.controller.resetSystemProxy(); });
  mainColumn_->layout()->addWidget(strandedBanner_);
  captureBanner_ =
      new Banner("exclamationmark.triangle.fill", "Capture is not being saved.", QString());
  captureBanner_->setObjectName("captureBanner");
  mainColumn_->layout()->addWidget(captureBanner_);

  content_ = new QStackedWidget;
  mainColumn_->layout()->addWidget(content_);
  trafficScreen_ = column(content_);
  trustBanner_ = new Banner(
      "lock.trianglebadge.exclamationmark",
      "HTTPS can't be decrypted: the Wirelark root certificate isn't trusted on this computer.",
      trustDetail);
  trustBanner_->setObjectName("trustBanner");
  auto* trustButton = trustBanner_->addButton(QString::fromUtf8("Trust Certificate\u2026"), true);
  trustButton->setObjectName("trustCertificate");
  connect(trustButton, &QPushButton::clicked, this,
          [this] { setSidebar(SidebarItem::of(SidebarItem::Case::certificate)); });
  trafficScreen_->layout()->addWidget(trustBanner_);
  scopeBar_ = new AppScopeBar;
  scopeBar_->hide();
  trafficScreen_->layout()->addWidget(scopeBar_);
  trafficArea_ = new TrafficArea(store_, trafficScreen_);
  trafficArea_->setAppDecrypted([this](const std::string& id) { return isAppDecrypted(id); });
  // The predicate reads the rules on each call; it is handed over again on every rules change.
  connect(&models_.rules, &RulesDocument::rulesChanged, trafficArea_, [this] {
    trafficArea_->setAppDecrypted([this](const std::string& id) { return isAppDecrypted(id); });
  });
  trafficScreen_->layout()->addWidget(trafficArea_);
  startPicker_ = new AppPickerView;
  startPicker_->setObjectName("startPicker");
  startPicker_->hide();
  trafficScreen_->layout()->addWidget(startPicker_);
  content_->addWidget(trafficScreen_);
  otherScreen_ = new QLabel;
  otherScreen_->setAlignment(Qt::AlignCenter);
  otherScreen_->setFont(Fonts::screenTitle());
  content_->addWidget(otherScreen_);
  addScreen(SidebarItem::Case::scripts, new ScriptsView(models_.rules));
  auto* sessions = new SessionsView(models_.controller);
  addScreen(SidebarItem::Case::sessions, sessions);
  // The list always shows every session's traffic: the chosen session is the Sessions screen's
  // own mark, never a hidden narrowing of the list (new capture would vanish behind it). Choosing
  // one brings the traffic back.
  connect(sessions, &SessionsView::dismissRequested, this,
          [this] { setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic)); });
  split_->addWidget(mainColumn_);

  // Built with its actions before `updateInspector` can run, since those actions emit through
  // `trafficArea_`.
  inspector_ = new InspectorView(store_, inspectorActions());
  inspector_->setObjectName("inspector");
  inspector_->setMinimumWidth(inspectorMinimum);
  // The inspector follows the selection, the traffic (a selected exchange that changed is shown
  // again), the trust check and the decryption list.
  connect(trafficArea_, &TrafficArea::selectionChanged, this,
          [this](const std::set<std::string>& ids) {
            selectedIDs_ = ids;
            updateInspector();
          });
  connect(&store_, &TrafficStore::transactionsChanged, this, &RootSplitView::updateInspector);
  connect(this, &RootSplitView::trustChanged, this, &RootSplitView::updateInspector);
  connect(&models_.rules, &RulesDocument::rulesChanged, this, &RootSplitView::updateInspector);
  split_->addWidget(inspector_);
  // Before the window has a width `shareWidth` finds a total of zero or less and leaves the split
  // alone; the split's first resize shares it out.
  shareWidth();

  toast_ = new Toast(central);
  buildTargeting();

  auto& controller = models_.controller;
  // Trust is checked again only when running flips, not on each state change such as starting to
  // failed; the banners and the area's capturing flag follow every change.
  connect(&controller, &ProxyController::stateChanged, this, [this] {
    bool running = models_.controller.state().isRunning();
    if (running != wasRunning_) {
      wasRunning_ = running;
      refreshTrust();
    }
    updateBanners();
    trafficArea_->setCapturing(running);
  });
  connect(&controller, &ProxyController::isStrandedChanged, this, &RootSplitView::updateBanners);
  connect(&controller, &ProxyController::lastStatusChanged, this, &RootSplitView::updateBanners);
  connect(&store_, &TrafficStore::transactionsChanged, this, &RootSplitView::transactionsChanged);
  connect(this, &RootSplitView::trustChanged, this, &RootSplitView::updateBanners);
  connect(this, &RootSplitView::trustChanged, sidebarView_, [this] {
    sidebarView_->setRootTrusted(trust_ && *trust_ == TrustCheck::State::trusted);
  });
  connect(this, &RootSplitView::trustChanged, this, &RootSplitView::updateTargeting);
  connect(&controller, &ProxyController::stateChanged, this, &RootSplitView::updateTargeting);
  connect(&models_.rules, &RulesDocument::rulesChanged, this, &RootSplitView::updateTargeting);
  connect(this, &RootSplitView::trustChanged, trafficArea_,
          [this] { trafficArea_->setRootTrusted(rootTrusted()); });

  // The initial pass sets the title, hides banners that do not apply yet and chooses the first
  // screen, before any signal has fired.
  updateTitle();
  updateBanners();
  updateColumns();
}

// Stops the store's observation, which `showEvent` started.
RootSplitView::~RootSplitView() { store_.stop(); }

void RootSplitView::buildSidebar() {
  sidebarView_->onDecrypt = [this](const std::string& host) { targeting_->decrypt(host); };
  sidebarView_->onBlock = [this](const std::string& host) { block(QString::fromStdString(host)); };
  connect(sidebarView_, &SidebarView::selectionChangedByUser, this, &RootSplitView::sidebarChanged);
}

// Selecting the current item again does nothing. Otherwise the sidebar and the traffic area take
// the item first, so the title, banners, columns (which may create an editor screen) and targeting
// all read the new `sidebar_`, and trust is checked again for the new screen.
void RootSplitView::sidebarChanged(std::optional<SidebarItem> item) {
  if (item == sidebar_) return;
  sidebar_ = std::move(item);
  sidebarView_->setSelection(sidebar_);
  trafficArea_->setSidebar(sidebar_);
  updateTitle();
  updateBanners();
  updateColumns();
  updateTargeting();
  refreshTrust();
}

void RootSplitView::setSidebar(std::optional<SidebarItem> item) { sidebarChanged(std::move(item)); }

// Apps come from the rows the sidebar shows (system clients hidden unless the user turned that
// off), domains from every row. Each newly seen app is appended to `seenApps_`, which only grows,
// so `appCandidates` can still offer an app whose rows are gone.
void RootSplitView::updateSidebarContent() {
  const auto& rows = store_.transactions();
  auto apps = appGroups(sidebarRows());
  for (const auto& app : apps) {
    auto seen = std::find_if(seenApps_.begin(), seenApps_.end(),
                             [&](const AppCandidate& candidate) { return candidate.id == app.id; });
    if (seen == seenApps_.end()) seenApps_.push_back({app.id, app.name, 0, true});
  }
  sidebarView_->setContent(std::move(apps), domainGroups(rows), pausedCount());
}

// `sslProxyingAll` decrypts every app; otherwise the app must be listed by its exact identifier.
bool RootSplitView::isAppDecrypted(const std::string& id) const {
  const auto& rules = models_.rules.rules();
  return rules.sslProxyingAll ||
         std::find(rules.sslProxyingApps.begin(), rules.sslProxyingApps.end(), id) !=
             rules.sslProxyingApps.end();
}

// No trust report yet counts as trusted, so the inspector, picker and empty-state view do not
// prompt before the first check has answered.
bool RootSplitView::rootTrusted() const { return !trust_ || *trust_ == TrustCheck::State::trusted; }

// Hiding system clients is on unless the user defaults say otherwise.
std::vector<const Transaction*> RootSplitView::sidebarRows() const {
  bool hideSystem = userDefaults()->value(TrafficArea::hideSystemKey, true).toBool();
  std::vector<const Transaction*> rows;
  for (const auto& row : store_.transactions()) {
    if (!(hideSystem && SystemServices::isSystemClient(row.clientAppID))) rows.push_back(&row);
  }
  return rows;
}

int RootSplitView::pausedCount() const {
  int count = 0;
  for (const auto& row : store_.transactions()) {
    if (row.isBreakpointPaused()) ++count;
  }
  return count;
}

// Read from the user defaults on every call, so a toggle takes effect without other state.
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

// The host is appended to the block list through the rules document, then confirmed by a toast.
void RootSplitView::block(const QString& host) {
  models_.rules.update([&](CaptureRules& rules) { rules.blockList.push_back(host.toStdString()); });
  toast_->show("Blocking " + host);
}

// `TrustCheck::check` runs off the main thread. The result is compared with all three stored
// fields and `trustChanged` fires only when one differs, so its many listeners do not redo their
// work for an unchanged report.
void RootSplitView::refreshTrust() {
  runInBackground(
      this, [] { return TrustCheck::check(); },
      [this](TrustCheck::Report report) {
        if (trust_ == report.state && untrustedStores_ == report.untrustedStores &&
            rootInstalled_ == report.installed) {
          return;
        }
        trust_ = report.state;
        untrustedStores_ = std::move(report.untrustedStores);
        rootInstalled_ = report.installed;
        emit trustChanged();
      });
}

// Editor screens are made on first visit and cached, a null result included, so `makeEditorScreen`
// runs once per kind; `updateColumns` shows `otherScreen_` when the cached screen is null.
QWidget* RootSplitView::editorScreen(SidebarItem::Case kind) {
  auto found = editorScreens_.find(kind);
  if (found != editorScreens_.end()) return found->second;
  QWidget* screen = makeEditorScreen(kind, models_.rules, models_.controller);
  if (screen) content_->addWidget(screen);
  // The certificate screen installs and removes the root: the sidebar's badge checks again.
  if (auto* certificate = qobject_cast<CertificateView*>(screen)) {
    connect(certificate, &CertificateView::refreshed, this, &RootSplitView::refreshTrust);
  }
  editorScreens_[kind] = screen;
  return screen;
}

void RootSplitView::updateTitle() {
  setWindowTitle(sidebar_ ? sidebar_->title() : QStringLiteral("Wirelark"));
}

// The stranded banner shows only while not running, since a running capture is itself what the
// stranded settings point at. The capture banner shows while running and the last status reports a
// save failure, and the trust banner while running with a known untrusted root on a traffic item.
// The trust detail is set even while hidden, so it is current when the banner next shows.
void RootSplitView::updateBanners() {
  const auto& controller = models_.controller;
  bool running = controller.state().isRunning();
  strandedBanner_->setVisible(controller.isStranded() && !running);
  const auto& status = controller.lastStatus();
  bool notSaved = running && status && status->captureNotSaved;
  if (notSaved) {
    captureBanner_->setDetail(
        QString::fromStdString(*status->captureNotSaved) +
        ". Traffic still flows; the newest exchanges are kept in memory and saved once writing "
        "works again.");
  }
  captureBanner_->setVisible(notSaved);
  bool untrusted = trust_ && *trust_ != TrustCheck::State::trusted;
  trustBanner_->setVisible(running && untrusted && sidebar_ && sidebar_->isTrafficItem());
  trustBanner_->setDetail(trustBannerDetail(untrusted, rootInstalled_, untrustedStores_));
}

// No sidebar item counts as traffic, so the traffic screen shows; a kind registered in `screens_`
// overrides the editor-screen choice below.
void RootSplitView::updateColumns() {
  bool trafficItem = sidebar_ && sidebar_->isTrafficItem();
  QWidget* screen = trafficItem || !sidebar_ ? trafficScreen_ : editorScreen(sidebar_->kind);
  content_->setCurrentWidget(screen ? screen : static_cast<QWidget*>(otherScreen_));
  // The start picker stands in for the list, under the banners.
  bool picker = showsStartPicker();
  trafficArea_->setVisible(!picker);
  startPicker_->setVisible(picker);
  if (sidebar_ && !trafficItem) otherScreen_->setText(sidebar_->title());
  // A destination with a screen of its own shows it.
  if (sidebar_ && screens_.contains(sidebar_->kind)) {
    content_->setCurrentWidget(screens_.at(sidebar_->kind));
  }
  auto where = placement();
  // At the bottom the inspector shares the list's vertical split; at the right it is a column.
  if (where == InspectorPlacement::bottom && inspector_->parent() != &trafficArea_->listSplit()) {
    trafficArea_->listSplit().addWidget(inspector_);
    inspector_->setMinimumHeight(200);
    trafficArea_->listSplit().setSizes({340, 380});
  } else if (where == InspectorPlacement::right && inspector_->parent() != split_) {
    inspector_->setMinimumHeight(0);
    split_->addWidget(inspector_);
  }
  inspector_->setVisible(trafficItem && !picker);
  shareWidth();
  updateInspector();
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

// Worked example: a total of 1100 with the inspector beside and showing an exchange, sidebar 250
// and no drag gives an inspector of 460 and a list of 390. The sidebar gives clamp(620 − 390, 0,
// 50) = 50, leaving 200/440/460. The inspector then gives clamp(450 − 440, 0, 160) = 10, leaving
// 200/450/450.
void RootSplitView::shareWidth() {
  bool beside = inspector_ && inspector_->parent() == split_ && !inspector_->isHidden();
  // One splitter handle without the inspector beside, two with it.
  int total = split_->contentsRect().width() - split_->handleWidth() * (beside ? 2 : 1);
  if (total <= 0) return;
  int sidebar = std::clamp(sidebarWidth_, sidebarMinimum, sidebarMaximum);
  // An empty inspector has nothing to show: it keeps its minimum and the list has the rest. One
  // showing an exchange starts at its ideal width, or where the user dragged it.
  bool empty = !inspector_->state().transaction;
  int inspectorFloor = empty ? emptyInspectorMinimum : inspectorMinimum;
  int inspector = !beside           ? 0
                  : columnsDragged_ ? std::max(inspectorWidth_, inspectorFloor)
                  : empty           ? inspectorMinimum
                                    : inspectorIdeal;
  if (beside) inspector_->setMinimumWidth(inspectorFloor);
  int list = total - sidebar - inspector;
  // Short of room the sidebar gives way first, then an empty inspector as far as the list's
  // columns want, then the list down to its minimum, then the inspector down to its own.
  auto giveWay = [&](int& width, int minimum, int listWants) {
    // The width gives up what the list still lacks of `listWants`, but never more than it has
    // above its own minimum and never a negative amount.
    int spare = std::clamp(listWants - list, 0, std::max(0, width - minimum));
    width -= spare;
    list += spare;
  };
  giveWay(sidebar, sidebarMinimum, listIdeal);
  // An empty inspector also gives way to the list's columns, which would otherwise cut their
  // values or leave the list, unless the user set its width.
  if (beside && empty && !columnsDragged_) {
    auto& table = trafficArea_->table();
    // Chrome is the main column's width that the table does not cover, so the list's share is
    // measured in main-column terms.
    int chrome = table.isVisible() ? mainColumn_->width() - table.width() : 0;
    giveWay(inspector, inspectorFloor, std::max(listIdeal, table.widthWanted() + chrome));
  }
  if (beside) giveWay(inspector, inspectorFloor, listMinimum);
  split_->setSizes({sidebar, list, inspector});
}

// Only a single selection shows an exchange; one whose row has left the store reads as none.
std::optional<Transaction> RootSplitView::selectedTransaction() const {
  if (selectedIDs_.size() != 1) return std::nullopt;
  for (const auto& row : store_.transactions()) {
    if (row.id == *selectedIDs_.begin()) return row;
  }
  return std::nullopt;
}

// The listed hosts are rebuilt from the rules on every update, so a rules change reaches the
// inspector through the `rulesChanged` connection alone.
void RootSplitView::updateInspector() {
  InspectorView::State state;
  state.transaction = selectedTransaction();
  state.placement = placement();
  state.rootTrusted = rootTrusted();
  for (const auto& host : models_.rules.rules().sslProxyingList) {
    // Compared with the row's host without its port; an entry written with a port covers every
    // port all the same.
    state.listedHosts.insert(RulePattern::stripHostPort(host));
  }
  bool empty = !state.transaction;
  inspector_->update(std::move(state));
  // An exchange coming into an empty inspector, or leaving it, changes what it needs.
  if (empty != inspectorEmpty_) {
    inspectorEmpty_ = empty;
    shareWidth();
  }
}

// Each action accepts and ignores whatever arguments the inspector passes, and reads the shown
// exchange when it fires; with the inspector empty it does nothing.
InspectorActions RootSplitView::inspectorActions() {
  // Every inspector action concerns the exchange on show; the window carries it out as the same
  // command of the traffic table, which looks the exchange up again by its identifier.
  auto forShown = [this](TrafficAction::Kind kind) {
    return [this, kind](const auto&...) {
      if (const auto& shown = inspector_->state().transaction) {
        emit trafficArea_->actionRequested(TrafficAction::single(kind, shown->id));
      }
    };
  };
  InspectorActions actions;
  actions.decrypt = forShown(TrafficAction::Kind::sslProxyHost);
  actions.decryptApp = forShown(TrafficAction::Kind::debugApp);
  actions.retryPinned = forShown(TrafficAction::Kind::retryPinned);
  actions.stopDecrypting = forShown(TrafficAction::Kind::stopDecrypting);
  actions.allowUnverifiedOrigin = forShown(TrafficAction::Kind::allowUnverifiedOrigin);
  actions.trustCertificate = [this] {
    setSidebar(SidebarItem::of(SidebarItem::Case::certificate));
  };
  actions.repeatRequest = [this](const std::string& id) {
    emit trafficArea_->actionRequested(
        TrafficAction::single(TrafficAction::Kind::repeatRequest, id));
  };
  actions.copyCurl = [this](const std::string& id) {
    emit trafficArea_->actionRequested(TrafficAction::single(TrafficAction::Kind::copyCurl, id));
  };
  return actions;
}

// Screens added here take precedence in `updateColumns` over the editor screens for the same kind.
void RootSplitView::addScreen(SidebarItem::Case kind, QWidget* screen) {
  content_->addWidget(screen);
  screens_[kind] = screen;
}

// The window alerts only when the paused count rises. The count is always stored, so 0→2 alerts,
// 2→1 stays silent and 1→2 alerts again.
void RootSplitView::transactionsChanged() {
  updateSidebarContent();
  updateTargeting();
  int paused = pausedCount();
  if (paused > lastPausedCount_) {
    QApplication::alert(this, 0);
    emit attentionRequested();
  }
  lastPausedCount_ = paused;
}

// `targeting_` exists only from here on; `updateTargeting` returns early before that. The menu is
// inserted in front of the update action, after the spacer, so it sits at the toolbar's far end
// beside it.
void RootSplitView::buildTargeting() {
  running_ = std::make_unique<RunningApplications>();
  auto toast = [this](const QString& text) { toast_->show(text); };
  auto select = [this](std::optional<SidebarItem> item) { setSidebar(std::move(item)); };
  targeting_ = std::make_unique<AppTargeting>(
      AppTargeting::Window{models_.rules, models_.controller, toast, select});
  actions_ = new TrafficActions(TrafficActions::Window{store_, models_.rules, models_.controller,
                                                       *targeting_, toast, select, this},
                                this);

  appMenu_ = new AppTargetMenu;
  appMenu_->candidatesSource = [this] { return appCandidates(); };
  appMenu_->onSelect = [this](const std::optional<AppCandidate>& candidate) {
    if (candidate) {
      targeting_->debug(*candidate);
    } else {
      setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic));
    }
  };
  toolbarWidget_->insertWidget(captureToolbar_->updateAction(), appMenu_);

  AppIconProvider icons = [](const std::string& id) { return AppIconCache::icon(id); };
  sidebarView_->setIconProvider(icons);
  startPicker_->setIconProvider(icons);
  scopeBar_->setIconProvider(icons);
  appMenu_->setIconProvider([](const std::string& id) { return AppIconCache::menuIcon(id); });
  nothingReadable_ = new NothingReadableView;
  nothingReadable_->setIconProvider(icons);
  trafficArea_->setNothingReadableView(nothingReadable_);
  connect(trafficArea_, &TrafficArea::actionRequested, this, &RootSplitView::handle);
  connect(trafficArea_, &TrafficArea::contentChanged, this, &RootSplitView::updateNothingReadable);
  updateTargeting();
}

// The empty-state view is filled only while the traffic area shows it, and again on each content
// change of the area.
void RootSplitView::updateNothingReadable() {
  if (trafficArea_->content() != TrafficArea::Content::nothingReadable) return;
  NothingReadableView::Content content;
  content.hiddenRows = trafficArea_->hiddenEncryptedRows();
  content.hiddenSystem = static_cast<int>(trafficArea_->result().hiddenSystem);
  content.apps = appCandidates();
  content.rootTrusted = rootTrusted();
  content.onDebugApp = [this](const AppCandidate& candidate) { targeting_->debug(candidate); };
  content.onDecrypt = [this](const std::string& host) { return targeting_->decrypt(host); };
  content.onTrust = [this] { setSidebar(SidebarItem::of(SidebarItem::Case::certificate)); };
  content.onShowAll = [this] { trafficArea_->showEverything(); };
  nothingReadable_->setContent(std::move(content));
}

void RootSplitView::handle(const TrafficAction& action) { actions_->handle(action); }

// Candidates come from the shown apps and the running applications, and `withEarlier` adds the
// apps in `seenApps_`.
std::vector<AppCandidate> RootSplitView::appCandidates() {
  return AppCandidates::withEarlier(AppCandidates::list(appGroups(sidebarRows()), *running_),
                                    seenApps_);
}

bool RootSplitView::showsStartPicker() const {
  return AppTargeting::showsStartPicker(!store_.transactions().empty(), sidebar_);
}

// On an app item the scope bar lists that app's rows and its decryption state, and the menu shows
// the app as chosen; elsewhere the menu shows none. Before `buildTargeting` has made `targeting_`
// this does nothing.
void RootSplitView::updateTargeting() {
  if (!targeting_) return;
  bool running = models_.controller.state().isRunning();
  bool app = sidebar_ && sidebar_->kind == SidebarItem::Case::app;
  if (app) {
    AppScopeBar::Content bar;
    bar.appID = sidebar_->id;
    bar.name = sidebar_->name;
    for (const auto& row : store_.transactions()) {
      if (row.clientAppID == bar.appID) bar.rows.push_back(&row);
    }
    bar.isDecrypted = targeting_->isAppDecrypted(bar.appID);
    bar.isListed = targeting_->isAppListed(bar.appID);
    bar.isCapturing = running;
    AppCandidate self{bar.appID, bar.name, 0};
    bar.onDecrypt = [this, self] { targeting_->debug(self); };
    bar.onStopDecrypting = [this, self] { targeting_->stopDecryptingApp(self.id, self.name); };
    bar.onStart = [this] { targeting_->startCapture(); };
    scopeBar_->setContent(std::move(bar));
    appMenu_->setContent(self, {});
  } else {
    appMenu_->setContent(std::nullopt, {});
  }
  scopeBar_->setVisible(app);

  bool picker = showsStartPicker();
  if (picker) {
    AppPickerView::Content content;
    content.title = "What are you debugging?";
    content.subtitle =
        running ? QString(
                      "Capturing. Pick the app you're debugging: Wirelark decrypts everything "
                      "it sends and shows only that.")
                : QString::fromUtf8(
                      "Pick an app. Wirelark starts capturing, decrypts everything "
                      "it sends and shows only that \u2014 no list of hosts to "
                      "work out first.");
    content.candidates = appCandidates();
    content.rootTrusted = rootTrusted();
    content.onDebug = [this](const AppCandidate& candidate) { targeting_->debug(candidate); };
    content.onTrust = [this] { setSidebar(SidebarItem::of(SidebarItem::Case::certificate)); };
    if (!running) content.secondaryTitle = QString("Capture Everything Instead");
    content.onSecondary = [this] { targeting_->startCapture(); };
    // While running the picker shows the port actually bound; before that, the default port a
    // start would use.
    uint16_t port = running ? models_.controller.state().port : ProxyController::capturePort;
    content.proxyAddress = QString("127.0.0.1:%1").arg(port);
    // Capturing and still nothing: a local server in a browser is the likeliest reason.
    content.localhostHint = running;
    startPicker_->setContent(std::move(content));
  }
  // `isHidden() == picker` means the picker's visibility disagrees with what is wanted: for
  // example a wanted picker that is still hidden. Only then is the layout redone.
  if (startPicker_->isHidden() == picker) updateColumns();
  updateNothingReadable();
}

// The minimum never exceeds the free area less the frame, and never drops below 1×1.
QSize RootSplitView::smallestSizeOn(const QRect& available, const QMargins& frame) {
  QSize room = available.size().shrunkBy(frame);
  return smallestSize.boundedTo(room).expandedTo(QSize(1, 1));
}

// The ideal size capped to the free area, but never below the minimum for that same area.
QSize RootSplitView::firstSize(const QRect& available, const QMargins& frame) {
  QSize room = available.size().shrunkBy(frame);
  return idealSize.boundedTo(room).expandedTo(smallestSizeOn(available, frame));
}

// The frame margins are the gaps between the outer and inner geometry. The corner is clamped so
// the whole frame fits: with a free area 1920 wide at x = 0, an outer width of 1000 and x = 1200,
// x becomes 1920 − 1000 = 920, because `right()` is inclusive and so needs the +1.
void RootSplitView::fitOnScreen() {
  QRect available = screen()->availableGeometry();
  QRect outer = frameGeometry();
  QRect inner = geometry();
  QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(),
                 outer.right() - inner.right(), outer.bottom() - inner.bottom());
  setMinimumSize(smallestSizeOn(available, frame));
  QSize room = available.size().shrunkBy(frame);
  if (width() > room.width() || height() > room.height()) resize(size().boundedTo(room));
  // Then wholly inside the free area, title bar included.
  outer = frameGeometry();
  QPoint corner = outer.topLeft();
  corner.setX(std::clamp(corner.x(), available.left(),
                         std::max(available.left(), available.right() + 1 - outer.width())));
  corner.setY(std::clamp(corner.y(), available.top(),
                         std::max(available.top(), available.bottom() + 1 - outer.height())));
  if (corner != outer.topLeft()) move(corner);
}

// Once the frame differs from the inner geometry the window manager has framed the window; after
// this last fit, later moves by the user are left alone.
void RootSplitView::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  // A window manager frames the window after it appears, and moves it as it does.
  if (fittingOnScreen_ && isVisible()) {
    fitOnScreen();
    if (frameGeometry() != geometry()) fittingOnScreen_ = false;
  }
}

// Showing again after a hide restarts the store; `isObserving` keeps a second show from starting
// it, the rules observation or a trust check twice.
void RootSplitView::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (fittingOnScreen_) {
    fitOnScreen();
    // Without a window manager no frame ever comes; stop waiting for one after a while.
    QTimer::singleShot(2000, this, [this] {
      if (isVisible()) fitOnScreen();
      fittingOnScreen_ = false;
    });
  }
  if (!store_.isObserving()) {
    store_.start();
    models_.rules.observe();
    refreshTrust();
  }
}

// A minimized window keeps observing, so capture still reaches the list and the alerts; other
// hides stop the store.
void RootSplitView::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  if (!isMinimized()) store_.stop();
}

// The close is always refused here. The delegate decides about quitting, and a close that comes
// while it is already quitting does nothing more.
void RootSplitView::closeEvent(QCloseEvent* event) {
  // Closing the only main window quits, through the delegate's deferred answer.
  if (models_.delegate.isQuitting()) {
    event->ignore();
    return;
  }
  event->ignore();
  models_.delegate.requestQuit();
}

// The toast is placed again over the resized window only while it is showing.
void RootSplitView::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (toast_->isVisible()) toast_->place();
}

}  // namespace wirelark
