#pragma once

#include <QAbstractTableModel>
#include <QLabel>
#include <QSortFilterProxyModel>
#include <QStackedLayout>
#include <QTableView>
#include <QWidget>
#include <set>
#include <utility>
#include <vector>

namespace wirelark {

// A sortable two-column table of name-value pairs (headers, query items, cookies). Rows are
// identified by their position in the input, so duplicate names stay distinct rows and a selection
// survives sorting. Its context menu copies values, or "name: value" lines, to the clipboard.
class PairTable : public QWidget {
  Q_OBJECT

 public:
  using Pairs = std::vector<std::pair<QString, QString>>;
  struct Row {
    int id;
    QString name;
    QString value;
  };

  PairTable(Pairs pairs, const QString& emptyText, QWidget* parent = nullptr);

  // The rows in display order (input order until a column header is clicked).
  std::vector<Row> rows() const;
  std::set<int> selection() const;
  // What the context menu offers for the rows it was opened on.
  QStringList menuItems(const std::set<int>& ids) const;
  // The text a menu item puts on the clipboard (an empty string for an unknown item).
  QString textFor(const QString& item, const std::set<int>& ids) const;
  void copy(const QString& item, const std::set<int>& ids) const;

  QTableView& view() { return *view_; }
  bool showsEmptyText() const { return pairs_.empty(); }

  // The name column's least and ideal widths; the room a cell leaves at each side of its text.
  static constexpr int nameMinimum = 90;
  static constexpr int nameIdeal = 160;
  static constexpr int cellPadding = 6;

  // `text` as a value cell draws it in `width` pixels: each word wider than that may break
  // anywhere inside it (zero-width spaces between its characters), so it wraps instead of being
  // cut short.
  static QString breakableText(const QString& text, const QFontMetrics& metrics, int width);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void showMenu(const QPoint& position);
  void fitColumns();

  Pairs pairs_;
  QTableView* view_ = nullptr;
  QAbstractTableModel* model_ = nullptr;
  QSortFilterProxyModel* sorted_ = nullptr;
  int nameWidth_ = 0;  // the longest name's, with the cell's padding
};

}  // namespace wirelark
