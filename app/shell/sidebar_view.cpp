/*
 * Shows the sidebar as a tree of section headers over a QStandardItemModel, with selectable rows
 * beneath them. Each selectable row stores, under `itemRole`, its position in `items_`, and
 * `itemAt` maps that back to a SidebarItem. The fixed rows take the first positions once, in the
 * constructor; `setContent` rebuilds only the Apps and Domains rows after them. Selection moves
 * both ways. `setSelection` applies the window's choice under the `updating_` guard, and a user's
 * click goes through `rowSelected`, which emits `selectionChangedByUser`. SidebarRowDelegate draws
 * the trailing counts that the rows carry in their data roles.
 */
#include "app/shell/sidebar_view.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QPainter>

#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/kit/tinted_icon.h"
#include "app/shell/platform.h"
#include "app/shell/user_defaults.h"
#include "app/traffic/transaction_presentation.h"

namespace wirelark {

namespace {

// Order of the Rules section's rows; its length is also part of `fixedCount` in `setContent`, so
// the two must change together.
const SidebarItem::Case ruleRows[] = {
    SidebarItem::Case::rules,       SidebarItem::Case::mapLocal,
    SidebarItem::Case::mapRemote,   SidebarItem::Case::rewrite,
    SidebarItem::Case::scripts,     SidebarItem::Case::networkCondition,
    SidebarItem::Case::breakpoints,
};

// Used both to measure and to draw the numbers in the delegate, so widths and drawn text agree;
// never smaller than 10 points.
QFont captionDigits(bool semibold) {
  QFont font = Fonts::caption();
  font.setPointSizeF(std::max(font.pointSizeF(), 10.0));
  font.setStyleHint(QFont::Monospace);
  if (semibold) font.setWeight(QFont::DemiBold);
  return font;
}

}  // namespace

SidebarView::SidebarView(QWidget* parent) : QTreeView(parent) {
  setObjectName("sidebar");
  setModel(&model_);
  setHeaderHidden(true);
  setRootIsDecorated(true);
  setUniformRowHeights(true);
  setEditTriggers(NoEditTriggers);
  setSelectionMode(SingleSelection);
  setItemDelegate(new SidebarRowDelegate(this));
  setIndentation(12);
  setIconSize(QSize(16, 16));
  setMinimumWidth(200);
  setMaximumWidth(340);

  // Creation order fixes the positions in `items_`: allTraffic 0, sessions 1, the seven rule rows
  // 2–8, certificate 9.
  auto* traffic = addSection("Traffic");
  traffic->appendRow(fixedRow(SidebarItem::Case::allTraffic));
  apps_ = addSection("Apps");
  addSection("History")->appendRow(fixedRow(SidebarItem::Case::sessions));
  auto* rules = addSection("Rules");
  for (auto kind : ruleRows) {
    auto* row = fixedRow(kind);
    if (kind == SidebarItem::Case::breakpoints) breakpoints_ = row;
    rules->appendRow(row);
  }
  certificate_ = fixedRow(SidebarItem::Case::certificate);
  addSection("Setup")->appendRow(certificate_);
  setRootTrusted(false);
  domainsSection_ = addSection("Domains");
  // Starts with empty Apps and Domains sections, which hides them, and applies the saved
  // expansion.
  setContent({}, {}, 0);

  // `updating_` keeps the expansions that `applyExpansion` makes during a rebuild from being
  // written back to the defaults.
  connect(this, &QTreeView::expanded, this, [this](const QModelIndex& index) {
    if (updating_) return;
    auto* item = model_.itemFromIndex(index);
    if (item == apps_) userDefaults()->setValue(appsExpandedKey, true);
    if (item == domainsSection_) userDefaults()->setValue(domainsExpandedKey, true);
  });
  connect(this, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
    if (updating_) return;
    auto* item = model_.itemFromIndex(index);
    if (item == apps_) {
      userDefaults()->setValue(appsExpandedKey, false);
    } else if (item == domainsSection_) {
      userDefaults()->setValue(domainsExpandedKey, false);
    } else {
      // The fixed sections stay open.
      expand(index);
    }
  });
  // Listens to the current index, not the selection, since `selectCurrentRow` drives both
  // together.
  connect(selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { rowSelected(); });
  selectCurrentRow();
}

void SidebarView::setRootTrusted(bool trusted) {
  if (trusted == rootTrusted_) return;
  rootTrusted_ = trusted;
  constexpr int size = 16;
  double ratio = devicePixelRatioF();
  QPixmap badge;
  if (trusted) {
    // A green seal with the check cut out of it: the row's own colour shows through, selected or
    // not.
    badge = tintedSymbol("checkmark.seal.fill", size, SystemColors::green(), ratio);
  } else {
    badge = tintedSymbol("seal", size, Palette::textSub(), ratio);
  }
  certificate_->setIcon(QIcon(badge));
  // The row records which symbol its badge uses, since the icon itself is a tinted pixmap.
  certificate_->setData(QString(trusted ? "checkmark.seal.fill" : "seal"), symbolRole);
  certificate_->setToolTip(trusted ? "The Wirelark root certificate is trusted"
                                   : "The Wirelark root certificate isn't trusted yet");
}

// A header is only enabled, not selectable, and has no `itemRole`, so `itemAt` returns nothing for
// it.
QStandardItem* SidebarView::addSection(const QString& title) {
  auto* section = new QStandardItem(title);
  section->setData(title, sectionRole);
  section->setFlags(Qt::ItemIsEnabled);
  QFont font = Fonts::caption();
  font.setWeight(QFont::DemiBold);
  section->setFont(font);
  section->setForeground(Palette::textDim());
  model_.appendRow(section);
  return section;
}

// The row's `itemRole` is the position its item takes at the end of `items_`.
QStandardItem* SidebarView::fixedRow(SidebarItem::Case kind) {
  auto item = SidebarItem::of(kind);
  auto* row = new QStandardItem(symbolIcon(item.symbol()), item.title());
  row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  row->setData(static_cast<int>(items_.size()), itemRole);
  items_.push_back(item);
  return row;
}

QStandardItem* SidebarView::appRow(const AppGroup& group) {
  auto item = SidebarItem::app(group.id, group.name);
  // Uses the `icons_` provider for the application's own icon when one is set, else the generic
  // app symbol.
  auto* row = new QStandardItem(icons_ ? icons_(group.id) : symbolIcon("app"),
                                QString::fromStdString(group.name));
  row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  row->setData(static_cast<int>(items_.size()), itemRole);
  row->setData(group.count, countRole);
  row->setToolTip(QString::fromStdString(group.id));
  items_.push_back(std::move(item));
  return row;
}

QStandardItem* SidebarView::domainRow(const DomainGroup& group) {
  QString host = QString::fromStdString(group.host);
  std::string_view symbol = "globe";
  QString help;
  // First match wins: pinned beats SSL bypass. For example, an https-only host with a bypass and
  // no pinning gets "lock.open"; a host that is neither pinned nor https-only keeps the globe.
  if (group.hasPinned) {
    symbol = "lock.trianglebadge.exclamationmark";
    help = host + " refused Wirelark's certificate";
  } else if (group.httpsOnly && group.hasSSLBypass) {
    symbol = "lock.open";
  } else if (group.httpsOnly) {
    symbol = "lock.fill";
  }
  QIcon icon = symbolIcon(symbol);
  if (group.hasPinned) {
    // The warning lock in the system orange.
    QPixmap shape = icon.pixmap(16, 16);
    QPainter painter(&shape);
    // SourceIn paints orange only over the shape's opaque pixels, keeping the lock's outline.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(shape.rect(), SystemColors::orange());
    painter.end();
    icon = QIcon(shape);
  }
  auto* row = new QStandardItem(icon, host);
  row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  row->setData(static_cast<int>(items_.size()), itemRole);
  row->setData(group.count, countRole);
  row->setData(group.errorCount, errorCountRole);
  // The symbol name is also kept on the row under `Qt::UserRole + 20`.
  row->setData(QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size())),
               Qt::UserRole + 20);
  if (!help.isEmpty()) row->setToolTip(help);
  items_.push_back(SidebarItem::domain(group.host));
  return row;
}

void SidebarView::setContent(std::vector<AppGroup> apps, std::vector<DomainGroup> domains,
                             int pausedCount) {
  // Held for the whole rebuild, so removing rows and reselecting emit no user selection.
  updating_ = true;
  // The fixed rows keep their places at the front of items_; the traffic rows are rebuilt.
  size_t fixedCount = 1 + 1 + std::size(ruleRows) + 1;
  // Drops every app and domain item while the fixed items keep positions 0–9. The new rows are
  // appended from position 10, so the positions stored in rows stay valid.
  items_.resize(fixedCount);
  apps_->removeRows(0, apps_->rowCount());
  domainsSection_->removeRows(0, domainsSection_->rowCount());
  for (const auto& group : apps) apps_->appendRow(appRow(group));
  for (const auto& group : domains) domainsSection_->appendRow(domainRow(group));
  domains_ = std::move(domains);
  // The delegate draws this badge only when it is above zero.
  breakpoints_->setData(pausedCount, badgeRole);
  // An empty Apps or Domains section is hidden rather than shown as a bare header.
  setRowHidden(apps_->row(), QModelIndex(), apps_->rowCount() == 0);
  setRowHidden(domainsSection_->row(), QModelIndex(), domainsSection_->rowCount() == 0);
  applyExpansion();
  // Reselects the current item among the new rows. If it is no longer listed, such as an app whose
  // traffic was cleared, the selection is cleared without notifying anyone.
  selectCurrentRow();
  updating_ = false;
}

// Apps and Domains follow the saved choice, open by default; every other section is always open.
void SidebarView::applyExpansion() {
  auto defaults = userDefaults();
  for (int row = 0; row < model_.rowCount(); ++row) {
    auto* section = model_.item(row);
    bool open = true;
    if (section == apps_) open = defaults->value(appsExpandedKey, true).toBool();
    if (section == domainsSection_) open = defaults->value(domainsExpandedKey, true).toBool();
    setExpanded(section->index(), open);
  }
}

void SidebarView::setSelection(const std::optional<SidebarItem>& item) {
  // Ignoring an unchanged item avoids reselecting and scrolling on every window update.
  if (item == selection_) return;
  selection_ = item;
  updating_ = true;
  selectCurrentRow();
  updating_ = false;
}

void SidebarView::selectCurrentRow() {
  // Restores the caller's flag rather than clearing it, since `setContent` and `setSelection` call
  // this inside their own guarded spans.
  bool wasUpdating = updating_;
  updating_ = true;
  QModelIndex index = selection_ ? indexOf(*selection_) : QModelIndex();
  if (index.isValid()) {
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
  } else {
    selectionModel()->clearSelection();
    selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::Clear);
  }
  updating_ = wasUpdating;
}

void SidebarView::rowSelected() {
  if (updating_) return;
  auto item = itemAt(currentIndex());
  // Clicking a header moves the current index onto it, so the previous row is reselected and
  // nothing is emitted.
  if (!item) {
    // A section header takes no selection: put the current row back.
    selectCurrentRow();
    return;
  }
  if (item == selection_) return;
  selection_ = item;
  emit selectionChangedByUser(selection_);
}

std::optional<SidebarItem> SidebarView::itemAt(const QModelIndex& index) const {
  if (!index.isValid()) return std::nullopt;
  QVariant position = index.data(itemRole);
  if (!position.isValid()) return std::nullopt;
  return items_.at(static_cast<size_t>(position.toInt()));
}

// Walks every section's children in display order and returns the first row whose item is equal.
// The result is invalid when the item has no row.
QModelIndex SidebarView::indexOf(const SidebarItem& item) const {
  for (int section = 0; section < model_.rowCount(); ++section) {
    auto* header = model_.item(section);
    for (int row = 0; row < header->rowCount(); ++row) {
      auto index = header->child(row)->index();
      if (itemAt(index) == item) return index;
    }
  }
  return {};
}

// Matches the title kept in `sectionRole`, not the displayed text.
QModelIndex SidebarView::sectionIndex(const QString& title) const {
  for (int section = 0; section < model_.rowCount(); ++section) {
    if (model_.item(section)->data(sectionRole).toString() == title) {
      return model_.item(section)->index();
    }
  }
  return {};
}

bool SidebarView::sectionShown(const QString& title) const {
  auto index = sectionIndex(title);
  return index.isValid() && !isRowHidden(index.row(), QModelIndex());
}

std::unique_ptr<QMenu> SidebarView::contextMenuFor(const QModelIndex& index) {
  auto item = itemAt(index);
  // Only domain rows have a menu; a null return makes `contextMenuEvent` show nothing.
  if (!item || item->kind != SidebarItem::Case::domain) return nullptr;
  const DomainGroup* group = nullptr;
  for (const auto& domain : domains_) {
    // Without a matching group, the Decrypt entry is left out.
    if (domain.host == item->id) group = &domain;
  }
  QString shown = QString::fromStdString(item->id);
  // Decrypting and blocking name the host alone: the rule entries cover every port.
  std::string host = TransactionPresentation::hostName(item->id);
  QString name = QString::fromStdString(host);
  auto menu = std::make_unique<QMenu>();
  // Decrypt is offered only for an https-only host that bypasses SSL and never refused the
  // certificate.
  if (group && group->httpsOnly && group->hasSSLBypass && !group->hasPinned) {
    auto* decrypt = menu->addAction("Decrypt " + name);
    // The host is captured by value, since the menu and its actions outlive this call while `exec`
    // runs.
    connect(decrypt, &QAction::triggered, this, [this, host] {
      if (onDecrypt) onDecrypt(host);
    });
  }
  auto* copy = menu->addAction("Copy Host");
  connect(copy, &QAction::triggered, this, [shown] { Platform::copy(shown); });
  menu->addSeparator();
  auto* block = menu->addAction("Block " + name);
  connect(block, &QAction::triggered, this, [this, host] {
    if (onBlock) onBlock(host);
  });
  return menu;
}

void SidebarView::contextMenuEvent(QContextMenuEvent* event) {
  auto menu = contextMenuFor(indexAt(event->pos()));
  if (!menu) return;
  // `exec` blocks until the menu closes; the menu is destroyed when it returns.
  menu->exec(event->globalPos());
}

void SidebarRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
  QStyleOptionViewItem base(option);
  initStyleOption(&base, index);
  QVariant count = index.data(SidebarView::countRole);
  QVariant errors = index.data(SidebarView::errorCountRole);
  QVariant badge = index.data(SidebarView::badgeRole);
  // The trailing numbers, right to left: count (secondary), errors (orange), badge (orange).
  struct Number {
    QString text;
    QColor color;
    bool semibold;
  };
  std::vector<Number> numbers;
  // The count is drawn whenever set, even at zero; errors and the badge only above zero.
  if (count.isValid())
    numbers.push_back({QString::number(count.toLongLong()), Palette::textSub(), false});
  if (errors.isValid() && errors.toLongLong() > 0) {
    numbers.push_back({QString::number(errors.toLongLong()), SystemColors::orange(), false});
  }
  if (badge.isValid() && badge.toLongLong() > 0) {
    numbers.push_back({QString::number(badge.toLongLong()), SystemColors::orange(), true});
  }
  int reserved = 0;
  QRect area = option.rect.adjusted(0, 0, -6, 0);
  std::vector<std::pair<QRect, const Number*>> placed;
  // Numbers are placed from the right edge leftwards, each 6 pixels apart. For example, widths 14
  // and 8 reserve 14+6+8+6 = 34, plus 4 more, so the label's rect loses 38 pixels and elides in
  // the middle before reaching them.
  for (const auto& number : numbers) {
    QFontMetrics metrics(captionDigits(number.semibold));
    int width = metrics.horizontalAdvance(number.text);
    QRect where(area.right() - reserved - width, area.top(), width, area.height());
    placed.emplace_back(where, &number);
    reserved += width + 6;
  }
  if (reserved > 0) reserved += 4;
  base.rect = option.rect.adjusted(0, 0, -reserved, 0);
  base.textElideMode = Qt::ElideMiddle;
  QStyledItemDelegate::paint(painter, base, index);
  painter->save();
  for (const auto& [where, number] : placed) {
    painter->setFont(captionDigits(number->semibold));
    painter->setPen(number->color);
    painter->drawText(where, Qt::AlignVCenter | Qt::AlignRight, number->text);
  }
  painter->restore();
}

QSize SidebarRowDelegate::sizeHint(const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  // Rows are at least 24 pixels high whatever the font gives.
  return {size.width(), std::max(size.height(), 24)};
}

}  // namespace wirelark
