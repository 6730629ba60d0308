#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QTreeWidget>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "app/inspector/inspector_actions.h"
#include "app/inspector/inspector_placement.h"
#include "app/kit/toast.h"
#include "app/shell/banner.h"
#include "app/shell/sidebar_item.h"
#include "app/shell/sidebar_view.h"
#include "app/targeting/app_candidates.h"
#include "app/traffic/traffic_action.h"
#include "app/traffic/traffic_store.h"
#include "ca/trust_check.h"

namespace wirelark {

class AppDelegate;
class InspectorView;
class AppPickerView;
class AppScopeBar;
class AppTargetMenu;
class AppTargeting;
class NothingReadableView;
class RunningApplications;
class TrafficActions;
class CaptureToolbar;
class ProxyController;
class RulesDocument;
class TelemetryConsent;
class TrafficArea;
class UpdateChecker;

// The main window: toolbar, sidebar, the main column with the stranded-proxy banner over the
// selected screen, the inspector column, and the toast. It owns the window's traffic model; the
// capture controller, the rules model, the consent and the update checker are the application's.
// The sidebar, traffic screen and inspector of later screens take their places in this frame.
class RootSplitView : public QMainWindow {
  Q_OBJECT

 public:
  struct Models {
    ProxyController& controller;
    RulesDocument& rules;
    TelemetryConsent& consent;
    UpdateChecker& updates;
    AppDelegate& delegate;
  };

  explicit RootSplitView(Models models, QWidget* parent = nullptr);
  ~RootSplitView() override;

  TrafficStore& store() { return store_; }
  CaptureToolbar& toolbar() { return *captureToolbar_; }
  Toast& toast() { return *toast_; }
  Banner& strandedBanner() { return *strandedBanner_; }
  Banner& trustBanner() { return *trustBanner_; }
  Banner& captureBanner() { return *captureBanner_; }
  QAction* placementToggle() const { return placementToggle_; }
  SidebarView& sidebarView() { return *sidebarView_; }
  AppTargeting& targeting() { return *targeting_; }
  TrafficActions& actions() { return *actions_; }
  AppScopeBar& scopeBar() { return *scopeBar_; }
  AppPickerView& startPicker() { return *startPicker_; }
  AppTargetMenu& appMenu() { return *appMenu_; }
  NothingReadableView& nothingReadable() { return *nothingReadable_; }
  TrafficArea& trafficArea() { return *trafficArea_; }

  const std::optional<SidebarItem>& sidebar() const { return sidebar_; }
  void setSidebar(std::optional<SidebarItem> item);
  const std::optional<TrustCheck::State>& trust() const { return trust_; }
  bool rootTrusted() const;
  // The rules decrypt everything this application sends.
  bool isAppDecrypted(const std::string& id) const;
  int pausedCount() const;
  // The rows the sidebar's applications come from: all of them, less system services while
  // "mac.hideSystem" is on.
  std::vector<const Transaction*> sidebarRows() const;

  // The exchange whose identifier is the only selected row and that is still in the list.
  std::optional<Transaction> selectedTransaction() const;
  InspectorView& inspector() { return *inspector_; }

  static InspectorPlacement placement();
  static void setPlacement(InspectorPlacement placement);

  // The window's own size and its smallest, where the screen has the room for them.
  static constexpr QSize idealSize{1380, 860};
  static constexpr QSize smallestSize{1040, 600};
  // The first size on a screen whose free area (less panels and docks) is `available`, inside
  // a window manager's `frame`: the ideal size where it fits, else the room there is, and never
  // below the smallest size unless the screen itself is smaller.
  static QSize firstSize(const QRect& available, const QMargins& frame = {});
  // The smallest size, lowered to the screen's free area where that is smaller.
  static QSize smallestSizeOn(const QRect& available, const QMargins& frame = {});
  // Carries out one command of the traffic table or the inspector.
  void handle(const TrafficAction& action);
  // The applications offered for targeting: the sidebar's, then those running now.
  std::vector<AppCandidate> appCandidates();
  // Nothing captured yet and all traffic selected: the start picker stands in for the list.
  bool showsStartPicker() const;
  // Blocks a host from the sidebar: appended as it is, saved, confirmed in the toast.
  void block(const QString& host);
  // The trust banner's detail line. `installed`: some store holds the root
  // (TrustCheck::Report::installed); before that the stores are not named, since none was given it.
  static QString trustBannerDetail(bool untrusted, bool installed,
                                   const std::vector<std::string>& untrustedStores);
  // Runs the trust check on a worker; the last check to finish decides `trust`.
  void refreshTrust();
  // Re-reads "mac.inspectorPlacement" (the View menu changed it).
  void placementChanged();

 signals:
  void trustChanged();
  // The window asked for the user's attention (a breakpoint paused a message).
  void attentionRequested();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  // Keeps the window, frame included, inside its screen's free area while it first appears: the
  // frame is the window manager's and known only once the window is shown.
  void fitOnScreen();
  void buildSidebar();
  // The rule, breakpoint or certificate screen for a destination, made on first use; none for the
  // destinations other screens own.
  QWidget* editorScreen(SidebarItem::Case kind);
  void sidebarChanged(std::optional<SidebarItem> item);
  void updateSidebarContent();
  void updateTitle();
  void updateBanners();
  void updateColumns();
  // Shares the window's width between the sidebar, the list and a beside inspector.
  void shareWidth();
  void updateInspector();
  InspectorActions inspectorActions();
  void transactionsChanged();
  void buildTargeting();
  void updateTargeting();
  void updateNothingReadable();
  // Puts a destination's screen into the main column; shown while that destination is selected.
  void addScreen(SidebarItem::Case kind, QWidget* screen);

  Models models_;
  TrafficStore store_;
  std::optional<SidebarItem> sidebar_ = SidebarItem::of(SidebarItem::Case::allTraffic);
  std::optional<TrustCheck::State> trust_;
  // The browser certificate stores that do not trust the root, named in the trust banner once
  // some store holds it (TrustCheck::Report::installed).
  std::vector<std::string> untrustedStores_;
  bool rootInstalled_ = false;
  // Every application whose traffic the window has listed, kept when the capture is cleared.
  std::vector<AppCandidate> seenApps_;
  int lastPausedCount_ = 0;
  bool wasRunning_ = false;

  QToolBar* toolbarWidget_;
  CaptureToolbar* captureToolbar_;
  QAction* placementToggle_;
  QSplitter* split_;
  // The sidebar's and the beside inspector's widths at their ideal, or as the user dragged them.
  int sidebarWidth_ = 230;
  int inspectorWidth_ = 460;
  bool columnsDragged_ = false;
  bool fittingOnScreen_ = true;  // until the first frame is known
  bool inspectorEmpty_ = true;
  SidebarView* sidebarView_;
  QWidget* mainColumn_;
  Banner* strandedBanner_;
  QStackedWidget* content_;
  QWidget* trafficScreen_;
  Banner* trustBanner_;
  // The engine's store refuses what it captures (a full disk): shown while that lasts.
  Banner* captureBanner_;
  TrafficArea* trafficArea_;
  QLabel* otherScreen_;
  std::map<SidebarItem::Case, QWidget*> editorScreens_;
  InspectorView* inspector_;
  std::set<std::string> selectedIDs_;
  Toast* toast_;
  std::unique_ptr<RunningApplications> running_;
  std::unique_ptr<AppTargeting> targeting_;
  TrafficActions* actions_;
  AppScopeBar* scopeBar_;
  AppPickerView* startPicker_;
  AppTargetMenu* appMenu_;
  NothingReadableView* nothingReadable_;
  // Destinations with a screen of their own in the main column (scripts, sessions).
  std::map<SidebarItem::Case, QWidget*> screens_;
};

}  // namespace wirelark
