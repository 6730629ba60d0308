#pragma once

#include <QAbstractItemModel>
#include <QColor>
#include <QTimer>
#include <QTreeView>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "shared/base/json.h"

namespace wirelark {

// A parsed JSON value as a tree: objects and arrays are rows that open and close their children
// (members sorted by name in code-point order, elements in array order, keyed by position),
// scalars are rows of key and value coloured by type. Children are made only when a row is opened,
// so a huge array costs nothing until it is looked at.
class JSONTreeModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  enum Role {
    KeyRole = Qt::UserRole + 1,  // the member name or position; null for the root
    ValueTextRole,               // "{3}", "[0]", "null", "true", "42", "\"text\""
    ValueColorRole,              // the colour of a scalar; the secondary colour for a label
    IsContainerRole,
    DepthRole,
    ChildCountRole,  // members or elements, without making their rows
  };

  explicit JSONTreeModel(std::shared_ptr<const json::Value> document, QObject* parent = nullptr);
  ~JSONTreeModel() override;

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  bool hasChildren(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // The rows made so far (the lazy part: a closed container's children are never made).
  size_t nodesMade() const { return nodesMade_; }

  // The text and colour of a scalar value (null, boolean, number, string).
  static QString scalarText(const json::Value& value);
  static QColor scalarColor(const json::Value& value);
  static QColor booleanColor() { return {168, 85, 247}; }

 private:
  struct Node;
  Node* node(const QModelIndex& index) const;
  void build(Node& node) const;
  std::optional<QString> key(const Node& node) const;

  std::shared_ptr<const json::Value> document_;
  std::unique_ptr<Node> top_;  // invisible; its one child is the document's root
  mutable size_t nodesMade_ = 0;
};

// The tree view of a JSON body: 12 points of indent per level, a row per node, Ctrl+C copies the
// value of the current row, clicking a container's row opens or closes it. A tree opens to its last
// level, and a container the user opens shows everything below it open again. Opening runs in
// steps on the event loop, level by level from the top, each step twice the size of the one
// before: a big document shows its first levels at once and the window keeps answering while the
// rest opens (every opening is one relayout of the view, not one per row).
class JSONTreeView : public QTreeView {
  Q_OBJECT

 public:
  // Rows the first step may open; a smaller document opens completely before setDocument returns.
  static constexpr int firstStepRows = 4000;

  explicit JSONTreeView(QWidget* parent = nullptr);
  void setDocument(std::shared_ptr<const json::Value> document);
  JSONTreeModel* jsonModel() const { return model_.get(); }
  // Whether containers are still waiting to be opened.
  bool isOpening() const { return !pending_.empty(); }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void openStep();
  void userExpanded(const QModelIndex& index);

  std::unique_ptr<JSONTreeModel> model_;
  // Containers to open, breadth first; their container children follow them in.
  struct Pending {
    QModelIndex index;
    int scanned = -1;  // children looked at so far; -1 while the container is still to open
  };
  std::deque<Pending> pending_;
  int stepRows_ = firstStepRows;
  bool opening_ = false;  // the expansions are our own, not the user's
  QTimer step_;
};

}  // namespace wirelark
