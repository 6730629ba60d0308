#include "app/kit/filter_bar_layout.h"

#include <QComboBox>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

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
    // Never narrower than its controls.
    QCOMPARE(bar.layout->sizeThatFits(300), QSize(400, 24 + 6 + 28));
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
