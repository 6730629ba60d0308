#pragma once

#include <QIcon>
#include <QMenu>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/sidebar_item.h"
#include "app/traffic/traffic_groups.h"

namespace wirelark {

// The window's sidebar: the fixed destinations in their sections (Traffic, History, Rules, Setup)
// and, from the traffic, the client applications and the domains with their counts, each section
// of those two collapsible (remembered under "mac.sidebar.appsExpanded" and
// "mac.sidebar.domainsExpanded"). Selecting a row selects its item; the selection itself belongs
// to the window, which sets it back with `setSelection`.
class SidebarView : public QTreeView {
  Q_OBJECT

 public:
  static constexpr const char* appsExpandedKey = "mac.sidebar.appsExpanded";
  static constexpr const char* domainsExpandedKey = "mac.sidebar.domainsExpanded";

  enum Role {
    itemRole = Qt::UserRole + 1,  // the row's SidebarItem index into items_
    countRole,                    // app and domain rows
    errorCountRole,               // domain rows
    badgeRole,                    // the Breakpoints row
    sectionRole,                  // section headers: their title
    symbolRole,                   // the Certificate row: the symbol its badge shows
  };

  using IconProvider = std::function<QIcon(const std::string& appID)>;

  explicit SidebarView(QWidget* parent = nullptr);

  // The traffic's applications and domains, in the given order, and the paused-message badge.
  void setContent(std::vector<AppGroup> apps, std::vector<DomainGroup> domains, int pausedCount);
  void setSelection(const std::optional<SidebarItem>& item);
  // The Certificate row's badge: a green checked seal only while the root is trusted, a plain
  // seal while it is not (or not yet known), as the certificate screen shows it.
  void setRootTrusted(bool trusted);
  bool rootTrustedShown() const { return rootTrusted_; }
  const std::optional<SidebarItem>& selection() const { return selection_; }
  void setIconProvider(IconProvider provider) { icons_ = std::move(provider); }

  std::function<void(const std::string& host)> onDecrypt;
  std::function<void(const std::string& host)> onBlock;

  // The context menu of a domain row (none for another row); the caller owns it.
  std::unique_ptr<QMenu> contextMenuFor(const QModelIndex& index);
  // The row of an item, or an invalid index when it is not listed (a hidden section's rows count
  // as listed).
  QModelIndex indexOf(const SidebarItem& item) const;
  QModelIndex sectionIndex(const QString& title) const;
  bool sectionShown(const QString& title) const;
  // The item a row stands for; none for a section header.
  std::optional<SidebarItem> itemAt(const QModelIndex& index) const;

  QStandardItemModel& listModel() { return model_; }

 signals:
  void selectionChangedByUser(const std::optional<wirelark::SidebarItem>& item);

 protected:
  // The view's own rectangle selection stays as it is, beside the item selection above.
  using QTreeView::setSelection;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  QStandardItem* addSection(const QString& title);
  QStandardItem* fixedRow(SidebarItem::Case kind);
  QStandardItem* appRow(const AppGroup& group);
  QStandardItem* domainRow(const DomainGroup& group);
  void applyExpansion();
  void selectCurrentRow();
  void rowSelected();

  QStandardItemModel model_;
  std::vector<SidebarItem> items_;
  std::vector<DomainGroup> domains_;
  std::optional<SidebarItem> selection_ = SidebarItem::of(SidebarItem::Case::allTraffic);
  IconProvider icons_;
  QStandardItem* apps_;
  QStandardItem* domainsSection_;
  QStandardItem* breakpoints_;
  QStandardItem* certificate_;
  bool rootTrusted_ = true;
  bool updating_ = false;
};

// Draws a sidebar row: icon and name (shortened in the middle), then the counts at the right.
class SidebarRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace wirelark
