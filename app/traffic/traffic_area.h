#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "app/shell/sidebar_item.h"
#include "app/traffic/traffic_action.h"
#include "app/traffic/traffic_pipeline.h"
#include "app/traffic/traffic_table.h"

namespace wirelark {

class TrafficStore;

// The main window's traffic screen below its banners: the filter bar (search, status, method and
// type pickers, the noise menu, the follow toggle), a divider, and the list: the traffic table, or
// the empty state that says why nothing is listed. The rows come from the window's TrafficStore
// through one pipeline (sidebar scope, method, status, kind, search, noise, sort), recomputed on
// the main thread whenever an input changes. The context menu's actions leave as TrafficAction;
// the window carries them out.
class TrafficArea : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* hideEncryptedKey = "mac.hideEncrypted";
  static constexpr const char* hideSystemKey = "mac.hideSystem";

  enum class Content { table, waiting, nothingReadable, emptySearch };

  explicit TrafficArea(TrafficStore& store, QWidget* parent = nullptr);

  // Inputs from the window.
  void setSidebar(std::optional<SidebarItem> sidebar);
  void setRootTrusted(bool trusted);
  void setCapturing(bool capturing);
  void setAppDecrypted(std::function<bool(const std::string&)> isAppDecrypted);

  // The filter controls.
  QLineEdit& searchField() { return *search_; }
  QComboBox& statusPicker() { return *status_; }
  QComboBox& methodPicker() { return *method_; }
  QComboBox& kindPicker() { return *kind_; }
  QToolButton& noiseButton() { return *noise_; }
  QMenu& noiseMenu() { return *noiseMenu_; }
  QToolButton& followToggle() { return *follow_; }
  QWidget& filterBar() { return *filterBar_; }
  TrafficTable& table() { return *table_; }
  // The list and, with the inspector at the bottom, the inspector below it.
  QSplitter& listSplit() { return *listSplit_; }

  const TrafficQuery& query() const { return query_; }
  bool followTail() const { return table_->followTail(); }
  void setFollowTail(bool follow);
  // The table's sort, as a click on its header sets it.
  void setSortOrder(TrafficSort sort);
  bool hideEncrypted() const { return query_.hideEncrypted; }
  bool hideSystem() const { return query_.hideSystem; }
  void setNoise(bool hideEncrypted, bool hideSystem);

  // The pipeline's last result and what the list shows for it.
  const NoiseFilter::Result& result() const { return result_; }
  Content content() const { return content_; }
  TransactionRefs hiddenEncryptedRows() const;
  QString noiseHelp() const;
  QString noiseAccessibleName() const;
  QString emptyStateText() const;

  // Recomputes now (changes are otherwise gathered into one recomputation per event-loop turn).
  void refresh();
  // The nothing-readable notice's way out: both noise switches off.
  void showEverything();
  // Puts the window's own notice where a list emptied by the noise filter is explained.
  void setNothingReadableView(QWidget* view);

 signals:
  void actionRequested(const wirelark::TrafficAction& action);
  void selectionChanged(const std::set<std::string>& ids);
  void contentChanged();

 private:
  QWidget* buildSearchField();
  void buildPickers();
  void buildNoiseMenu();
  void buildEmptyStates();
  void scheduleRefresh();
  void showContent(Content content);
  void updateNoiseButton();

  TrafficStore& store_;
  TrafficQuery query_;
  NoiseFilter::Result result_;
  Content content_ = Content::emptySearch;
  bool capturing_ = false;
  QTimer refreshTimer_;

  QWidget* filterBar_;
  QWidget* searchBox_;
  QLineEdit* search_;
  QToolButton* clear_;
  QComboBox* status_;
  QComboBox* method_;
  QComboBox* kind_;
  QToolButton* noise_;
  QMenu* noiseMenu_;
  QAction* hideEncryptedAction_;
  QAction* hideSystemAction_;
  QToolButton* follow_;
  QSplitter* listSplit_;
  QStackedWidget* stack_;
  TrafficTable* table_;
  QWidget* waiting_;
  QLabel* waitingTitle_;
  QLabel* waitingText_;
  QWidget* nothingReadable_;
  QLabel* nothingReadableText_;
  QWidget* emptySearch_;
  QLabel* emptySearchTitle_;
  QLabel* emptySearchText_;
};

}  // namespace wirelark
