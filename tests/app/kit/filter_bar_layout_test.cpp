#include "app/kit/filter_bar_layout.h"

#include <QComboBox>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <set>

#include "app/fixtures/app_test_main.h"

using namespace wirelark;

namespace {

// A control of a fixed ideal size.
class Block : public QWidget {
 public:
  Block(QSize ideal, QWidget* parent) : QWidget(parent), ideal_(ideal) {}
  QSize sizeHint() const override { return ideal_; }

 private:
  QSize ideal_;
};

// The search field: 24 high at any width.
struct Bar {
  QWidget host;
  FilterBarLayout* layout;
  Block* search;
  std::vector<Block*> leading;
  std::vector<Block*> trailing;

  Bar(std::vector<int> leadingWidths, std::vector<int> trailingWidths) {
    layout = new FilterBarLayout(&host);
    search = new Block({200, 24}, &host);
    layout->addWidget(search, false);
    for (int width : leadingWidths) {
      leading.push_back(new Block({width, 20}, &host));
      layout->addWidget(leading.back(), false);
    }
    for (int width : trailingWidths) {
      trailing.push_back(new Block({width, 28}, &host));
      layout->addWidget(trailing.back(), true);
    }
  }

  void place(int width, int height) { layout->setGeometry(QRect(0, 0, width, height)); }
};

}  // namespace

class FilterBarLayoutTest : public QObject {
  Q_OBJECT

 private slots:
  void switchesToTwoRowsWhereTheSearchFieldWouldShrinkBelowItsMinimum() {
    // 400 points of controls: three pickers and two trailing buttons.
    Bar bar({120, 100, 74}, {40, 42});
    int controls = bar.layout->controlsWidth();
    QCOMPARE(controls, 400);
    QVERIFY(bar.layout->fitsOnOneRow(586));
    QVERIFY(!bar.layout->fitsOnOneRow(585));
    QCOMPARE(bar.layout->sizeThatFits(586), QSize(586, 28));
    QCOMPARE(bar.layout->sizeThatFits(585), QSize(585, 24 + 6 + 28));
    // Narrower than its controls, they wrap: 120 and 100 on one row, then 74 with the trailing
    // pair beside it; never narrower than the search field's minimum.
    QCOMPARE(bar.layout->sizeThatFits(300), QSize(300, 24 + 6 + 20 + 6 + 28));
    QCOMPARE(bar.layout->sizeThatFits(100), QSize(180, 24 + 6 + 20 + 6 + 20 + 6 + 28));
    QCOMPARE(bar.layout->heightForWidth(585), 58);
    // No width proposed: as wide as the widest search field, on one row.
    QCOMPARE(bar.layout->sizeThatFits(std::nullopt), QSize(400 + 6 + 320, 28));
    QCOMPARE(bar.layout->sizeHint(), QSize(726, 28));
  }

  void oneRowKeepsTheSearchFieldAtMostItsWidestAndPinsTheTrailingGroup() {
    Bar bar({120, 100, 74}, {40, 42});
    bar.place(1400, 40);
    QCOMPARE(bar.search->geometry(), QRect(0, 8, 320, 24));
    QCOMPARE(bar.leading[0]->geometry(), QRect(326, 10, 120, 20));
    QCOMPARE(bar.leading[1]->geometry(), QRect(452, 10, 100, 20));
    QCOMPARE(bar.trailing[1]->geometry(), QRect(1400 - 42, 6, 42, 28));
    QCOMPARE(bar.trailing[0]->geometry(), QRect(1400 - 42 - 6 - 40, 6, 40, 28));
    // At the narrowest one-row width the search field has exactly its minimum.
    bar.place(586, 40);
    QCOMPARE(bar.search->width(), 180);
    QCOMPARE(bar.leading[0]->x(), 186);
  }

  void twoRowsSpanTheSearchFieldAcrossTheWidth() {
    Bar bar({120, 100, 74}, {40, 42});
    bar.place(500, 58);
    QCOMPARE(bar.search->geometry(), QRect(0, 0, 500, 24));
    // The controls row's centre: 24 + 6 + 28 / 2.
    QCOMPARE(bar.leading[0]->geometry(), QRect(0, 34, 120, 20));
    QCOMPARE(bar.trailing[0]->geometry(), QRect(500 - 42 - 6 - 40, 30, 40, 28));
  }

  void controlsSqueezedBelowTheirRowWrapWithoutOverlapping() {
    // A column can give the bar less than it asked for (the window's columns have minimums of
    // their own): the controls wrap onto further rows, none drawn over another, none past the
    // right edge, the trailing group still at the right.
    // Width, and rows with the search field's.
    const std::pair<int, int> cases[] = {{399, 3}, {300, 3}, {226, 3}, {200, 4}, {180, 4}};
    for (auto [width, rows] : cases) {
      Bar bar({120, 100, 74}, {40, 42});
      int height = bar.layout->heightForWidth(width);
      bar.place(width, height);
      std::vector<QWidget*> controls(bar.leading.begin(), bar.leading.end());
      controls.insert(controls.end(), bar.trailing.begin(), bar.trailing.end());
      std::set<int> tops;
      for (size_t i = 0; i < controls.size(); ++i) {
        QRect place = controls[i]->geometry();
        QVERIFY2(place.left() >= 0 && place.right() < width && place.bottom() < height,
                 qPrintable(QString("%1 at %2: %3").arg(i).arg(width).arg(place.x())));
        QVERIFY(place.top() > bar.search->geometry().bottom());
        for (size_t j = 0; j < i; ++j) {
          QVERIFY2(!place.intersects(controls[j]->geometry()),
                   qPrintable(QString("%1 and %2 at %3").arg(i).arg(j).arg(width)));
        }
        tops.insert(place.center().y());
      }
      QCOMPARE(int(tops.size()), rows - 1);
      QCOMPARE(bar.trailing[1]->geometry().right(), width - 1);
      // The leading group keeps its order, left to right and top to bottom.
      for (size_t i = 1; i < bar.leading.size(); ++i) {
        QRect before = bar.leading[i - 1]->geometry();
        QRect after = bar.leading[i]->geometry();
        QVERIFY(after.top() > before.bottom() || after.left() > before.right());
      }
    }
  }

  void aBarOfTrailingControlsOnlyHasNoSpacingForTheMissingGroup() {
    Bar bar({}, {40, 42});
    QCOMPARE(bar.layout->controlsWidth(), 88);
    QVERIFY(bar.layout->fitsOnOneRow(180 + 88 + 6));
    QVERIFY(!bar.layout->fitsOnOneRow(180 + 88 + 5));
    bar.place(1000, 28);
    QCOMPARE(bar.search->width(), 320);
    QCOMPARE(bar.trailing[1]->geometry().right(), 999);
  }

  void theRealWindowBarWrapsWhenNarrow() {
    QWidget window;
    auto* outer = new QVBoxLayout(&window);
    auto* barWidget = new QWidget;
    auto* layout = new FilterBarLayout(barWidget);
    layout->setContentsMargins(12, 8, 12, 8);
    auto* field = new QLineEdit;
    layout->addWidget(field, false);
    auto* picker = new QComboBox;
    picker->addItems({"Any status", "Errors"});
    layout->addWidget(picker, false);
    auto* follow = new QToolButton;
    follow->setText("Follow");
    layout->addWidget(follow, true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    barWidget->setSizePolicy(policy);
    outer->addWidget(barWidget);
    outer->addStretch();
    window.resize(1000, 300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY(field->width() == 320);
    int oneRowHeight = barWidget->height();
    QVERIFY(std::abs(field->geometry().center().y() - follow->geometry().center().y()) <= 1);
    window.resize(layout->controlsWidth() + 24 + 100 + 24, 300);
    QTRY_VERIFY(barWidget->height() > oneRowHeight);
    QVERIFY(picker->y() > field->y() + field->height());
    QCOMPARE(field->width(), barWidget->width() - 24);
  }
};

WIRELARK_APP_TEST_MAIN(FilterBarLayoutTest)
#include "filter_bar_layout_test.moc"
