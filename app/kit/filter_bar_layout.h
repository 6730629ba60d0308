#pragma once

#include <QLayout>
#include <QList>
#include <optional>
#include <utility>

namespace wirelark {

// Lays out a filter bar: the search field at the left and the controls to its right while the
// search field keeps its minimum width on that row; otherwise the search field alone across the
// full width and the controls on a second row. Where even that row is too narrow for them (a
// column squeezed below what the bar asked for), the controls wrap onto further rows rather than
// be drawn over one another. The first item is the search field; later items form the leading
// group, or the trailing group (pinned to the right edge) when added as trailing.
class FilterBarLayout : public QLayout {
  Q_OBJECT

 public:
  struct Metrics {
    int spacing = 6;
    int rowSpacing = 6;
    int minSearchWidth = 180;
    int maxSearchWidth = 320;
  };

  explicit FilterBarLayout(QWidget* parent = nullptr);
  FilterBarLayout(Metrics metrics, QWidget* parent = nullptr);
  ~FilterBarLayout() override;

  void addWidget(QWidget* widget, bool trailing);
  void addItem(QLayoutItem* item) override;  // leading
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;

  QSize sizeHint() const override;
  QSize minimumSize() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }

  const Metrics& metrics() const { return metrics_; }
  // The size the bar needs for a proposed content width (none: as wide as it likes).
  QSize sizeThatFits(std::optional<int> width) const;
  // Whether a content width keeps everything on one row.
  bool fitsOnOneRow(int width) const;
  // The width of all controls on their row.
  int controlsWidth() const;
  // The widest single control: narrower than that, a control would be cut.
  int widestControl() const;

 private:
  struct Entry {
    QLayoutItem* item;
    bool trailing;
  };
  struct Groups {
    QList<QLayoutItem*> leading;
    QList<QLayoutItem*> trailing;
  };

  // Where each control goes below the search field when `width` is too narrow for one row of
  // them, from the top of the first controls row; and the height those rows take.
  struct Flow {
    QList<std::pair<QLayoutItem*, QRect>> places;
    int height = 0;
  };
  Flow flow(int width) const;

  QLayoutItem* search() const;
  Groups groups() const;
  int groupWidth(const QList<QLayoutItem*>& group) const;
  static int groupHeight(const QList<QLayoutItem*>& group);
  int controlsHeight() const;
  static int heightOffered(QLayoutItem* item, int width);
  QSize withMargins(QSize size) const;

  Metrics metrics_;
  QList<Entry> entries_;
};

}  // namespace wirelark
