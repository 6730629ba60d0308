#pragma once

#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QTreeWidget>
#include <map>
#include <memory>
#include <optional>

#include "app/banner.h"
#include "app/sidebar_item.h"
#include "app/toast.h"
#include "app/traffic_store.h"
#include "ca/trust_check.h"

namespace wirelark {

class AppDelegate;
class CaptureToolbar;
class ProxyController;
class RulesDocument;
class TelemetryConsent;
class UpdateChecker;

enum class InspectorPlacement { right, bottom };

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
  QAction* placementToggle() const { return placementToggle_; }

  const std::optional<SidebarItem>& sidebar() const { return sidebar_; }
  void setSidebar(std::optional<SidebarItem> item);
  const std::optional<TrustCheck::State>& trust() const { return trust_; }
  bool rootTrusted() const;
  int pausedCount() const;

  static InspectorPlacement placement();
  static void setPlacement(InspectorPlacement placement);
  // Blocks a host from the sidebar: appended as it is, saved, confirmed in the toast.
  void block(const QString& host);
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

 private:
  void buildSidebar();
  // The rule, breakpoint or certificate screen for a destination, made on first use; none for the
  // destinations other screens own.
  QWidget* editorScreen(SidebarItem::Case kind);
  void updateTitle();
  void updateBanners();
  void updateColumns();
  void updateTrafficList();
  void transactionsChanged();
  // Puts a destination's screen into the main column; shown while that destination is selected.
  void addScreen(SidebarItem::Case kind, QWidget* screen);

  Models models_;
  TrafficStore store_;
  std::optional<SidebarItem> sidebar_ = SidebarItem::of(SidebarItem::Case::allTraffic);
  std::optional<TrustCheck::State> trust_;
  int lastPausedCount_ = 0;
  bool wasRunning_ = false;

  QToolBar* toolbarWidget_;
  CaptureToolbar* captureToolbar_;
  QAction* placementToggle_;
  QSplitter* split_;
  QListWidget* sidebarList_;
  QWidget* mainColumn_;
  Banner* strandedBanner_;
  QStackedWidget* content_;
  QWidget* trafficScreen_;
  Banner* trustBanner_;
  QTreeWidget* trafficList_;
  QLabel* otherScreen_;
  std::map<SidebarItem::Case, QWidget*> editorScreens_;
  QWidget* inspector_;
  Toast* toast_;
  // Destinations with a screen of their own in the main column (scripts, sessions).
  std::map<SidebarItem::Case, QWidget*> screens_;
};

}  // namespace wirelark
