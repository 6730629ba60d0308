#pragma once

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/traffic/traffic_action.h"
#include "app/traffic/traffic_context_menu.h"
#include "app/traffic/traffic_pipeline.h"

class QMenu;

namespace wirelark {

// The traffic table's rows: the window's filtered, sorted rows by reference into the traffic
// model's snapshot. A new list is applied in place by transaction id (rows removed, moved,
// inserted and changed), never as a reset, so the view keeps its selection and scroll position.
class TrafficTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  using Snapshot = std::shared_ptr<const std::vector<Transaction>>;

  // The status column's look (a StatusCell) for the delegate.
  static constexpr int statusCellRole = Qt::UserRole + 1;

  explicit TrafficTableModel(QObject* parent = nullptr);

  // `rows` point into `snapshot` (kept alive as long as the rows are shown).
  void setRows(TransactionRefs rows, Snapshot snapshot);
  const TransactionRefs& rows() const { return rows_; }
  const Transaction* rowAt(int row) const;
  int rowOf(const std::string& id) const;

  bool rootTrusted() const { return rootTrusted_; }
  void setRootTrusted(bool trusted);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  static QString title(TrafficColumn column);
  // The "Time" cell's text and colour.
  static QColor durationTint(const Transaction& row);

  // What the last setRows did (tests and the follow mode read it).
  struct Change {
    int removed = 0;
    int inserted = 0;
    int changed = 0;
    bool moved = false;
  };
  const Change& lastChange() const { return lastChange_; }

 private:
  QVariant display(const Transaction& row, TrafficColumn column) const;
  QVariant foreground(const Transaction& row, TrafficColumn column) const;

  TransactionRefs rows_;
  Snapshot snapshot_;
  bool rootTrusted_ = true;
  Change lastChange_;
};

// Draws the status cells and gives each column its own font and elision.
class TrafficCellDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  int spinnerPhase = 0;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

// The list of captured exchanges: eleven columns the user can move, resize and hide (kept under
// "mac.trafficColumns"), multiple selection, sortable headers, a context menu and follow mode.
// It neither filters nor sorts: the owner hands it rows in display order and re-sorts when the
// table reports a new sort.
class TrafficTable : public QTableView {
  Q_OBJECT

 public:
  static constexpr const char* columnsKey = "mac.trafficColumns";

  explicit TrafficTable(QWidget* parent = nullptr);
  ~TrafficTable() override;

  TrafficTableModel& rowsModel() { return model_; }
  // Applies the owner's new rows; in follow mode the newest exchange is brought into view when
  // rows arrived, else the rows the user looks at stay where they are.
  void setRows(TransactionRefs rows, TrafficTableModel::Snapshot snapshot);
  void setRootTrusted(bool trusted) { model_.setRootTrusted(trusted); }

  bool followTail() const { return followTail_; }
  void setFollowTail(bool follow);

  const TrafficSort& sortOrder() const { return sort_; }
  void setSortOrder(TrafficSort sort);

  std::set<std::string> selectedIDs() const;
  void selectIDs(const std::set<std::string>& ids);

  // The rows a right-click at `position` (viewport coordinates) applies to: the selection when
  // the clicked row is part of it, else the clicked row, else none.
  std::set<std::string> idsForClick(QPoint position) const;
  // Builds and shows the context menu; none on blank space.
  QMenu* openContextMenu(QPoint position);

  // The header's column layout is saved per window: restoring it on a new table.
  void saveColumns() const;
  void restoreColumns();
  // Shown in the user's layout, though the fit may leave it out while the list is narrow.
  bool isColumnShown(TrafficColumn column) const;
  void setColumnShown(TrafficColumn column, bool shown);

  // Whether the newest row is inside the viewport.
  bool isNewestRowVisible() const;

  // The width a column's header needs to show its whole title (and the sort mark on the sorted
  // column).
  int headerWidthNeeded(TrafficColumn column) const;
  // The list's width at which every shown column has room for its usual values and Path for a
  // readable stretch; narrower, the fit leaves columns out.
  int widthWanted() const;
  // Whether the user set the column's width by dragging it (the fit then leaves it alone).
  bool isUserSized(TrafficColumn column) const { return userSized_[size_t(column)]; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 signals:
  void actionRequested(const wirelark::TrafficAction& action);
  void sortOrderChanged(const wirelark::TrafficSort& sort);
  // Only for changes the user made (clicks, keys), not for rows leaving the list.
  void selectionEdited(const std::set<std::string>& ids);

 private:
  void headerClicked(int section);
  void showHeaderMenu(QPoint position);
  void scrollToNewest();
  int newestRow() const;
  void applyDefaultColumns();
  void clampSection(int logical, int oldSize, int newSize);
  void fitColumns();
  int contentWidthWanted(TrafficColumn column) const;
  // A column's ideal width, what its usual values need and what its header needs.
  std::array<int, 3> fitLevels(TrafficColumn column) const;
  // The column that takes the room the others leave: Path, or Host while Path is hidden or
  // sized by hand; -1 when neither can.
  int fillerColumn() const;
  void updateSpinner();

  TrafficTableModel model_;
  TrafficCellDelegate* delegate_;
  TrafficSort sort_;
  bool followTail_ = true;
  bool applyingRows_ = false;
  bool restoring_ = false;
  bool fitting_ = false;
  std::array<bool, trafficColumnCount> userSized_{};
  // The widest application name the list shows, in the cell font; the names measured so far.
  int widestAppName_ = 0;
  std::unordered_map<std::string, int> appNameWidths_;
  // Shown in the user's layout, hidden by the fit for want of room.
  std::array<bool, trafficColumnCount> fitHidden_{};
  QTimer saveTimer_;
  QTimer spinnerTimer_;
};

}  // namespace wirelark
