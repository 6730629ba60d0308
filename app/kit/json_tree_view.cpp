#include "app/kit/json_tree_view.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <algorithm>
#include <climits>

#include "app/kit/theme.h"

namespace wirelark {

namespace {

// A scalar longer than this is cut for drawing; copying gives the whole value.
constexpr qsizetype maxDrawnCharacters = 4096;

QString containerLabel(const json::Value& value) {
  auto count = QString::number(static_cast<qulonglong>(value.size()));
  return value.is_object() ? "{" + count + "}" : "[" + count + "]";
}

// Draws a row as its key in bold (with a colon for a scalar) and its value in the value colour.
class JSONRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem base = option;
    initStyleOption(&base, index);
    base.text.clear();
    base.widget->style()->drawControl(QStyle::CE_ItemViewItem, &base, painter, base.widget);

    auto key = index.data(JSONTreeModel::KeyRole);
    bool container = index.data(JSONTreeModel::IsContainerRole).toBool();
    QString value = index.data(JSONTreeModel::ValueTextRole).toString();
    if (value.size() > maxDrawnCharacters) value = value.left(maxDrawnCharacters) + "\u2026";
    QRect area = option.rect.adjusted(4, 0, -4, 0);
    painter->save();
    QFont font = Fonts::monoSmall();
    if (!key.isNull()) {
      QFont bold = font;
      bold.setBold(true);
      painter->setFont(bold);
      painter->setPen(Palette::text());
      QString keyText = key.toString() + (container ? "" : ":");
      painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter, keyText);
      area.setLeft(area.left() + QFontMetrics(bold).horizontalAdvance(keyText) + 4);
    }
    painter->setFont(font);
    painter->setPen(index.data(JSONTreeModel::ValueColorRole).value<QColor>());
    painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(font).elidedText(value, Qt::ElideRight, area.width()));
    painter->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(QFontMetrics(Fonts::monoSmall()).height() + 4);
    return size;
  }
};

}  // namespace

// A row of the tree. A container's children are made in one go, into one vector that never grows
// afterwards, so their addresses (the model indexes' pointers) stay put; an element's key is its
// position and a member's key points into the document, so a row is small and cheap to make.
struct JSONTreeModel::Node {
  const json::Value* value = nullptr;
  const std::string* name = nullptr;  // a member's name; none for an element and the root
  Node* parent = nullptr;
  int row = 0;
  int depth = -1;
  bool built = false;
  std::vector<Node> children;
};

JSONTreeModel::JSONTreeModel(std::shared_ptr<const json::Value> document, QObject* parent)
    : QAbstractItemModel(parent), document_(std::move(document)), top_(std::make_unique<Node>()) {
  if (document_) {
    top_->children.push_back(Node{document_.get(), nullptr, top_.get(), 0, 0, false, {}});
    nodesMade_ = 1;
  }
  top_->built = true;
}

JSONTreeModel::~JSONTreeModel() = default;

JSONTreeModel::Node* JSONTreeModel::node(const QModelIndex& index) const {
  return index.isValid() ? static_cast<Node*>(index.internalPointer()) : top_.get();
}

std::optional<QString> JSONTreeModel::key(const Node& node) const {
  if (node.parent == top_.get()) return std::nullopt;
  if (node.name) return QString::fromStdString(*node.name);
  return QString::number(node.row);
}

void JSONTreeModel::build(Node& node) const {
  if (node.built) return;
  node.built = true;
  const json::Value& value = *node.value;
  int depth = node.depth + 1;
  if (value.is_array()) {
    node.children.reserve(value.size());
    int position = 0;
    for (const auto& element : value) {
      node.children.push_back(Node{&element, nullptr, &node, position++, depth, false, {}});
    }
  } else if (value.is_object()) {
    // Member names in code-point order: byte order of their UTF-8 is exactly that.
    std::vector<std::pair<const std::string*, const json::Value*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &*it);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return *a.first < *b.first; });
    node.children.reserve(members.size());
    int position = 0;
    for (const auto& [name, member] : members) {
      node.children.push_back(Node{member, name, &node, position++, depth, false, {}});
    }
  }
  nodesMade_ += node.children.size();
}

QModelIndex JSONTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  Node* owner = node(parent);
  if (!owner->value && owner != top_.get()) return {};
  build(*owner);
  if (row >= static_cast<int>(owner->children.size())) return {};
  return createIndex(row, 0, &owner->children[static_cast<size_t>(row)]);
}

QModelIndex JSONTreeModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  Node* owner = static_cast<Node*>(child.internalPointer())->parent;
  if (!owner || owner == top_.get()) return {};
  return createIndex(owner->row, 0, owner);
}

int JSONTreeModel::rowCount(const QModelIndex& parent) const {
  if (parent.column() > 0) return 0;
  Node* owner = node(parent);
  if (owner != top_.get() && !(owner->value->is_array() || owner->value->is_object())) return 0;
  build(*owner);
  return static_cast<int>(owner->children.size());
}

int JSONTreeModel::columnCount(const QModelIndex&) const { return 1; }

bool JSONTreeModel::hasChildren(const QModelIndex& parent) const {
  Node* owner = node(parent);
  if (owner == top_.get()) return !owner->children.empty();
  return (owner->value->is_array() || owner->value->is_object()) && !owner->value->empty();
}

Qt::ItemFlags JSONTreeModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags flags = QAbstractItemModel::flags(index);
  // Lets the view skip asking a scalar or an empty container for children.
  if (index.isValid() && !hasChildren(index)) flags |= Qt::ItemNeverHasChildren;
  return flags;
}

QString JSONTreeModel::scalarText(const json::Value& value) {
  if (value.is_null()) return QStringLiteral("null");
  if (value.is_boolean())
    return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
  if (value.is_string())
    return "\"" + QString::fromStdString(value.get_ref<const std::string&>()) + "\"";
  if (value.is_number()) {
    try {
      return QString::fromStdString(json::write(value));
    } catch (const json::WriteError&) {
      return QStringLiteral("null");
    }
  }
  return {};
}

QColor JSONTreeModel::scalarColor(const json::Value& value) {
  if (value.is_null()) return Palette::textDim();
  if (value.is_boolean()) return booleanColor();
  if (value.is_number()) return Palette::redirect();
  if (value.is_string()) return Palette::ok();
  return Palette::textSub();
}

QVariant JSONTreeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const Node& item = *static_cast<Node*>(index.internalPointer());
  const json::Value& value = *item.value;
  bool container = value.is_array() || value.is_object();
  switch (role) {
    case Qt::DisplayRole: {
      QString text = container ? containerLabel(value) : scalarText(value);
      auto name = key(item);
      if (!name) return text;
      return *name + (container ? " " : ": ") + text;
    }
    case KeyRole:
      if (auto name = key(item)) return *name;
      return {};
    case ValueTextRole:
      return container ? containerLabel(value) : scalarText(value);
    case ValueColorRole:
      return container ? Palette::textSub() : scalarColor(value);
    case IsContainerRole:
      return container;
    case DepthRole:
      return item.depth;
    case ChildCountRole:
      return container ? static_cast<qulonglong>(value.size()) : 0ULL;
    case Qt::ToolTipRole:
      return container ? QVariant() : QVariant(scalarText(value).left(maxDrawnCharacters));
    default:
      return {};
  }
}

JSONTreeView::JSONTreeView(QWidget* parent) : QTreeView(parent) {
  setObjectName("jsonTree");
  setHeaderHidden(true);
  setIndentation(12);
  setUniformRowHeights(true);
  setItemDelegate(new JSONRowDelegate(this));
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setFrameShape(QFrame::NoFrame);
  // A click on a container's row toggles it; a double click would toggle it twice more.
  setExpandsOnDoubleClick(false);
  connect(this, &QTreeView::clicked, this, [this](const QModelIndex& index) {
    if (model_ && model_->hasChildren(index)) setExpanded(index, !isExpanded(index));
  });
  connect(this, &QTreeView::expanded, this, &JSONTreeView::userExpanded);
  step_.setSingleShot(true);
  step_.setInterval(0);
  connect(&step_, &QTimer::timeout, this, &JSONTreeView::openStep);
}

void JSONTreeView::setDocument(std::shared_ptr<const json::Value> document) {
  step_.stop();
  pending_.clear();
  auto next = std::make_unique<JSONTreeModel>(std::move(document));
  setModel(next.get());
  model_ = std::move(next);
  if (model_->rowCount() == 0) return;
  pending_.push_back({model_->index(0, 0)});
  stepRows_ = firstStepRows;
  openStep();
}

void JSONTreeView::openStep() {
  if (!model_) return;
  // Work in rows: opening a container costs its children, looking at a child for children of
  // its own costs one.
  int budget = stepRows_;
  bool relayoutScheduled = false;
  opening_ = true;
  while (!pending_.empty() && budget > 0) {
    Pending& next = pending_.front();
    // Counting the rows makes them: this container is being opened.
    int children = model_->rowCount(next.index);
    if (next.scanned < 0) {
      next.scanned = 0;
      if (!isExpanded(next.index)) {
        // With a relayout pending, expanding only records the row as open, and the one relayout
        // lays out every row opened in this step (expanding a shown row one by one would move
        // the rows below it each time).
        if (!relayoutScheduled) {
          scheduleDelayedItemsLayout();
          relayoutScheduled = true;
        }
        expand(next.index);
        budget -= children;
      }
    }
    // A container with a million elements is looked through over several steps.
    while (next.scanned < children && budget > 0) {
      QModelIndex child = model_->index(next.scanned++, 0, next.index);
      if (model_->hasChildren(child)) pending_.push_back({child});
      --budget;
    }
    if (next.scanned >= children) pending_.pop_front();
  }
  opening_ = false;
  stepRows_ = stepRows_ > INT_MAX / 2 ? INT_MAX : stepRows_ * 2;
  if (!pending_.empty()) step_.start();
}

void JSONTreeView::userExpanded(const QModelIndex& index) {
  if (opening_ || !model_) return;
  // Whatever was closed below it opens again with it.
  pending_.push_back({index});
  if (!step_.isActive()) {
    stepRows_ = firstStepRows;
    step_.start();
  }
}

void JSONTreeView::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy) && currentIndex().isValid()) {
    QString text = currentIndex().data(JSONTreeModel::ValueTextRole).toString();
    QApplication::clipboard()->setText(text);
    return;
  }
  QTreeView::keyPressEvent(event);
}

}  // namespace wirelark
