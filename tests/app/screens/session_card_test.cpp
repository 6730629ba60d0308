/*
 * Checks SessionCard's text helpers, which turn a capture session's times, request count and body
 * bytes into its title, subtitle and size strings. It then checks the card widget itself: its live
 * badge, its checkmark, its accessible text, and the menus that call the four actions it is given.
 * The helpers are static and are tested with plain values, and summaryOf builds the session
 * summary they read.
 */
#include "app/screens/session_card.h"

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include "app/fixtures/app_test_main.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// end is optional so that a session still running can be built, and name stays unset unless one is
// given.
SessionSummary summaryOf(double start, std::optional<double> end, int64_t count, int64_t bytes,
                         std::optional<std::string> name = std::nullopt) {
  SessionSummary summary;
  summary.session.id = "S-1";
  summary.session.startedAt = timePointFromSeconds(start);
  if (end) summary.session.endedAt = timePointFromSeconds(*end);
  summary.session.name = std::move(name);
  summary.transactionCount = count;
  summary.bodyBytes = bytes;
  return summary;
}

QStringList menuTexts(QMenu* menu) {
  QStringList texts;
  for (auto* action : menu->actions()) texts << action->text();
  return texts;
}

}  // namespace

class SessionCardTest : public QObject {
  Q_OBJECT

 private slots:
  void durationsAreWholeSecondsThenWholeMinutes_data() {
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("text");
    // Seconds are cut down, not rounded: 59.9 s reads "59 s" and 119 s reads "1 min". From 60 s on
    // only whole minutes show, even past an hour, and a negative span reads "0 s".
    QTest::newRow("0.4 s") << 0.4 << "0 s";
    QTest::newRow("59.9 s") << 59.9 << "59 s";
    QTest::newRow("60 s") << 60.0 << "1 min";
    QTest::newRow("119 s") << 119.0 << "1 min";
    QTest::newRow("3599 s") << 3599.0 << "59 min";
    QTest::newRow("two hours stay minutes") << 7200.0 << "120 min";
    QTest::newRow("end before start") << -30.0 << "0 s";
  }
  void durationsAreWholeSecondsThenWholeMinutes() {
    QFETCH(double, seconds);
    QFETCH(QString, text);
    // The start carries a quarter second, so each span is measured between two timestamps that are
    // not whole seconds.
    double start = 1'700'000'000.25;
    QCOMPARE(SessionCard::durationText(timePointFromSeconds(start),
                                       timePointFromSeconds(start + seconds)),
             text);
  }

  void subtitleJoinsStatusCountAndBytes_data() {
    QTest::addColumn<bool>("ended");
    QTest::addColumn<bool>("current");
    QTest::addColumn<qint64>("count");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("subtitle");
    // Status, request count and a nonzero byte size are joined with a middle dot, and zero bytes
    // are left out. The ended rows span 90 s, which reads "1 min"; 2048 bytes read "2 KB", and
    // 1536 × 1024 bytes read "1.5 MB".
    QTest::newRow("closed, no bytes") << true << false << qint64(12) << qint64(0)
                                      << QString::fromUtf8("1 min \u00B7 12 requests");
    QTest::newRow("one request in the singular")
        << true << false << qint64(1) << qint64(0) << QString::fromUtf8("1 min \u00B7 1 request");
    QTest::newRow("not closed") << false << false << qint64(3) << qint64(2048)
                                << QString::fromUtf8("not closed \u00B7 3 requests \u00B7 2 KB");
    QTest::newRow("capturing") << false << true << qint64(0) << qint64(1536 * 1024)
                               << QString::fromUtf8("capturing \u00B7 0 requests \u00B7 1.5 MB");
  }
  void subtitleJoinsStatusCountAndBytes() {
    QFETCH(bool, ended);
    QFETCH(bool, current);
    QFETCH(qint64, count);
    QFETCH(qint64, bytes);
    QFETCH(QString, subtitle);
    auto summary =
        summaryOf(1000, ended ? std::optional<double>(1090) : std::nullopt, count, bytes);
    QCOMPARE(SessionCard::subtitle(summary, current), subtitle);
  }

  void byteCountsAreBinary() {
    // Sizes step by 1024: 1023 stays in bytes, 1024 is "1 KB", and 9 × 1024³ / 4 is exactly 2.25
    // GB. A single byte is named in the singular.
    QCOMPARE(SessionCard::byteCountText(1), QString("1 byte"));
    QCOMPARE(SessionCard::byteCountText(1023), QString("1023 bytes"));
    QCOMPARE(SessionCard::byteCountText(1024), QString("1 KB"));
    QCOMPARE(SessionCard::byteCountText(5 * 1024 * 1024), QString("5 MB"));
    QCOMPARE(SessionCard::byteCountText(int64_t(9) * 1024 * 1024 * 1024 / 4), QString("2.25 GB"));
  }

  void aNameOrElseTheStartTimeIsTheTitle() {
    auto unnamed = summaryOf(1'700'000'000, 1'700'000'100, 1, 0);
    QString startTime = SessionCard::startTimeText(unnamed.session.startedAt);
    // The start-time text has to carry that timestamp's year, and an empty name counts as no name.
    QVERIFY(startTime.contains("2023"));
    QCOMPARE(SessionCard::title(unnamed), startTime);
    unnamed.session.name = "";
    QCOMPARE(SessionCard::title(unnamed), startTime);
    unnamed.session.name = "Checkout flow";
    QCOMPARE(SessionCard::title(unnamed), QString("Checkout flow"));
  }

  void theLiveCardHasItsBadgeAndTheChosenOneItsCheckmark() {
    int selects = 0, renames = 0, shares = 0, deletes = 0;
    // The four callbacks are given in the order select, rename, share, delete, and each counts its
    // own calls.
    SessionCard::Actions actions{[&] { ++selects; }, [&] { ++renames; }, [&] { ++shares; },
                                 [&] { ++deletes; }};
    SessionCard live(summaryOf(1000, std::nullopt, 4, 0, "Run"), true, true, actions);
    QVERIFY(live.liveBadge() && live.liveBadge()->text() == "LIVE");
    QVERIFY(live.checkmark());
    // The accessible text joins the title, the subtitle and, for the live card, "live" with
    // commas, and it doubles as the select button's name.
    QCOMPARE(live.accessibilityText(), QString::fromUtf8("Run, capturing \u00B7 4 requests, live"));
    QCOMPARE(live.selectButton()->accessibleName(), live.accessibilityText());

    SessionCard idle(summaryOf(1000, std::nullopt, 4, 0, "Run"), false, false, actions);
    QVERIFY(!idle.liveBadge());
    QVERIFY(!idle.checkmark());
    // With no end time the idle card reads "not closed", and with no bytes the size part is left
    // out.
    QCOMPARE(idle.subtitleText(), QString::fromUtf8("not closed \u00B7 4 requests"));

    // The actions menu and the context menu offer the same three items; each runs one action.
    QCOMPARE(menuTexts(idle.actionsMenu()), (QStringList{"Rename", "Share HAR", "Delete"}));
    std::unique_ptr<QMenu> context(idle.makeContextMenu(nullptr));
    QCOMPARE(menuTexts(context.get()), menuTexts(idle.actionsMenu()));
    QCOMPARE(idle.actionsButton()->accessibleName(), QString("Session actions"));
    // A click on the card's button selects it, and menu items 0, 1 and 2 rename, share and delete
    // from either menu; the array shows each action ran once.
    QTest::mouseClick(idle.selectButton(), Qt::LeftButton);
    idle.actionsMenu()->actions()[0]->trigger();
    context->actions()[1]->trigger();
    context->actions()[2]->trigger();
    QCOMPARE((std::array{selects, renames, shares, deletes}), (std::array{1, 1, 1, 1}));
  }
};

// Expands to this class's test main, and the .moc include supplies its meta-object code.
WIRELARK_APP_TEST_MAIN(SessionCardTest)
#include "session_card_test.moc"
