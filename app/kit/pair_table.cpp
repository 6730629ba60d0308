#include "app/kit/pair_table.h"

#include <QApplication>
#include <QClipboard>
#include <QCollator>
#include <QHeaderView>
#include <QMenu>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>

#include "app/kit/theme.h"

namespace wirelark {

namespace {

// Names and values clear the column edges; the row's background and selection still span the cell.
class PaddedCells : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);
    QStyleOptionViewItem inset = option;
    inset.rect.adjust(padding, 0, -padding, 0);
    QStyledItemDelegate::paint(painter, inset, index);
  }

  // A wrapped value is measured in the width it is drawn in, and keeps a line's gap around it.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem inset = option;
    inset.rect.adjust(padding, 0, -padding, 0);
    QSize size = QStyledItemDelegate::sizeHint(inset, index);
    return {size.width() + 2 * padding, size.height() + 4};
  }

  static constexpr int padding = PairTable::cellPadding;

 protected:
  // A value's word wider than its column (a WebSocket key, "client_max_window_bits" in a narrow
  // pane) breaks inside itself rather than lose its end to an ellipsis: the style measures and
  // draws at word boundaries only. Zero-width spaces offer the breaks in what is drawn; the
  // model, the tooltip and the clipboard keep the value as sent.
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    if (index.column() != 1 || !(option->features & QStyleOptionViewItem::WrapText)) return;
    const QWidget* widget = option->widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    option->text = PairTable::breakableText(option->text, QFontMetrics(option->font),
                                            option->rect.width() - 2 * margin);
  }
};

class PairModel : public QAbstractTableModel {
 public:
  explicit PairModel(const PairTable::Pairs& pairs, QObject* parent)
      : QAbstractTableModel(parent), pairs_(pairs) {}

  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(pairs_.size());
  }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 2; }
  QVariant data(const QModelIndex& index, int role) const override {
    const auto& pair = pairs_[static_cast<size_t>(index.row())];
    const QString& text = index.column() == 0 ? pair.first : pair.second;
    switch (role) {
      case Qt::DisplayRole:
        return text;
      case Qt::ToolTipRole:
        return index.column() == 1 ? QVariant(text) : QVariant();
      case Qt::ForegroundRole:
        return index.column() == 0 ? Palette::textSub() : Palette::text();
      case Qt::FontRole:
        return Fonts::monoSmall();
      case Qt::UserRole:
        return index.row();
      default:
        return {};
    }
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return section == 0 ? QStringLiteral("Name") : QStringLiteral("Value");
  }

 private:
  const PairTable::Pairs& pairs_;
};

// The platform's standard order for strings: case-insensitive, numbers by value.
class StandardOrder : public QSortFilterProxyModel {
 public:
  explicit StandardOrder(QObject* parent) : QSortFilterProxyModel(parent) {
    collator_.setNumericMode(true);
    collator_.setCaseSensitivity(Qt::CaseInsensitive);
  }

 protected:
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override {
    return collator_.compare(left.data().toString(), right.data().toString()) < 0;
  }

 private:
  QCollator collator_;
};

}  // namespace

QString PairTable::breakableText(const QString& text, const QFontMetrics& metrics, int width) {
  if (width <= 0) return text;
  constexpr QChar breakHere(0x200B);
  QString result;
  result.reserve(text.size());
  qsizetype start = 0;
  while (start < text.size()) {
    qsizetype end = start;
    while (end < text.size() && !text[end].isSpace()) ++end;
    // A line may already break after a hyphen ("permessage-deflate"): only a piece between
    // hyphens that is itself too wide breaks anywhere.
    qsizetype piece = start;
    while (piece < end) {
      qsizetype pieceEnd = piece;
      while (pieceEnd < end && text[pieceEnd] != '-') ++pieceEnd;
      if (pieceEnd < end) ++pieceEnd;
      QString part = text.mid(piece, pieceEnd - piece);
      if (metrics.horizontalAdvance(part) <= width) {
        result += part;
      } else {
        for (qsizetype i = 0; i < part.size(); ++i) {
          // Never between the halves of a surrogate pair.
          if (i > 0 && !part[i].isLowSurrogate()) result += breakHere;
          result += part[i];
        }
      }
      piece = pieceEnd;
    }
    while (end < text.size() && text[end].isSpace()) result += text[end++];
    start = end;
  }
  return result;
}

PairTable::PairTable(Pairs pairs, const QString& emptyText, QWidget* parent)
    : QWidget(parent), pairs_(std::move(pairs)) {
  setObjectName("pairTable");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (pairs_.empty()) {
    auto* empty = new QLabel(emptyText);
    empty->setObjectName("pairTableEmpty");
    empty->setAlignment(Qt::AlignCenter);
    QPalette palette = empty->palette();
    palette.setColor(QPalette::WindowText, Palette::textSub());
    empty->setPalette(palette);
    layout->addWidget(empty);
    return;
  }
  model_ = new PairModel(pairs_, this);
  sorted_ = new StandardOrder(this);
  sorted_->setSourceModel(model_);
  view_ = new QTableView;
  view_->setObjectName("pairTableView");
  view_->setModel(sorted_);
  view_->setSortingEnabled(true);
  // Rows first appear in input order, until a column header is clicked.
  view_->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  sorted_->sort(-1);
  view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view_->setAlternatingRowColors(true);
  view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Long values wrap inside the pane; a name too long for its column loses its end, never its
  // middle (header names differ at both ends, as in Sec-WebSocket-Key and Sec-WebSocket-Accept).
  view_->setWordWrap(true);
  view_->setTextElideMode(Qt::ElideRight);
  view_->verticalHeader()->hide();
  view_->verticalHeader()->setMinimumSectionSize(QFontMetrics(Fonts::monoSmall()).height() + 6);
  view_->verticalHeader()->setDefaultSectionSize(QFontMetrics(Fonts::monoSmall()).height() + 6);
  view_->horizontalHeader()->setMinimumSectionSize(nameMinimum);
  view_->horizontalHeader()->resizeSection(0, nameIdeal);
  view_->horizontalHeader()->setStretchLastSection(true);
  QFontMetrics metrics(Fonts::monoSmall());
  for (const auto& pair : pairs_) {
    nameWidth_ = std::max(nameWidth_, metrics.horizontalAdvance(pair.first) + 2 * cellPadding + 4);
  }
  view_->viewport()->installEventFilter(this);
  view_->setFrameShape(QFrame::NoFrame);
  view_->setItemDelegate(new PaddedCells(view_));
  view_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(view_, &QWidget::customContextMenuRequested, this, &PairTable::showMenu);
  layout->addWidget(view_);
}

bool PairTable::eventFilter(QObject* watched, QEvent* event) {
  if (view_ && watched == view_->viewport() && event->type() == QEvent::Resize) fitColumns();
  return QWidget::eventFilter(watched, event);
}

void PairTable::fitColumns() {
  // Names are read whole: their column is as wide as the longest one, from its ideal width up to
  // half the table; values take the rest and wrap, so each row is as tall as its value needs.
  int available = view_->viewport()->width();
  int name = std::max(nameMinimum, std::min(std::max(nameIdeal, nameWidth_), available / 2));
  view_->horizontalHeader()->resizeSection(0, name);
  view_->resizeRowsToContents();
  // The header stretches the value column to the new width only after the viewport's resize:
  // rows measured now keep the old width's heights, and a narrowed pane would cut its values
  // short. They are measured again once the header has followed.
  QMetaObject::invokeMethod(
      this, [this] { view_->resizeRowsToContents(); }, Qt::QueuedConnection);
}

std::vector<PairTable::Row> PairTable::rows() const {
  std::vector<Row> out;
  if (!sorted_) return out;
  for (int row = 0; row < sorted_->rowCount(); ++row) {
    int id = sorted_->index(row, 0).data(Qt::UserRole).toInt();
    out.push_back(
        {id, pairs_[static_cast<size_t>(id)].first, pairs_[static_cast<size_t>(id)].second});
  }
  return out;
}

std::set<int> PairTable::selection() const {
  std::set<int> ids;
  if (!view_) return ids;
  for (const auto& index : view_->selectionModel()->selectedRows()) {
    ids.insert(index.data(Qt::UserRole).toInt());
  }
  return ids;
}

QStringList PairTable::menuItems(const std::set<int>& ids) const {
  size_t picked = 0;
  for (const auto& row : rows()) picked += ids.count(row.id);
  QStringList items;
  if (picked == 1)
    items << "Copy Value"
          << "Copy Line";
  if (picked > 1)
    items << "Copy Values"
          << "Copy Lines";
  items << "Copy All";
  return items;
}

QString PairTable::textFor(const QString& item, const std::set<int>& ids) const {
  QStringList lines;
  bool values = item == "Copy Value" || item == "Copy Values";
  bool picked = values || item == "Copy Line" || item == "Copy Lines";
  if (!picked && item != "Copy All") return {};
  for (const auto& row : rows()) {
    if (picked && !ids.count(row.id)) continue;
    lines << (values ? row.value : row.name + ": " + row.value);
  }
  return lines.join('\n');
}

void PairTable::copy(const QString& item, const std::set<int>& ids) const {
  QApplication::clipboard()->setText(textFor(item, ids));
}

void PairTable::showMenu(const QPoint& position) {
  // The menu acts on the selection when opened on a selected row, on the clicked row alone when
  // it is not selected, and on no row in the empty area.
  std::set<int> ids;
  QModelIndex at = view_->indexAt(position);
  if (at.isValid()) {
    int id = at.data(Qt::UserRole).toInt();
    ids = selection();
    if (!ids.count(id)) ids = {id};
  }
  QMenu menu(this);
  for (const auto& item : menuItems(ids)) {
    if (item == "Copy All" && !ids.empty()) menu.addSeparator();
    menu.addAction(item, this, [this, item, ids] { copy(item, ids); });
  }
  menu.exec(view_->viewport()->mapToGlobal(position));
}

}  // namespace wirelark
