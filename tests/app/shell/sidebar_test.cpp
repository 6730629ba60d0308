/*
 * Checks how traffic rows are grouped for the sidebar, and how SidebarView shows, selects and
 * remembers those groups. make builds one Transaction from a RowSpec whose defaults describe an
 * https GET answered 200 and completed, so each case spells out only what differs. rows turns a
 * list of specs into traffic. appGroups and domainGroups reduce that traffic to groups, and
 * setContent hands the groups and a breakpoint count to the view. The tests then inspect the
 * view's roles, menus, clicks and saved expansion.
 */
#include <QClipboard>
#include <QMenu>

#include "app/fixtures/app_test_main.h"
#include "app/shell/sidebar_view.h"
#include "app/shell/user_defaults.h"
#include "app/traffic/traffic_groups.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// Brace lists fill the fields in order, so a spec that sets a late field must spell out every
// earlier one, as the domain cases do with std::nullopt.
struct RowSpec {
  int64_t seq;
  const char* host;
  const char* scheme = "https";
  std::optional<std::string> appID = std::nullopt;
  std::optional<std::string> appName = std::nullopt;
  std::optional<int64_t> status = 200;
  Transaction::State state = Transaction::State::completed;
  std::optional<std::string> note = std::nullopt;
  int64_t responseBytes = 0;
  std::optional<std::string> detail = std::nullopt;
};

// seq gives both the id, "id-" plus the number, and the sequence; the host fills two constructor
// slots. Time, method, path and address are fixed, so rows differ only in what the spec sets.
Transaction make(const RowSpec& spec) {
  Transaction row("id-" + std::to_string(spec.seq), "s", spec.seq, TimePoint{}, spec.scheme, "GET",
                  spec.host, spec.host, "/", "1.1", "127.0.0.1");
  row.clientAppID = spec.appID;
  row.clientApp = spec.appName;
  row.statusCode = spec.status;
  row.state = spec.state;
  row.note = spec.note;
  row.responseBodySize = spec.responseBytes;
  row.stateDetail = spec.detail;
  return row;
}

std::vector<Transaction> rows(std::initializer_list<RowSpec> specs) {
  std::vector<Transaction> result;
  for (const auto& spec : specs) result.push_back(make(spec));
  return result;
}

// The visible label of a row, used to compare what the user sees.
QString text(const QModelIndex& index) { return index.data(Qt::DisplayRole).toString(); }

}  // namespace

class SidebarTest : public QObject {
  Q_OBJECT

 private slots:
  void appGroupsCountNameAndOrderByLatestRow() {
    QVERIFY(appGroups(std::vector<Transaction>{}).empty());
    auto traffic = rows({
        {1, "a.test", "https", std::string("/usr/bin/curl"), std::nullopt},
        {2, "a.test", "https", std::nullopt, std::nullopt},
        {3, "b.test", "https", std::string("/usr/bin/curl"), std::string("curl")},
        {4, "c.test", "http", std::string("org.example.Viewer"), std::string("Viewer")},
        {5, "c.test", "http", std::string("/usr/bin/curl"), std::string("curl")},
    });
    // Row 2 has no app identifier and joins no group, so five rows make two groups: curl with rows
    // 1, 3 and 5 (latest 5), and the viewer with row 4.
    auto groups = appGroups(traffic);
    QCOMPARE(groups.size(), size_t(2));
    // The first row had no name: the identifier names the group, later names do not replace it.
    QCOMPARE(groups[0], (AppGroup{"/usr/bin/curl", "/usr/bin/curl", 3, 5}));
    QCOMPARE(groups[1], (AppGroup{"org.example.Viewer", "Viewer", 1, 4}));
  }

  void domainGroupsCountErrorsBytesAndSchemes() {
    QVERIFY(domainGroups({}).empty());
    auto traffic = rows({
        {1, "mixed.test", "http"},
        {2, "mixed.test", "https", std::nullopt, std::nullopt, 404, Transaction::State::completed,
         std::nullopt, 100},
        {3, "Mixed.test", "https", std::nullopt, std::nullopt, 399, Transaction::State::completed,
         std::nullopt, -5},
        {4, "tls.test", "https", std::nullopt, std::nullopt, std::nullopt,
         Transaction::State::failed, std::nullopt, 7},
        {5, "tls.test", "https", std::nullopt, std::nullopt, std::nullopt,
         Transaction::State::tunnelled, std::string("ssl-bypass")},
        {6, "", "http"},
    });
    // Groups come newest latest row first: the empty host (6), tls.test (5), Mixed.test (3), then
    // mixed.test (2).
    auto groups = domainGroups(traffic);
    QCOMPARE(groups.size(), size_t(4));
    QCOMPARE(groups[0].host, std::string(""));
    auto& tls = groups[1];
    QCOMPARE(tls.host, std::string("tls.test"));
    QCOMPARE(tls.count, 2);
    // Only the failed row counts as an error; the tunnelled row does not.
    QCOMPARE(tls.errorCount, 1);
    QCOMPARE(tls.bytes, int64_t(7));
    // Both rows are https and one carries the ssl-bypass note, with no pinned detail.
    QVERIFY(tls.httpsOnly && tls.hasSSLBypass && !tls.hasPinned);
    // Letter case makes a separate host; a negative size and status 399 add nothing.
    QCOMPARE(groups[2].host, std::string("Mixed.test"));
    QCOMPARE(groups[2].errorCount, 0);
    QCOMPARE(groups[2].bytes, int64_t(0));
    auto& mixed = groups[3];
    QCOMPARE(mixed.count, 2);
    // The 404 is the single error, and row 1's http scheme makes httpsOnly false.
    QCOMPARE(mixed.errorCount, 1);
    QCOMPARE(mixed.bytes, int64_t(100));
    QCOMPARE(mixed.latestSeq, int64_t(2));
    QVERIFY(!mixed.httpsOnly);
  }

  void fixedSectionsAloneWithoutTraffic() {
    SidebarView sidebar;
    for (const char* section : {"Traffic", "History", "Rules", "Setup"}) {
      QVERIFY2(sidebar.sectionShown(section), section);
    }
    QVERIFY(!sidebar.sectionShown("Apps"));
    QVERIFY(!sidebar.sectionShown("Domains"));
    // With no content, all traffic is selected and the Apps and Domains sections stay hidden.
    QCOMPARE(sidebar.selection(), std::optional(SidebarItem::of(SidebarItem::Case::allTraffic)));
    auto breakpoints = sidebar.indexOf(SidebarItem::of(SidebarItem::Case::breakpoints));
    QVERIFY(breakpoints.isValid());
    QCOMPARE(breakpoints.data(SidebarView::badgeRole).toInt(), 0);
    // The third argument is the breakpoint count that the badge shows.
    sidebar.setContent({}, {}, 3);
    breakpoints = sidebar.indexOf(SidebarItem::of(SidebarItem::Case::breakpoints));
    QCOMPARE(breakpoints.data(SidebarView::badgeRole).toInt(), 3);
  }

  void appsAndDomainsListedAndSelectable() {
    auto traffic = rows({
        {1, "api.test", "https", std::string("/usr/bin/curl"), std::string("curl")},
        {2, "api.test", "https", std::string("/usr/bin/curl"), std::string("curl"), 500},
        {3, "pinned.test", "https", std::string("/usr/bin/python3.11"), std::string("python3"),
         std::nullopt, Transaction::State::tunnelled, std::string("ssl-bypass"), 0,
         std::string("pinned")},
        {4, "plain.test", "http"},
    });
    SidebarView sidebar;
    // Shown at a fixed size so that visualRect gives real places to click.
    sidebar.resize(260, 600);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
    sidebar.setContent(appGroups(traffic), domainGroups(traffic), 0);
    QVERIFY(sidebar.sectionShown("Apps"));
    QVERIFY(sidebar.sectionShown("Domains"));

    // Items match on both identifier and name; the label shows the name.
    auto curl = sidebar.indexOf(SidebarItem::app("/usr/bin/curl", "curl"));
    QVERIFY(curl.isValid());
    QCOMPARE(text(curl), QString("curl"));
    QCOMPARE(curl.data(SidebarView::countRole).toInt(), 2);
    auto api = sidebar.indexOf(SidebarItem::domain("api.test"));
    QCOMPARE(api.data(SidebarView::countRole).toInt(), 2);
    QCOMPARE(api.data(SidebarView::errorCountRole).toInt(), 1);
    // Role UserRole + 20 holds an icon name: a lock for an https host, a warning lock for a pinned
    // one and a globe for plain http.
    QCOMPARE(api.data(Qt::UserRole + 20).toString(), QString("lock.fill"));
    auto pinned = sidebar.indexOf(SidebarItem::domain("pinned.test"));
    QCOMPARE(pinned.data(Qt::UserRole + 20).toString(),
             QString("lock.trianglebadge.exclamationmark"));
    QCOMPARE(pinned.data(Qt::ToolTipRole).toString(),
             QString("pinned.test refused Wirelark's certificate"));
    QCOMPARE(sidebar.indexOf(SidebarItem::domain("plain.test")).data(Qt::UserRole + 20).toString(),
             QString("globe"));

    std::vector<std::optional<SidebarItem>> chosen;
    connect(&sidebar, &SidebarView::selectionChangedByUser, this,
            [&](const std::optional<SidebarItem>& item) { chosen.push_back(item); });
    // Clicks land on the viewport at each row's centre, where a user's click would.
    QTest::mouseClick(sidebar.viewport(), Qt::LeftButton, {}, sidebar.visualRect(curl).center());
    QTest::mouseClick(sidebar.viewport(), Qt::LeftButton, {}, sidebar.visualRect(api).center());
    QCOMPARE(chosen.size(), size_t(2));
    QCOMPARE(chosen[0], std::optional(SidebarItem::app("/usr/bin/curl", "curl")));
    QCOMPARE(chosen[1], std::optional(SidebarItem::domain("api.test")));
    // A click on a section header keeps the selection where it was.
    QTest::mouseClick(sidebar.viewport(), Qt::LeftButton, {},
                      sidebar.visualRect(sidebar.sectionIndex("Rules")).center());
    QCOMPARE(sidebar.selection(), std::optional(SidebarItem::domain("api.test")));
    QCOMPARE(chosen.size(), size_t(2));
    // New traffic rebuilds the rows and keeps the selected one selected.
    sidebar.setContent(appGroups(traffic), domainGroups(traffic), 0);
    // After the rebuild, the current index must be the row found again for the same item.
    QCOMPARE(sidebar.currentIndex(), sidebar.indexOf(SidebarItem::domain("api.test")));
    // The window sets the selection without hearing it back.
    sidebar.setSelection(SidebarItem::of(SidebarItem::Case::certificate));
    // setSelection moves the current row without emitting selectionChangedByUser, so chosen stays
    // at two entries.
    QCOMPARE(sidebar.itemAt(sidebar.currentIndex()),
             std::optional(SidebarItem::of(SidebarItem::Case::certificate)));
    QCOMPARE(chosen.size(), size_t(2));
  }

  void domainMenuOffersDecryptOnlyForReadableTunnels() {
    auto traffic = rows({
        {1, "bypass.test", "https", std::nullopt, std::nullopt, std::nullopt,
         Transaction::State::tunnelled, std::string("ssl-bypass")},
        {2, "pinned.test", "https", std::nullopt, std::nullopt, std::nullopt,
         Transaction::State::tunnelled, std::string("ssl-bypass"), 0, std::string("pinned")},
        {3, "plain.test", "http", std::nullopt, std::nullopt, std::nullopt,
         Transaction::State::tunnelled, std::string("ssl-bypass")},
    });
    SidebarView sidebar;
    std::vector<std::string> decrypted, blocked;
    sidebar.onDecrypt = [&](const std::string& host) { decrypted.push_back(host); };
    sidebar.onBlock = [&](const std::string& host) { blocked.push_back(host); };
    // Only domain groups are given; the app groups are empty.
    sidebar.setContent({}, domainGroups(traffic), 0);
    struct Case {
      const char* host;
      QStringList items;
    } cases[] = {
        {"bypass.test", {"Decrypt bypass.test", "Copy Host", "", "Block bypass.test"}},
        {"pinned.test", {"Copy Host", "", "Block pinned.test"}},
        {"plain.test", {"Copy Host", "", "Block plain.test"}},
    };
    // An empty string in the expected list is a separator's text. Only bypass.test, an https
    // tunnel without a pinned detail, is offered Decrypt.
    for (const auto& c : cases) {
      auto menu = sidebar.contextMenuFor(sidebar.indexOf(SidebarItem::domain(c.host)));
      QVERIFY(menu);
      QStringList items;
      for (auto* action : menu->actions()) items << action->text();
      QCOMPARE(items, c.items);
    }
    // Fixed items such as Rules get no menu, so contextMenuFor returns null.
    QVERIFY(!sidebar.contextMenuFor(sidebar.indexOf(SidebarItem::of(SidebarItem::Case::rules))));
    auto menu = sidebar.contextMenuFor(sidebar.indexOf(SidebarItem::domain("bypass.test")));
    // On bypass.test the actions are Decrypt, Copy Host, a separator and Block, so indexes 0, 1
    // and 3 fire both callbacks and the clipboard copy.
    menu->actions()[0]->trigger();
    menu->actions()[1]->trigger();
    menu->actions()[3]->trigger();
    QCOMPARE(decrypted, std::vector<std::string>{"bypass.test"});
    QCOMPARE(blocked, std::vector<std::string>{"bypass.test"});
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("bypass.test"));
  }

  void sectionExpansionIsRemembered() {
    auto traffic =
        rows({{1, "a.test", "https", std::string("/usr/bin/curl"), std::string("curl")}});
    {
      SidebarView sidebar;
      sidebar.setContent(appGroups(traffic), domainGroups(traffic), 0);
      QVERIFY(sidebar.isExpanded(sidebar.sectionIndex("Apps")));
      // Collapsing Apps is saved under appsExpandedKey, while the collapse of Rules has no effect
      // and it stays expanded.
      sidebar.collapse(sidebar.sectionIndex("Apps"));
      sidebar.collapse(sidebar.sectionIndex("Rules"));
      QVERIFY(sidebar.isExpanded(sidebar.sectionIndex("Rules")));
      QCOMPARE(userDefaults()->value(SidebarView::appsExpandedKey).toBool(), false);
      // An empty section keeps its setting for when it comes back.
      sidebar.setContent({}, domainGroups(traffic), 0);
      sidebar.setContent(appGroups(traffic), domainGroups(traffic), 0);
      QVERIFY(!sidebar.isExpanded(sidebar.sectionIndex("Apps")));
    }
    // A new view reads the saved setting, so Apps starts collapsed while Domains keeps its default
    // of expanded.
    SidebarView relaunched;
    relaunched.setContent(appGroups(traffic), domainGroups(traffic), 0);
    QVERIFY(!relaunched.isExpanded(relaunched.sectionIndex("Apps")));
    QVERIFY(relaunched.isExpanded(relaunched.sectionIndex("Domains")));
    // Expanding saves true back to the same key.
    relaunched.expand(relaunched.sectionIndex("Apps"));
    QCOMPARE(userDefaults()->value(SidebarView::appsExpandedKey).toBool(), true);
  }

  void itemEquality() {
    // The same identifier with different names gives unequal items, so the name is part of
    // equality.
    QVERIFY(SidebarItem::app("x", "One") != SidebarItem::app("x", "Two"));
    QVERIFY(SidebarItem::domain("h.test") == SidebarItem::domain("h.test"));
  }
};

WIRELARK_APP_TEST_MAIN(SidebarTest)
#include "sidebar_test.moc"
