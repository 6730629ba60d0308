#include "app/traffic/traffic_table.h"

#include <QApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <QThreadPool>
#include <algorithm>
#include <unordered_map>

#include "app/kit/content_kind.h"
#include "app/kit/display_format.h"
#include "app/kit/theme.h"
#include "app/shell/user_defaults.h"
#include "app/targeting/app_icon_cache.h"
#include "app/traffic/status_cell.h"
#include "app/traffic/transaction_presentation.h"

namespace wirelark {

namespace {

const QString dash = QString::fromUtf8("\u2014");

struct ColumnSpec {
  const char* title;
  bool shown;
  int minWidth;
  int idealWidth;
  int maxWidth;  // 0: none
};

constexpr ColumnSpec columnSpecs[trafficColumnCount] = {
    {"#", false, 36, 46, 70},       {"App", true, 28, 110, 220},     {"Status", true, 40, 90, 130},
    {"Method", true, 36, 60, 90},   {"Host", true, 60, 190, 0},      {"Path", true, 60, 320, 0},
    {"Protocol", true, 30, 52, 80}, {"Type", true, 36, 72, 110},     {"Size", true, 36, 66, 110},
    {"Time", true, 36, 66, 110},    {"Started", false, 64, 80, 120},
};

const ColumnSpec& spec(TrafficColumn column) { return columnSpecs[int(column)]; }

bool tunnelled(const Transaction& row) { return row.state == Transaction::State::tunnelled; }
// No request was read: no method or path to show.
bool noRequest(const Transaction& row) { return TransactionPresentation::readNoRequest(row); }

QString q(const std::string& text) { return QString::fromStdString(text); }

QFont captionFont() { return Fonts::caption(); }

QFont captionMono(bool semibold) {
  QFont font = Fonts::monoSmall();
  font.setPointSizeF(Fonts::caption().pointSizeF());
  if (semibold) font.setWeight(QFont::DemiBold);
  return font;
}

// The stretch of Path (or of Host standing in for it) the list keeps before its other columns
// give up room. Columns leave the list only for a shorter one, a quarter of the list but never
// less than the shortest that still tells paths apart.
constexpr int readablePath = 200;
constexpr int shortestReadablePath = 140;

QString timeOfDay(TimePoint instant) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch());
  QDateTime local = QDateTime::fromMSecsSinceEpoch(millis.count());
  QLocale locale = QLocale::system();
  QString format = locale.timeFormat(QLocale::ShortFormat);
  // The short form has no seconds; they go right after the minutes.
  if (!format.contains('s')) {
    qsizetype minutes = format.indexOf("mm");
    if (minutes >= 0) format.insert(minutes + 2, ":ss");
  }
  return locale.toString(local.time(), format);
}

}  // namespace

// --- model -----------------------------------------------------------------------------------

TrafficTableModel::TrafficTableModel(QObject* parent) : QAbstractTableModel(parent) {}

QString TrafficTableModel::title(TrafficColumn column) { return spec(column).title; }

const Transaction* TrafficTableModel::rowAt(int row) const {
  return row >= 0 && row < int(rows_.size()) ? rows_[size_t(row)] : nullptr;
}

int TrafficTableModel::rowOf(const std::string& id) const {
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i]->id == id) return int(i);
  }
  return -1;
}

void TrafficTableModel::setRootTrusted(bool trusted) {
  if (trusted == rootTrusted_) return;
  rootTrusted_ = trusted;
  if (!rows_.empty()) {
    emit dataChanged(index(0, int(TrafficColumn::status)),
                     index(rowCount() - 1, int(TrafficColumn::status)));
  }
}

void TrafficTableModel::setRows(TransactionRefs next, Snapshot snapshot) {
  // Both snapshots live until every shown row points into the new one.
  Snapshot previous = std::move(snapshot_);
  snapshot_ = std::move(snapshot);
  lastChange_ = {};

  std::unordered_map<std::string_view, int> nextIndex;
  nextIndex.reserve(next.size());
  for (size_t i = 0; i < next.size(); ++i) nextIndex.emplace(next[i]->id, int(i));

  // 1. Rows that left, removed in runs from the end.
  for (int row = int(rows_.size()) - 1; row >= 0;) {
    if (nextIndex.contains(rows_[size_t(row)]->id)) {
      --row;
      continue;
    }
    int last = row;
    while (row >= 0 && !nextIndex.contains(rows_[size_t(row)]->id)) --row;
    beginRemoveRows({}, row + 1, last);
    rows_.erase(rows_.begin() + (row + 1), rows_.begin() + last + 1);
    endRemoveRows();
    lastChange_.removed += last - row;
  }

  // 2. Survivors into their new relative order (a new sort), selection kept by identity.
  bool ordered = std::is_sorted(rows_.begin(), rows_.end(), [&](auto* a, auto* b) {
    return nextIndex[a->id] < nextIndex[b->id];
  });
  if (!ordered) {
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    TransactionRefs before = rows_;
    std::sort(rows_.begin(), rows_.end(),
              [&](auto* a, auto* b) { return nextIndex[a->id] < nextIndex[b->id]; });
    std::unordered_map<std::string_view, int> movedTo;
    for (size_t i = 0; i < rows_.size(); ++i) movedTo.emplace(rows_[i]->id, int(i));
    QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const auto& old : from) {
      int row = movedTo[before[size_t(old.row())]->id];
      to.append(index(row, old.column()));
    }
    changePersistentIndexList(from, to);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    lastChange_.moved = true;
  }

  // 3. New rows inserted in runs; survivors repointed, and redrawn when their data changed.
  std::vector<int> changed;
  for (size_t i = 0; i < next.size();) {
    if (i < rows_.size() && rows_[i]->id == next[i]->id) {
      if (rows_[i] != next[i] && *rows_[i] != *next[i]) changed.push_back(int(i));
      rows_[i] = next[i];
      ++i;
      continue;
    }
    // next[i] is new (survivors are already in order); its run ends at the next survivor.
    size_t end = i + 1;
    while (end < next.size() && !(i < rows_.size() && next[end]->id == rows_[i]->id)) ++end;
    beginInsertRows({}, int(i), int(end) - 1);
    rows_.insert(rows_.begin() + i, next.begin() + i, next.begin() + end);
    endInsertRows();
    lastChange_.inserted += int(end - i);
    i = end;
  }
  for (size_t a = 0; a < changed.size();) {
    size_t b = a;
    while (b + 1 < changed.size() && changed[b + 1] == changed[b] + 1) ++b;
    emit dataChanged(index(changed[a], 0), index(changed[b], columnCount() - 1));
    a = b + 1;
  }
  lastChange_.changed = int(changed.size());
  Q_ASSERT(rows_ == next);
  // Freeing a 5000-row list costs the main thread more than applying it: a worker drops it
  // (unless the traffic model still holds it).
  if (previous) {
    QThreadPool::globalInstance()->start(
        [previous = std::move(previous)]() mutable { previous.reset(); });
  }
}

int TrafficTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(rows_.size());
}

int TrafficTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : trafficColumnCount;
}

Qt::ItemFlags TrafficTableModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QVariant TrafficTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= trafficColumnCount) return {};
  if (role == Qt::DisplayRole) return title(TrafficColumn(section));
  if (role == Qt::TextAlignmentRole) return int(Qt::AlignLeft | Qt::AlignVCenter);
  return {};
}

QColor TrafficTableModel::durationTint(const Transaction& row) {
  if (tunnelled(row) || !row.endedAt) return Palette::textSub();
  double seconds = *row.duration();
  if (seconds >= 3.0) return SystemColors::red();
  if (seconds >= 1.0) return SystemColors::orange();
  return Palette::textSub();
}

QVariant TrafficTableModel::display(const Transaction& row, TrafficColumn column) const {
  switch (column) {
    case TrafficColumn::seq:
      return q(DisplayFormat::decimal(row.seq));
    case TrafficColumn::app:
      return row.clientApp ? q(*row.clientApp) : dash;
    case TrafficColumn::status:
      return StatusCell::of(row, rootTrusted_).text;
    case TrafficColumn::method:
      return noRequest(row) ? dash : q(row.method);
    case TrafficColumn::host:
      return q(row.host);
    case TrafficColumn::path:
      return noRequest(row) ? QString() : q(row.path);
    case TrafficColumn::protocol: {
      auto label = TransactionPresentation::protocolLabel(row);
      return label ? q(*label) : dash;
    }
    case TrafficColumn::type: {
      auto kind = TransactionContentType::kind(row);
      return kind && !tunnelled(row) ? wirelark::title(*kind) : dash;
    }
    case TrafficColumn::size:
      return row.responseBodySize > 0 ? q(DisplayFormat::byteCount(row.responseBodySize)) : dash;
    case TrafficColumn::time:
      if (tunnelled(row) || !row.endedAt) return dash;
      return q(DisplayFormat::durationLabel(*row.duration()));
    case TrafficColumn::started:
      return timeOfDay(row.startedAt);
  }
  return {};
}

QVariant TrafficTableModel::foreground(const Transaction& row, TrafficColumn column) const {
  QColor primary = Palette::text();
  QColor secondary = Palette::textSub();
  switch (column) {
    case TrafficColumn::seq:
    case TrafficColumn::size:
    case TrafficColumn::started:
      return secondary;
    case TrafficColumn::app:
      return row.clientApp ? primary : secondary;
    case TrafficColumn::status:
      return StatusCell::of(row, rootTrusted_).colour;
    case TrafficColumn::method:
      return noRequest(row) ? secondary : primary;
    case TrafficColumn::host:
      return tunnelled(row) ? secondary : primary;
    case TrafficColumn::path:
      return row.isBlocked() ? secondary : primary;
    case TrafficColumn::protocol:
      return TransactionPresentation::protocolLabel(row) == std::optional<std::string>("h2")
                 ? primary
                 : secondary;
    case TrafficColumn::type: {
      auto kind = TransactionContentType::kind(row);
      return kind && !tunnelled(row) ? wirelark::tint(*kind) : secondary;
    }
    case TrafficColumn::time:
      return durationTint(row);
  }
  return {};
}

QVariant TrafficTableModel::data(const QModelIndex& index, int role) const {
  const Transaction* row = index.isValid() ? rowAt(index.row()) : nullptr;
  if (!row) return {};
  auto column = TrafficColumn(index.column());
  switch (role) {
    case Qt::DisplayRole:
      return display(*row, column);
    case Qt::ForegroundRole:
      return foreground(*row, column);
    case Qt::ToolTipRole:
      if (column == TrafficColumn::app) return row->clientApp ? q(*row->clientApp) : "Unknown app";
      if (column == TrafficColumn::path) return noRequest(*row) ? QVariant() : q(row->path);
      if (column == TrafficColumn::status) {
        QString tip = StatusCell::of(*row, rootTrusted_).toolTip;
        return tip.isEmpty() ? QVariant() : tip;
      }
      return {};
    case Qt::DecorationRole:
      if (column == TrafficColumn::app) return AppIconCache::icon(row->clientAppID);
      return {};
    case Qt::FontRole:
      switch (column) {
        case TrafficColumn::app:
        case TrafficColumn::host:
        case TrafficColumn::path:
          return {};
        case TrafficColumn::method:
          return captionMono(true);
        case TrafficColumn::protocol:
          return captionMono(false);
        case TrafficColumn::status:
          return StatusCell::codeFont();
        default:
          return captionFont();
      }
    case Qt::TextAlignmentRole:
      return int(Qt::AlignLeft | Qt::AlignVCenter);
    case statusCellRole:
      if (column == TrafficColumn::status) {
        return QVariant::fromValue(static_cast<const void*>(row));
      }
      return {};
    default:
      return {};
  }
}

// --- delegate --------------------------------------------------------------------------------

void TrafficCellDelegate::initStyleOption(QStyleOptionViewItem* option,
                                          const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  auto column = TrafficColumn(index.column());
  // Hosts keep their distinctive end (domain, port) in view; a long path both its start, the
  // endpoint, and its end, where the query tells calls to it apart.
  option->textElideMode = column == TrafficColumn::host   ? Qt::ElideLeft
                          : column == TrafficColumn::path ? Qt::ElideMiddle
                                                          : Qt::ElideRight;
  option->decorationSize = QSize(16, 16);
  // Rows have no tint of their own, selected or not: each cell keeps its colour, lightened on
  // the selection only as far as it takes to stay readable there.
  if (auto colour = index.data(Qt::ForegroundRole); colour.isValid()) {
    option->palette.setColor(
        QPalette::HighlightedText,
        readableOn(colour.value<QColor>(), option->palette.color(QPalette::Highlight)));
  }
}

void TrafficCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
  if (TrafficColumn(index.column()) != TrafficColumn::status) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  // Background and selection as any cell, then the status cell itself. The style draws the
  // background straight from an option without text: the base class's paint would fill the
  // option again from the index and so draw the label a second time under the cell.
  QStyleOptionViewItem background = option;
  initStyleOption(&background, index);
  background.text.clear();
  background.features &= ~QStyleOptionViewItem::HasDisplay;
  background.icon = QIcon();
  background.features &= ~QStyleOptionViewItem::HasDecoration;
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);
  auto* model = static_cast<const TrafficTableModel*>(index.model());
  const Transaction* row = model->rowAt(index.row());
  if (!row) return;
  StatusCell cell = StatusCell::of(*row, model->rootTrusted());
  if (option.state & QStyle::State_Selected) {
    cell.colour = readableOn(cell.colour, option.palette.color(QPalette::Highlight));
  }
  cell.paint(*painter, option.rect.adjusted(4, 0, -4, 0), spinnerPhase);
}

// --- view ------------------------------------------------------------------------------------

TrafficTable::TrafficTable(QWidget* parent) : QTableView(parent) {
  setObjectName("trafficTable");
  setModel(&model_);
  delegate_ = new TrafficCellDelegate(this);
  setItemDelegate(delegate_);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setShowGrid(false);
  setWordWrap(false);
  setAlternatingRowColors(false);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setIconSize(QSize(16, 16));
  setFrameShape(QFrame::NoFrame);
  setContextMenuPolicy(Qt::CustomContextMenu);
  QPalette selection = palette();
  selection.setColor(QPalette::Highlight, Palette::selection());
  selection.setColor(QPalette::HighlightedText, Palette::text());
  setPalette(selection);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(24);

  QHeaderView* header = horizontalHeader();
  header->setSectionsMovable(true);
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  header->setHighlightSections(false);
  header->setStretchLastSection(false);
  header->setMinimumSectionSize(24);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setContextMenuPolicy(Qt::CustomContextMenu);
  applyDefaultColumns();
  restoreColumns();
  header->setSortIndicator(int(sort_.column),
                           sort_.ascending ? Qt::AscendingOrder : Qt::DescendingOrder);

  connect(header, &QHeaderView::sectionClicked, this, &TrafficTable::headerClicked);
  connect(header, &QHeaderView::customContextMenuRequested, this, &TrafficTable::showHeaderMenu);
  connect(header, &QHeaderView::sectionResized, this, &TrafficTable::clampSection);
  connect(header, &QHeaderView::sectionMoved, this, [this] { saveTimer_.start(); });
  saveTimer_.setSingleShot(true);
  saveTimer_.setInterval(300);
  connect(&saveTimer_, &QTimer::timeout, this, &TrafficTable::saveColumns);

  connect(this, &QWidget::customContextMenuRequested, this,
          [this](QPoint position) { openContextMenu(position); });
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (!applyingRows_) emit selectionEdited(selectedIDs());
  });

  // Running exchanges turn their spinner while any is on screen.
  spinnerTimer_.setInterval(120);
  connect(&spinnerTimer_, &QTimer::timeout, this, &TrafficTable::updateSpinner);
  spinnerTimer_.start();
}

TrafficTable::~TrafficTable() {
  if (saveTimer_.isActive()) saveColumns();
}

void TrafficTable::applyDefaultColumns() {
  QHeaderView* header = horizontalHeader();
  userSized_.fill(false);
  fitHidden_.fill(false);
  for (int column = 0; column < trafficColumnCount; ++column) {
    const auto& columnSpec = columnSpecs[column];
    header->resizeSection(column, columnSpec.idealWidth);
    header->setSectionHidden(column, !columnSpec.shown);
  }
}

void TrafficTable::saveColumns() const {
  // The header's own state (order, visibility, widths) and which widths the user chose: the
  // others follow the list's width and are worked out again on every resize. The columns the fit
  // left out for want of room are hidden in the header's state but shown in the user's layout.
  QVariantList userSized;
  QVariantList fitHidden;
  for (int column = 0; column < trafficColumnCount; ++column) {
    if (userSized_[size_t(column)]) userSized << column;
    if (fitHidden_[size_t(column)]) fitHidden << column;
  }
  QVariantMap saved;
  saved.insert("header", horizontalHeader()->saveState());
  saved.insert("userSized", userSized);
  saved.insert("fitHidden", fitHidden);
  userDefaults()->setValue(columnsKey, saved);
}

void TrafficTable::restoreColumns() {
  QVariant value = userDefaults()->value(columnsKey);
  QVariantMap saved = value.toMap();
  // A layout saved before the user's widths were told apart is the bare header state.
  QByteArray state = saved.isEmpty() ? value.toByteArray() : saved.value("header").toByteArray();
  if (state.isEmpty()) return;
  restoring_ = true;
  if (horizontalHeader()->restoreState(state)) {
    userSized_.fill(false);
    fitHidden_.fill(false);
    for (const QVariant& column : saved.value("userSized").toList()) {
      int logical = column.toInt();
      if (logical >= 0 && logical < trafficColumnCount) userSized_[size_t(logical)] = true;
    }
    for (const QVariant& column : saved.value("fitHidden").toList()) {
      int logical = column.toInt();
      if (logical >= 0 && logical < trafficColumnCount) {
        horizontalHeader()->setSectionHidden(logical, false);
      }
    }
  } else {
    applyDefaultColumns();
  }
  restoring_ = false;
  // The sort is the window's, not part of the saved layout.
  horizontalHeader()->setSortIndicator(int(sort_.column),
                                       sort_.ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
  fitColumns();
}

bool TrafficTable::isColumnShown(TrafficColumn column) const {
  return fitHidden_[size_t(column)] || !horizontalHeader()->isSectionHidden(int(column));
}

void TrafficTable::setColumnShown(TrafficColumn column, bool shown) {
  fitting_ = true;
  fitHidden_[size_t(column)] = false;
  horizontalHeader()->setSectionHidden(int(column), !shown);
  if (shown && horizontalHeader()->sectionSize(int(column)) < spec(column).minWidth) {
    horizontalHeader()->resizeSection(int(column), spec(column).idealWidth);
  }
  fitting_ = false;
  fitColumns();
  saveColumns();
}

void TrafficTable::clampSection(int logical, int, int newSize) {
  // 0: a hidden column; the fit's own widths are not the user's.
  if (restoring_ || fitting_ || newSize == 0) return;
  userSized_[size_t(logical)] = true;
  const auto& columnSpec = columnSpecs[logical];
  int clamped = std::max(newSize, columnSpec.minWidth);
  if (columnSpec.maxWidth > 0) clamped = std::min(clamped, columnSpec.maxWidth);
  if (clamped != newSize) {
    horizontalHeader()->resizeSection(logical, clamped);
    return;
  }
  fitColumns();
  saveTimer_.start();
}

int TrafficTable::headerWidthNeeded(TrafficColumn column) const {
  const QHeaderView* header = horizontalHeader();
  const QStyle* style = header->style();
  int margin = style->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
  int needed =
      header->fontMetrics().horizontalAdvance(TrafficTableModel::title(column)) + 4 * margin;
  if (column == sort_.column) {
    needed += style->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, header) + 2 * margin;
  }
  return needed;
}

void TrafficTable::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  fitColumns();
}

int TrafficTable::contentWidthWanted(TrafficColumn column) const {
  // A typical long value of the column, in its cell font, with the cell's margins: below this the
  // column still shows its header but cuts its values.
  auto width = [](const QFont& font, const char* sample) {
    return QFontMetrics(font).horizontalAdvance(QString::fromUtf8(sample)) + 12;
  };
  switch (column) {
    case TrafficColumn::app:
      return 16 + 5 + std::max(width(font(), "firefox"), widestAppName_ + 12);
    case TrafficColumn::status:
      // The widest of the words for an exchange without a code, 4 px in from each side as it
      // is drawn.
      return StatusCell::widestWordWidth() + 8;
    case TrafficColumn::method:
      return width(captionMono(true), "DELETE");
    case TrafficColumn::host:
      return width(font(), "api.example.com");
    case TrafficColumn::type:
      return width(captionFont(), "Document");
    case TrafficColumn::size:
      return width(captionFont(), "999 bytes");
    case TrafficColumn::time:
      return width(captionFont(), "999 ms");
    default:
      return 0;
  }
}

std::array<int, 3> TrafficTable::fitLevels(TrafficColumn column) const {
  const auto& columnSpec = spec(column);
  int hard = std::max(columnSpec.minWidth, headerWidthNeeded(column));
  int ideal = std::max(columnSpec.idealWidth, hard);
  // A status is one short word: at its column's own width it reads whole ("Encrypted", not
  // "Encrypte"), whatever the font.
  if (column == TrafficColumn::status) ideal = std::max(ideal, contentWidthWanted(column));
  if (columnSpec.maxWidth > 0) ideal = std::min(ideal, std::max(columnSpec.maxWidth, hard));
  int values = std::clamp(contentWidthWanted(column), hard, ideal);
  return {ideal, values, hard};
}

int TrafficTable::fillerColumn() const {
  auto automatic = [&](TrafficColumn column) {
    return isColumnShown(column) && !userSized_[size_t(column)];
  };
  return automatic(TrafficColumn::path)   ? int(TrafficColumn::path)
         : automatic(TrafficColumn::host) ? int(TrafficColumn::host)
                                          : -1;
}

int TrafficTable::widthWanted() const {
  int filler = fillerColumn();
  int wanted = width() - viewport()->width();
  for (int logical = 0; logical < trafficColumnCount; ++logical) {
    auto column = TrafficColumn(logical);
    if (!isColumnShown(column)) continue;
    if (userSized_[size_t(logical)]) {
      wanted += horizontalHeader()->sectionSize(logical);
    } else {
      auto levels = fitLevels(column);
      wanted += logical == filler ? std::min(readablePath, levels[0]) : levels[1];
    }
  }
  return wanted;
}

void TrafficTable::fitColumns() {
  // The columns fill the list's width instead of running off its edge. Path (or Host while Path
  // is hidden or sized by hand) takes what is left after the other columns' ideal widths. When
  // that is short of a readable path, the other columns give up room down to what their usual
  // values need, each in proportion to the room it has to give. Still short of a usable path,
  // the columns a session misses least leave the list one by one, rather than cut every value
  // to a few letters ("…44893", "17…"); they come back as soon as there is room. Only when none
  // is left to leave do the rest go down to their whole header. Widths the user dragged are
  // left as they are, and a column the fit leaves out stays shown in the user's own layout.
  if (fitting_ || restoring_) return;
  QHeaderView* header = horizontalHeader();
  int available = viewport()->width();
  if (available <= 0) return;
  // Least missed first: Host, Path and Status always stay.
  constexpr TrafficColumn leaveFirst[] = {
      TrafficColumn::started, TrafficColumn::protocol, TrafficColumn::type, TrafficColumn::seq,
      TrafficColumn::size,    TrafficColumn::time,     TrafficColumn::app,  TrafficColumn::method};
  struct Fit {
    int logical;
    std::array<int, 3> levels;
    int width;
  };
  auto fits = [&](TrafficColumn column) {
    auto levels = fitLevels(column);
    return Fit{int(column), levels, levels[0]};
  };
  auto shown = [&](int logical) { return isColumnShown(TrafficColumn(logical)); };
  auto automatic = [&](TrafficColumn column) {
    return shown(int(column)) && !userSized_[size_t(column)];
  };
  int filler = fillerColumn();
  Fit fill = filler >= 0 ? fits(TrafficColumn(filler)) : Fit{-1, {0, 0, 0}, 0};
  int wanted = filler >= 0 ? std::min(readablePath, fill.levels[0]) : 0;
  // A column is worth more than the last stretch of a long path.
  int kept = std::min(wanted, std::max(available / 4, shortestReadablePath));
  // The other columns' widths and the room left for the filler, with `left` out of the list,
  // squeezed towards `target` down to `lastLevel` at most.
  std::array<bool, trafficColumnCount> left{};
  std::vector<Fit> others;
  int room = 0;
  auto share = [&](int lastLevel, int target) {
    room = available;
    others.clear();
    for (int logical = 0; logical < trafficColumnCount; ++logical) {
      if (!shown(logical) || left[size_t(logical)]) continue;
      if (userSized_[size_t(logical)]) {
        room -= header->sectionSize(logical);
      } else if (logical != filler) {
        others.push_back(fits(TrafficColumn(logical)));
        room -= others.back().width;
      }
    }
    for (int level = 1; level <= lastLevel && room < target; ++level) {
      int slack = 0;
      for (const auto& fit : others) slack += fit.width - fit.levels[level];
      int give = std::min(target - room, slack);
      int given = 0;
      int slackSeen = 0;
      for (auto& fit : others) {
        // Shares by running totals, so the rounding never loses or adds a pixel.
        slackSeen += fit.width - fit.levels[level];
        int part = slack > 0 ? int(qint64(give) * slackSeen / slack) - given : 0;
        given += part;
        fit.width -= part;
      }
      room += given;
    }
  };
  share(1, wanted);
  for (TrafficColumn column : leaveFirst) {
    if (room >= kept) break;
    if (int(column) == filler || !automatic(column)) continue;
    left[size_t(column)] = true;
    share(1, wanted);
  }
  if (room < kept) share(2, kept);
  fitting_ = true;
  for (int logical = 0; logical < trafficColumnCount; ++logical) {
    if (!shown(logical)) continue;
    bool leaving = left[size_t(logical)];
    if (leaving != header->isSectionHidden(logical)) header->setSectionHidden(logical, leaving);
    fitHidden_[size_t(logical)] = leaving;
  }
  for (const auto& fit : others) header->resizeSection(fit.logical, fit.width);
  if (filler >= 0) header->resizeSection(filler, std::max(fill.levels[2], room));
  fitting_ = false;
}

void TrafficTable::showHeaderMenu(QPoint position) {
  auto* menu = new QMenu(this);
  menu->setObjectName("trafficColumnsMenu");
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (int column = 0; column < trafficColumnCount; ++column) {
    QAction* action = menu->addAction(TrafficTableModel::title(TrafficColumn(column)));
    action->setCheckable(true);
    action->setChecked(isColumnShown(TrafficColumn(column)));
    connect(action, &QAction::toggled, this,
            [this, column](bool shown) { setColumnShown(TrafficColumn(column), shown); });
  }
  menu->popup(horizontalHeader()->viewport()->mapToGlobal(position));
}

void TrafficTable::headerClicked(int section) {
  auto column = TrafficColumn(section);
  QHeaderView* header = horizontalHeader();
  if (!TrafficSort::isSortable(column)) {
    // The header moved its indicator on the click; the sort stays what it was.
    header->setSortIndicator(int(sort_.column),
                             sort_.ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    return;
  }
  TrafficSort next{column, column == sort_.column ? !sort_.ascending : true};
  setSortOrder(next);
  emit sortOrderChanged(next);
}

void TrafficTable::setSortOrder(TrafficSort sort) {
  sort_ = sort;
  horizontalHeader()->setSortIndicator(int(sort.column),
                                       sort.ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
  // The sorted column's header carries the sort mark too.
  fitColumns();
}

void TrafficTable::setFollowTail(bool follow) {
  if (follow == followTail_) return;
  followTail_ = follow;
  if (follow) scrollToNewest();
}

void TrafficTable::setRows(TransactionRefs rows, TrafficTableModel::Snapshot snapshot) {
  // The row at the top of the viewport and how far it is scrolled, to put it back after.
  std::string anchorID;
  int anchorOffset = 0;
  if (!followTail_) {
    int top = rowAt(0);
    if (const Transaction* row = model_.rowAt(top)) {
      anchorID = row->id;
      anchorOffset = rowViewportPosition(top);
    }
  }
  applyingRows_ = true;
  std::set<std::string> selectedBefore = selectedIDs();
  model_.setRows(std::move(rows), std::move(snapshot));
  applyingRows_ = false;
  if (selectedIDs() != selectedBefore) emit selectionEdited(selectedIDs());
  // The App column asks for room by the longest name it lists ("python3.11", not "curl").
  int widestApp = 0;
  for (const Transaction* row : model_.rows()) {
    if (!row->clientApp) continue;
    auto [known, added] = appNameWidths_.try_emplace(*row->clientApp, 0);
    if (added) known->second = fontMetrics().horizontalAdvance(q(*row->clientApp));
    widestApp = std::max(widestApp, known->second);
  }
  if (widestApp != widestAppName_) {
    widestAppName_ = widestApp;
    fitColumns();
  }

  const auto& change = model_.lastChange();
  if (followTail_) {
    if (change.inserted > 0 || change.moved) scrollToNewest();
  } else if (!anchorID.empty()) {
    int row = model_.rowOf(anchorID);
    if (row >= 0) {
      // The scroll range follows the new row count only after the view's posted layout.
      executeDelayedItemsLayout();
      verticalScrollBar()->setValue(verticalHeader()->sectionPosition(row) - anchorOffset);
    }
  }
}

int TrafficTable::newestRow() const {
  // The rows point into the traffic model's list, which runs oldest run first and by seq within
  // a run: the newest row is the one furthest along it, whatever the table's sort.
  const auto& rows = model_.rows();
  auto newest = std::max_element(rows.begin(), rows.end(), std::less<const Transaction*>());
  return int(newest - rows.begin());
}

void TrafficTable::scrollToNewest() {
  const auto& rows = model_.rows();
  if (rows.empty()) return;
  int row = newestRow();
  if (row == 0) {
    scrollToTop();
  } else if (row == int(rows.size()) - 1) {
    scrollToBottom();
  } else {
    scrollTo(model_.index(row, 0), QAbstractItemView::EnsureVisible);
  }
}

bool TrafficTable::isNewestRowVisible() const {
  const auto& rows = model_.rows();
  if (rows.empty()) return false;
  int row = newestRow();
  int top = rowViewportPosition(row);
  return top >= 0 && top + rowHeight(row) <= viewport()->height();
}

std::set<std::string> TrafficTable::selectedIDs() const {
  std::set<std::string> ids;
  for (const auto& index : selectionModel()->selectedRows()) {
    if (const Transaction* row = model_.rowAt(index.row())) ids.insert(row->id);
  }
  return ids;
}

void TrafficTable::selectIDs(const std::set<std::string>& ids) {
  QItemSelection selection;
  for (size_t i = 0; i < model_.rows().size(); ++i) {
    if (ids.contains(model_.rows()[i]->id)) {
      selection.select(model_.index(int(i), 0), model_.index(int(i), trafficColumnCount - 1));
    }
  }
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

std::set<std::string> TrafficTable::idsForClick(QPoint position) const {
  QModelIndex index = indexAt(position);
  const Transaction* row = index.isValid() ? model_.rowAt(index.row()) : nullptr;
  if (!row) return {};
  auto selected = selectedIDs();
  if (selected.contains(row->id)) return selected;
  return {row->id};
}

QMenu* TrafficTable::openContextMenu(QPoint position) {
  auto items = TrafficContextMenu::items(idsForClick(position), model_.rows());
  QMenu* menu = TrafficContextMenu::build(
      items, [this](const TrafficAction& action) { emit actionRequested(action); }, this);
  if (!menu) return nullptr;
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(viewport()->mapToGlobal(position));
  return menu;
}

void TrafficTable::updateSpinner() {
  if (!isVisible() || model_.rows().empty()) return;
  int first = rowAt(0);
  int last = rowAt(viewport()->height() - 1);
  if (first < 0) return;
  if (last < 0) last = model_.rowCount() - 1;
  bool spinning = false;
  for (int row = first; row <= last && !spinning; ++row) {
    const Transaction* transaction = model_.rowAt(row);
    spinning = transaction && StatusCell::of(*transaction, model_.rootTrusted()).shape ==
                                  StatusCell::Shape::spinner;
  }
  if (!spinning) return;
  ++delegate_->spinnerPhase;
  int column = int(TrafficColumn::status);
  viewport()->update(
      QRect(columnViewportPosition(column), 0, columnWidth(column), viewport()->height()));
}

}  // namespace wirelark
