/*
 * Tests the traffic list's filtering pipeline over twelve synthetic rows. The data-driven case
 * hands each TrafficQuery to TrafficPipeline::filteredRows and checks the listed ids in order,
 * plus the two counts of hidden noise. The later cases test the layers on their own:
 * filterTransactions for status, method, kind and search; SystemServices::isSystemClient for which
 * client ids count as background; NoiseFilter and hiddenEncryptedRows for how a row hidden for two
 * reasons is counted; and isUnfiltered. Rows come from RowSpec defaults, so each spec names only
 * the fields where it differs.
 */
#include "app/traffic/traffic_pipeline.h"

#include <QLocale>
#include <fstream>

#include "app/fixtures/app_test_main.h"
#include "app/traffic/traffic_filter.h"

using namespace wirelark;
using namespace wirelark::testing;

// Lets QTest::addColumn<TrafficQuery> and QFETCH carry queries through QVariant; without it the
// data table below does not compile.
Q_DECLARE_METATYPE(wirelark::TrafficQuery)

namespace {

using State = Transaction::State;

// The defaults describe a completed HTTPS GET to api.example that got a 200 and is attributed to a
// browser, so the designated initializers in the fixture and cases override only the fields that
// matter to them.
struct RowSpec {
  std::string id;
  std::string method = "GET";
  std::string host = "api.example";
  std::string path = "/";
  std::optional<int64_t> status = 200;
  State state = State::completed;
  std::optional<std::string> appID = "org.example.Browser";
  std::optional<std::string> detail = std::nullopt;
  std::optional<std::string> note = std::nullopt;
  std::string scheme = "https";
  std::optional<std::string> responseType = std::nullopt;
};

// The seq value drives both order and timing: a row starts seq seconds after the epoch and ends
// 100*seq ms later, so seq 3 lasts 300 ms. A display name is set only when appID is present, so an
// unattributed row has neither. A responseType becomes a Content-Type response header, which is
// what the kind cases below depend on.
Transaction makeRow(const RowSpec& spec, int64_t seq) {
  Transaction row(spec.id, "session", seq, TimePoint{} + std::chrono::seconds(seq), spec.scheme,
                  spec.method, spec.host, spec.host, spec.path, "1.1", "127.0.0.1");
  row.statusCode = spec.status;
  row.state = spec.state;
  row.clientAppID = spec.appID;
  if (spec.appID) row.clientApp = "Browser";
  row.stateDetail = spec.detail;
  row.note = spec.note;
  if (spec.responseType) row.responseHeaders.push_back({"Content-Type", *spec.responseType});
  row.endedAt = row.startedAt + std::chrono::milliseconds(100 * seq);
  return row;
}

// Numbers rows from 1 in the order given, so list order and seq order always agree.
std::vector<Transaction> makeRows(const std::vector<RowSpec>& specs) {
  std::vector<Transaction> rows;
  int64_t seq = 0;
  for (const auto& spec : specs) rows.push_back(makeRow(spec, ++seq));
  return rows;
}

QStringList idsOf(const TransactionRefs& rows) {
  QStringList ids;
  for (const auto* row : rows) ids << QString::fromStdString(row->id);
  return ids;
}

// The fixture every pipeline case runs over: oldest first, as the traffic model holds it.
std::vector<Transaction> fixture() {
  // Of the twelve rows, four are noise under the defaults. "tunnel" and "appTunnel" are
  // pass-through tunnels, counted as encrypted. "system" (an apt path) and "noApp" (no client id)
  // are counted as background. "pinned" is tunnelled but not marked ssl-not-proxied, so it stays
  // listed.
  return makeRows({
      {.id = "plain", .path = "/users"},
      {.id = "lowerGet", .method = "get", .host = "API.example", .path = "/Items"},
      {.id = "post",
       .method = "POST",
       .path = "/orders",
       .status = 201,
       .responseType = "application/json"},
      {.id = "tunnel",
       .method = "CONNECT",
       .host = "secret.example",
       .status = std::nullopt,
       .state = State::tunnelled,
       .detail = "ssl-not-proxied",
       .note = "ssl-bypass"},
      {.id = "pinned",
       .method = "CONNECT",
       .host = "bank.example",
       .status = std::nullopt,
       .state = State::tunnelled,
       .detail = "pinned \u2014 app rejected our certificate"},
      {.id = "system",
       .host = "updates.example",
       .path = "/apt",
       .appID = "/usr/lib/apt/methods/http"},
      {.id = "noApp", .host = "orphan.example", .appID = std::nullopt},
      {.id = "notFound", .path = "/missing", .status = 404},
      {.id = "crash", .path = "/boom", .status = 503, .responseType = "text/html; charset=utf-8"},
      {.id = "failed",
       .host = "down.example",
       .status = std::nullopt,
       .state = State::failed,
       .detail = "origin unreachable: refused"},
      {.id = "cli", .host = "cli.example", .appID = "/usr/bin/curl", .scheme = "http"},
      {.id = "appTunnel",
       .method = "CONNECT",
       .host = "cli-secret.example",
       .status = std::nullopt,
       .state = State::tunnelled,
       .appID = "/usr/bin/curl",
       .detail = "ssl-not-proxied"},
  });
}

}  // namespace

class TrafficPipelineTest : public QObject {
  Q_OBJECT

 private slots:
  // hitIDs names the rows the full-text search is pretended to have matched. expected is the
  // listed ids in display order, and the last two columns are the noise counts.
  void pipeline_data() {
    QTest::addColumn<TrafficQuery>("query");
    QTest::addColumn<QStringList>("hitIDs");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<qint64>("hiddenEncrypted");
    QTest::addColumn<qint64>("hiddenSystem");

    // base sorts by seq ascending, so every expected list can be written in fixture order. with
    // copies base and applies one change to it.
    auto base = [] {
      TrafficQuery query;
      query.sort = {TrafficColumn::seq, true};
      return query;
    };
    auto with = [&](auto change) {
      TrafficQuery query = base();
      change(query);
      return query;
    };
    // Defaults: both noise switches on. Hidden: the pass-through tunnels and the system and
    // unattributed rows; the pinned refusal stays.
    QStringList visible{"plain",    "lowerGet", "post",   "pinned",
                        "notFound", "crash",    "failed", "cli"};
    // With the defaults, 12 rows minus 2 encrypted and 2 background rows leaves 8 listed.
    QTest::newRow("all traffic, defaults")
        << base() << QStringList{} << visible << qint64(2) << qint64(2);
    QStringList newestFirst = visible;
    std::reverse(newestFirst.begin(), newestFirst.end());
    // An unset TrafficSort lists newest first, which here is the default list reversed.
    QTest::newRow("default order is newest first")
        << with([](TrafficQuery& q) { q.sort = TrafficSort{}; }) << QStringList{} << newestFirst
        << qint64(2) << qint64(2);
    QTest::newRow("noise off lists everything")
        << with([](TrafficQuery& q) { q.hideEncrypted = q.hideSystem = false; }) << QStringList{}
        << QStringList{"plain", "lowerGet", "post",  "tunnel", "pinned", "system",
                       "noApp", "notFound", "crash", "failed", "cli",    "appTunnel"}
        << qint64(0) << qint64(0);
    QTest::newRow("only encrypted hidden")
        << with([](TrafficQuery& q) { q.hideSystem = false; }) << QStringList{}
        << QStringList{"plain", "lowerGet", "post",  "pinned", "system",
                       "noApp", "notFound", "crash", "failed", "cli"}
        << qint64(2) << qint64(0);
    // "GET" also keeps lowerGet's "get". The CONNECT tunnels already fail the method filter, so
    // they add nothing to the encrypted count, while the system and noApp GETs are still counted:
    // the counts cover only rows that pass the other filters.
    QTest::newRow("method filter ignores case")
        << with([](TrafficQuery& q) { q.methodFilter = "GET"; }) << QStringList{}
        << QStringList{"plain", "lowerGet", "notFound", "crash", "failed", "cli"} << qint64(0)
        << qint64(2);
    QTest::newRow("5xx") << with([](TrafficQuery& q) { q.status = TrafficFilter::serverError; })
                         << QStringList{} << QStringList{"crash"} << qint64(0) << qint64(0);
    // "failed" passes with no status at all, because its state is failed.
    QTest::newRow("errors: failed and 4xx/5xx")
        << with([](TrafficQuery& q) { q.status = TrafficFilter::errors; }) << QStringList{}
        << QStringList{"notFound", "crash", "failed"} << qint64(0) << qint64(0);
    // Only post carries an application/json Content-Type; crash's text/html does not make it JSON.
    QTest::newRow("kind json") << with([](TrafficQuery& q) { q.kind = ContentKind::json; })
                               << QStringList{} << QStringList{"post"} << qint64(0) << qint64(0);
    // A refused certificate was read by nobody: not decrypted, though https without a bypass note.
    QTest::newRow("decrypted leaves tunnelled rows out")
        << with([](TrafficQuery& q) { q.kind = ContentKind::decrypted; }) << QStringList{}
        << QStringList{"plain", "lowerGet", "post", "notFound", "crash", "failed"} << qint64(0)
        << qint64(2);
    // The spaces and tab around the query are trimmed, and the host matches regardless of case.
    // down.example and cli.example do not contain api.example, so "failed" and "cli" drop out.
    QTest::newRow("search finds host in any case")
        << with([](TrafficQuery& q) { q.search = "  api.EXAMPLE\t"; }) << QStringList{}
        << QStringList{"plain", "lowerGet", "post", "notFound", "crash"} << qint64(0) << qint64(0);
    // "40" matches the digits of notFound's 404.
    QTest::newRow("search by status digits")
        << with([](TrafficQuery& q) { q.search = "40"; }) << QStringList{}
        << QStringList{"notFound"} << qint64(0) << qint64(0);
    // A full-text hit does not bypass the noise filter: the hit on "tunnel" leaves it hidden and
    // adds 1 to the encrypted count.
    QTest::newRow("search keeps full-text hits")
        << with([](TrafficQuery& q) { q.search = "needle"; }) << QStringList{"crash", "tunnel"}
        << QStringList{"crash"} << qint64(1) << qint64(0);
    QTest::newRow("blank search is no search")
        << with([](TrafficQuery& q) { q.search = "   "; }) << QStringList{} << visible << qint64(2)
        << qint64(2);
    // Scoping to one app turns the noise filter off, so curl's pass-through tunnel is listed and
    // nothing is counted.
    QTest::newRow("app scope shows its tunnels; no noise")
        << with([](TrafficQuery& q) { q.sidebar = SidebarItem::app("/usr/bin/curl", "curl"); })
        << QStringList{} << QStringList{"cli", "appTunnel"} << qint64(0) << qint64(0);
    // When the scoped app is decrypted, its pass-through tunnel is dropped outright rather than
    // counted as hidden.
    QTest::newRow("decrypted app loses its pass-through rows") << with([](TrafficQuery& q) {
      q.sidebar = SidebarItem::app("/usr/bin/curl", "curl");
      q.isAppDecrypted = [](const std::string& id) { return id == "/usr/bin/curl"; };
    }) << QStringList{} << QStringList{"cli"} << qint64(0) << qint64(0);
    // With the encrypted switch off, the decrypted app's tunnel stays listed.
    QTest::newRow("decrypted app keeps them with the switch off") << with([](TrafficQuery& q) {
      q.sidebar = SidebarItem::app("/usr/bin/curl", "curl");
      q.isAppDecrypted = [](const std::string&) { return true; };
      q.hideEncrypted = false;
    }) << QStringList{} << QStringList{"cli", "appTunnel"} << qint64(0)
                                                                  << qint64(0);
    // Only lowerGet's host is exactly "API.example"; the lower-case api.example rows do not match.
    QTest::newRow("domain scope is case-sensitive")
        << with([](TrafficQuery& q) { q.sidebar = SidebarItem::domain("API.example"); })
        << QStringList{} << QStringList{"lowerGet"} << qint64(0) << qint64(0);
    // A domain scope also skips the noise filter, so the pass-through tunnel to that host is
    // listed.
    QTest::newRow("domain scope shows system and tunnelled rows")
        << with([](TrafficQuery& q) { q.sidebar = SidebarItem::domain("secret.example"); })
        << QStringList{} << QStringList{"tunnel"} << qint64(0) << qint64(0);
    // A sidebar screen that is neither an app nor a domain lists all twelve rows and counts
    // nothing.
    QTest::newRow("another screen keeps all rows, noise off")
        << with([](TrafficQuery& q) { q.sidebar = SidebarItem::of(SidebarItem::Case::rules); })
        << QStringList{}
        << QStringList{"plain", "lowerGet", "post",  "tunnel", "pinned", "system",
                       "noApp", "notFound", "crash", "failed", "cli",    "appTunnel"}
        << qint64(0) << qint64(0);
    // No sidebar selection behaves like the defaults: the same 8 rows and counts of 2 and 2.
    QTest::newRow("no selection runs the noise filter")
        << with([](TrafficQuery& q) { q.sidebar = std::nullopt; }) << QStringList{} << visible
        << qint64(2) << qint64(2);
    // notFound and crash share api.example, so they keep seq order, and down.example sorts after
    // them.
    QTest::newRow("sort by host ascending, ties keep order") << with([](TrafficQuery& q) {
      q.sort = {TrafficColumn::host, true};
      q.status = TrafficFilter::errors;
    }) << QStringList{} << QStringList{"notFound", "crash", "failed"}
                                                             << qint64(0) << qint64(0);
    // Sorted descending, 503 comes before 404, and failed, which has no status, goes last.
    QTest::newRow("sort by status descending, absent last") << with([](TrafficQuery& q) {
      q.sort = {TrafficColumn::status, false};
      q.status = TrafficFilter::errors;
    }) << QStringList{} << QStringList{"crash", "notFound", "failed"}
                                                            << qint64(0) << qint64(0);
  }

  // Each listed id gets a hit on the body field, and the pipeline runs over a fresh fixture.
  void pipeline() {
    QFETCH(TrafficQuery, query);
    QFETCH(QStringList, hitIDs);
    QFETCH(QStringList, expected);
    QFETCH(qint64, hiddenEncrypted);
    QFETCH(qint64, hiddenSystem);
    auto rows = fixture();
    std::map<std::string, SearchHit> hits;
    for (const auto& id : hitIDs) hits[id.toStdString()] = SearchHit{{SearchField::body}};
    auto result = TrafficPipeline::filteredRows(rows, query, hits);
    QCOMPARE(idsOf(result.rows), expected);
    QCOMPARE(result.hiddenEncrypted, hiddenEncrypted);
    QCOMPARE(result.hiddenSystem, hiddenSystem);
  }

  // The range edges: 399 is not an error, 499 is a client error but 500 is not, 600 still passes
  // the server-error filter, a failed row without a status is an error but not a server error, and
  // method filters ignore case.
  void statusPassesAtTheBoundaries() {
    struct Case {
      TrafficFilter filter;
      std::optional<int64_t> status;
      State state;
      std::string method;
      bool passes;
    };
    const Case cases[] = {
        {TrafficFilter::errors, std::nullopt, State::failed, "GET", true},
        {TrafficFilter::errors, 503, State::completed, "GET", true},
        {TrafficFilter::errors, 399, State::completed, "GET", false},
        {TrafficFilter::clientError, 499, State::completed, "GET", true},
        {TrafficFilter::clientError, 500, State::completed, "GET", false},
        {TrafficFilter::clientError, std::nullopt, State::completed, "GET", false},
        {TrafficFilter::serverError, 600, State::completed, "GET", true},
        {TrafficFilter::serverError, std::nullopt, State::failed, "GET", false},
        {TrafficFilter::get, 200, State::completed, "get", true},
        {TrafficFilter::get, 200, State::completed, "POST", false},
        {TrafficFilter::post, 200, State::completed, "Post", true},
    };
    for (const auto& c : cases) {
      auto row = makeRow({.id = "r", .method = c.method, .status = c.status, .state = c.state}, 1);
      // No kind, an empty query and no hits, so only the status filter can drop the row.
      auto kept = filterTransactions({&row}, c.filter, std::nullopt, "", {});
      QVERIFY2(kept.size() == (c.passes ? 1u : 0u),
               qPrintable(QString("filter %1 status %2 method %3")
                              .arg(int(c.filter))
                              .arg(c.status.value_or(-1))
                              .arg(QString::fromStdString(c.method))));
    }
  }

  void kindAndSearchPasses() {
    struct Case {
      RowSpec spec;
      std::optional<ContentKind> kind;
      std::string query;
      bool hit;
      bool passes;
    };
    const Case cases[] = {
        {{.id = "a", .note = "ssl-bypass"}, ContentKind::decrypted, "", false, false},
        {{.id = "a"}, ContentKind::decrypted, "", false, true},
        {{.id = "a", .scheme = "HTTPS"}, ContentKind::https, "", false, false},
        {{.id = "a", .scheme = "HTTPS"}, ContentKind::decrypted, "", false, false},
        {{.id = "a", .scheme = "http"}, ContentKind::http, "", false, true},
        {{.id = "a", .responseType = "image/svg+xml"}, ContentKind::image, "", false, true},
        {{.id = "a"}, ContentKind::json, "", false, false},
        {{.id = "a", .method = "get"}, std::nullopt, " GET ", false, true},
        {{.id = "a", .status = std::nullopt}, std::nullopt, "0", false, true},
        {{.id = "a", .status = 200}, std::nullopt, "0", false, true},
        {{.id = "a", .status = 311}, std::nullopt, "0", false, false},
        {{.id = "a"}, std::nullopt, "nowhere", true, true},
        {{.id = "a"}, std::nullopt, "nowhere", false, false},
        {{.id = "a", .path = "/Caf\u00c9"}, std::nullopt, "caf\u00e9", false, true},
        // Line breaks are not trimmed: the query keeps them and finds nothing.
        {{.id = "a"}, std::nullopt, "api\n", false, false},
    };
    // The case index goes into the failure message, so a failing row can be found in the table.
    int index = 0;
    for (const auto& c : cases) {
      auto row = makeRow(c.spec, 1);
      std::map<std::string, SearchHit> hits;
      if (c.hit) hits["a"] = SearchHit{{SearchField::body}};
      auto kept = filterTransactions({&row}, TrafficFilter::all, c.kind, c.query, hits);
      QVERIFY2(kept.size() == (c.passes ? 1u : 0u), qPrintable(QString("case %1").arg(index)));
      ++index;
    }
  }

  // Two desktop entries go under the test data home. indexer sets NoDisplay in its Desktop Entry
  // group; the editor sets it only in an action group, and it sits in a subdirectory whose name
  // joins its id as "org-example-editor".
  void systemServicesReadPathsAndHiddenDesktopEntries() {
    auto applications = AppTestEnvironment::dataHome() / "applications";
    std::filesystem::create_directories(applications / "org");
    std::ofstream(applications / "indexer.desktop")
        << "[Desktop Entry]\nType=Application\nName=Indexer\nExec=/opt/indexer\nNoDisplay=true\n";
    std::ofstream(applications / "org" / "example-editor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Editor\nExec=/opt/editor\n"
           "[Desktop Action x]\nNoDisplay=true\n";
    struct Case {
      std::optional<std::string> appID;
      bool system;
    };
    // Clients under /usr/libexec, /usr/lib, /usr/sbin, /sbin and /lib count as system, and so does
    // a missing id; /usr/bin and home paths do not. Of the desktop ids, only the one whose entry
    // group itself hides it counts as system.
    const Case cases[] = {
        {std::nullopt, true},
        {"/usr/libexec/tracker-miner-fs", true},
        {"/usr/lib/apt/methods/http", true},
        {"/usr/sbin/cupsd", true},
        {"/sbin/dhclient", true},
        {"/lib/systemd/systemd-resolved", true},
        {"/usr/bin/curl", false},
        {"/home/me/bin/tool", false},
        {"indexer", true},
        {"org-example-editor", false},
        {"not.installed.App", false},
    };
    for (const auto& c : cases) {
      QVERIFY2(SystemServices::isSystemClient(c.appID) == c.system,
               c.appID ? c.appID->c_str() : "none");
    }
    // A verdict is kept for the life of the process: an entry installed later changes nothing.
    std::ofstream(applications / "not.installed.App.desktop")
        << "[Desktop Entry]\nType=Application\nName=Late\nExec=/opt/late\nHidden=true\n";
    // Hidden=true was written after "not.installed.App" was already judged, and the earlier
    // verdict still stands.
    QVERIFY(!SystemServices::isSystemClient(std::string("not.installed.App")));
  }

  // "both" is a pass-through tunnel from a libexec daemon. It is counted once, as background,
  // along with the unattributed "orphan", which leaves 1 encrypted ("tunnel"); "pinned" stays
  // listed.
  void noiseCountsARowOnceAndHiddenRowsFollowTheSystemSwitch() {
    auto rows = makeRows({
        {.id = "both",
         .status = std::nullopt,
         .state = State::tunnelled,
         .appID = "/usr/libexec/daemon",
         .detail = "ssl-not-proxied"},
        {.id = "tunnel",
         .status = std::nullopt,
         .state = State::tunnelled,
         .detail = "ssl-not-proxied"},
        {.id = "pinned", .status = std::nullopt, .state = State::tunnelled, .detail = "pinned"},
        {.id = "orphan", .status = std::nullopt, .state = State::tunnelled, .appID = std::nullopt},
    });
    auto result = NoiseFilter{true, true}.apply(refsOf(rows));
    QCOMPARE(idsOf(result.rows), QStringList{"pinned"});
    QCOMPARE(result.hiddenSystem, 2);
    QCOMPARE(result.hiddenEncrypted, 1);
    // With the system switch on, rows already hidden as background are left out of the encrypted
    // list. With it off, every tunnel except the pinned one is listed.
    QCOMPARE(idsOf(TrafficPipeline::hiddenEncryptedRows(rows, true)), QStringList{"tunnel"});
    QCOMPARE(idsOf(TrafficPipeline::hiddenEncryptedRows(rows, false)),
             (QStringList{"both", "tunnel", "orphan"}));
    // With both switches off, nothing is hidden or counted.
    auto none = NoiseFilter{false, false}.apply(refsOf(rows));
    QCOMPARE(none.rows.size(), rows.size());
    QCOMPARE(none.hiddenSystem + none.hiddenEncrypted, 0);
  }

  // A sidebar scope, the encrypted switch and a whitespace-only search leave the query unfiltered.
  // Any real search text, status filter, kind or method filter makes it filtered.
  void unfilteredIgnoresSidebarNoiseAndBlankSearch() {
    TrafficQuery query;
    query.sidebar = SidebarItem::app("x", "X");
    query.hideEncrypted = false;
    query.search = " \t ";
    QVERIFY(TrafficPipeline::isUnfiltered(query));
    for (auto change : std::vector<std::function<void(TrafficQuery&)>>{
             [](TrafficQuery& q) { q.search = " a"; },
             [](TrafficQuery& q) { q.status = TrafficFilter::errors; },
             [](TrafficQuery& q) { q.kind = ContentKind::css; },
             [](TrafficQuery& q) { q.methodFilter = "GET"; }}) {
      TrafficQuery narrowed = query;
      change(narrowed);
      QVERIFY(!TrafficPipeline::isUnfiltered(narrowed));
    }
  }
};

WIRELARK_APP_TEST_MAIN(TrafficPipelineTest)
#include "traffic_pipeline_test.moc"
