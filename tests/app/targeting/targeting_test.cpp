/*
 * Tests for choosing which application's traffic to look at: merging candidate apps from traffic,
 * running desktop programs and earlier sessions, the scope bar's summary and buttons, the target
 * menu, the page shown when nothing is readable, and replaying a request. Each slot builds its own
 * input by hand (rows from the row helper, desktop entries on disk, a local origin or a raw
 * socket) and compares the result with what is expected. The class holds no members, so slots
 * depend on no order between them.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/local_origin.h"
#include "app/targeting/app_candidates.h"
#include "app/targeting/app_scope_bar.h"
#include "app/targeting/app_target_menu.h"
#include "app/targeting/app_targeting.h"
#include "app/targeting/nothing_readable_view.h"
#include "app/targeting/running_applications.h"
#include "app/traffic/request_replayer.h"
#include "shared/base/unique_fd.h"

using namespace wirelark;
using namespace wirelark::testing;
namespace fs = std::filesystem;

namespace {

// Builds one captured transaction from a sequence number and a host, with every other constructor
// field fixed, then sets state, detail and client app; an omitted optional stays empty, which is
// how a row from an unknown app is made.
Transaction row(int64_t seq, const std::string& host, Transaction::State state,
                std::optional<std::string> detail = std::nullopt,
                std::optional<std::string> appID = std::nullopt,
                std::optional<std::string> appName = std::nullopt) {
  Transaction t("id-" + std::to_string(seq), "s", seq, TimePoint{}, "https", "GET", host, host, "/",
                "1.1", "127.0.0.1");
  t.state = state;
  t.stateDetail = std::move(detail);
  t.clientAppID = std::move(appID);
  t.clientApp = std::move(appName);
  return t;
}

// The pointers address the elements of rows, so that vector must outlive the result and must not
// grow while it is in use.
std::vector<const Transaction*> pointers(const std::vector<Transaction>& rows) {
  std::vector<const Transaction*> result;
  for (const auto& r : rows) result.push_back(&r);
  return result;
}

}  // namespace

class TargetingTest : public QObject {
  Q_OBJECT

 private slots:
  void candidatesMergeTrafficAndRunningAndSortByName() {
    std::vector<AppGroup> traffic = {{"/usr/bin/zsh-tool", "zeta", 4, 9},
                                     {"org.example.Both", "Both App", 2, 8},
                                     {"/usr/bin/curl", "curl", 1, 7}};
    std::vector<RunningApplication> running = {{"org.example.Both", "Both (running)"},
                                               {"org.example.Editor", "editor"},
                                               {"org.example.Quiet", ""},
                                               {"org.gnome.Nautilus", "Files"},
                                               {"own.id", "Wirelark"},
                                               {"org.example.Editor2", "Editor"}};
    // Both excluded identifiers occur only among running programs, so both vanish;
    // org.example.Both, in both inputs, appears once with the traffic's name and count rather than
    // the running name.
    auto list = AppCandidates::list(traffic, running, {"org.gnome.Nautilus", "own.id"});
    // Expected order is by name ignoring case (Both App, curl, editor, Editor, org.example.Quiet,
    // zeta); apps known only from running programs carry 0, and the traffic groups' fourth value
    // does not reach the candidates.
    std::vector<AppCandidate> expected = {
        {"org.example.Both", "Both App", 2},
        {"/usr/bin/curl", "curl", 1},
        // Equal names ignoring case keep their input order.
        {"org.example.Editor", "editor", 0},
        {"org.example.Editor2", "Editor", 0},
        // No name: the identifier stands in.
        {"org.example.Quiet", "org.example.Quiet", 0},
        {"/usr/bin/zsh-tool", "zeta", 4},
    };
    QCOMPARE(list, expected);
    // Exclusions never drop an application from the traffic.
    auto kept = AppCandidates::list({{"own.id", "Wirelark", 3, 1}}, {}, {"own.id"});
    QCOMPARE(kept.size(), size_t(1));
  }

  // Applications seen earlier join the list only when it lacks them, marked, in name order.
  void appsSeenEarlierJoinTheCandidates() {
    std::vector<AppCandidate> listed = {{"/usr/bin/curl", "curl", 0}, {"org.example.Z", "zed", 2}};
    std::vector<AppCandidate> earlier = {{"/usr/bin/curl", "curl", 0, true},
                                         {"/usr/bin/python3.11", "python3", 0, true},
                                         {"/usr/bin/aria2c", "Aria", 0, true}};
    // curl is in both lists, so the listed entry wins and stays unmarked; aria2c and python3 are
    // new, so they come in marked and take their places by name.
    std::vector<AppCandidate> expected = {{"/usr/bin/aria2c", "Aria", 0, true},
                                          {"/usr/bin/curl", "curl", 0, false},
                                          {"/usr/bin/python3.11", "python3", 0, true},
                                          {"org.example.Z", "zed", 2, false}};
    QCOMPARE(AppCandidates::withEarlier(listed, earlier), expected);
    // With no earlier apps, the listed candidates come back unchanged.
    QCOMPARE(AppCandidates::withEarlier(listed, {}), listed);
  }

  void runningApplicationsAreThisUsersDesktopPrograms() {
    // A program of our own, started by a desktop entry menus show, and one by a hidden entry.
    fs::path folder = AppTestEnvironment::root() / "programs";
    // Copies of /bin/sleep give each desktop entry's Exec line a program path that no other
    // process runs.
    fs::create_directories(folder);
    fs::copy_file("/bin/sleep", folder / "visible-tool", fs::copy_options::overwrite_existing);
    fs::copy_file("/bin/sleep", folder / "hidden-tool", fs::copy_options::overwrite_existing);
    fs::path applications = AppTestEnvironment::dataHome() / "applications";
    fs::create_directories(applications);
    // The visible entry's Exec line ends with the %U field code and the hidden one has none;
    // NoDisplay=true is what marks the second entry as hidden.
    std::ofstream(applications / "org.example.Visible.desktop")
        << "[Desktop Entry]\nType=Application\nName=Visible Tool\nExec="
        << (folder / "visible-tool").string() << " %U\n";
    std::ofstream(applications / "org.example.Hidden.desktop")
        << "[Desktop Entry]\nType=Application\nName=Hidden Tool\nNoDisplay=true\nExec="
        << (folder / "hidden-tool").string() << "\n";
    // Two instances of the visible tool and one of the hidden tool, each sleeping 60 seconds so
    // they are all still running when the list is read.
    QProcess first, second, hidden;
    for (auto* process : {&first, &second}) {
      process->start(QString::fromStdString((folder / "visible-tool").string()), {"60"});
      QVERIFY(process->waitForStarted());
    }
    hidden.start(QString::fromStdString((folder / "hidden-tool").string()), {"60"});
    QVERIFY(hidden.waitForStarted());

    RunningApplications running;
    auto apps = running.list();
    int visible = 0;
    for (const auto& app : apps) {
      if (app.id == "org.example.Visible") {
        ++visible;
        QCOMPARE(app.name, std::string("Visible Tool"));
      }
      QVERIFY(app.id != "org.example.Hidden");
    }
    // Two instances, one candidate.
    QCOMPARE(visible, 1);
    QVERIFY(RunningApplications::isHiddenEntry(applications / "org.example.Hidden.desktop"));
    auto excluded = running.excluded();
    // Nautilus must be on the excluded list even though this test started nothing of it.
    QVERIFY(std::find(excluded.begin(), excluded.end(), "org.gnome.Nautilus") != excluded.end());
    // Kill and reap all three so that no sleep process outlives the test.
    for (auto* process : {&first, &second, &hidden}) {
      process->kill();
      process->waitForFinished();
    }
  }

  void scopeSummaryCountsRequestsHostsAndUnreadRows() {
    using S = Transaction::State;
    std::vector<Transaction> one = {row(1, "a.test", S::completed)};
    std::vector<Transaction> tunnels = {row(1, "t.test", S::tunnelled),
                                        row(2, "t.test", S::tunnelled),
                                        row(3, "t.test", S::tunnelled)};
    std::vector<Transaction> mixed = {row(1, "a.test", S::completed),
                                      row(2, "b.test", S::tunnelled),
                                      row(3, "p.test", S::tunnelled, "pinned"),
                                      row(4, "q.test", S::tunnelled, "pinned: refused")};
    QString dot = QString::fromUtf8(" \u00b7 ");
    // Each case gives the rows (null for none), whether the app is decrypted, whether capture
    // runs, and the expected text. With no rows only the capture flag matters; decrypting drops
    // the "all encrypted" tail from tunnels; in the mixed rows the plain tunnel to b.test counts
    // as encrypted, while the two tunnels with a pinned detail count as hosts that refused the
    // certificate.
    struct Case {
      const std::vector<Transaction>* rows;
      bool decrypted;
      bool capturing;
      QString summary;
    } cases[] = {
        {nullptr, false, true, "Waiting for its first request"},
        {nullptr, false, false, "Not capturing"},
        {&one, false, true, "1 request" + dot + "1 host"},
        {&tunnels, false, true, "3 requests" + dot + "1 host" + dot + "all encrypted"},
        {&tunnels, true, true, "3 requests" + dot + "1 host"},
        {&mixed, false, true,
         "4 requests" + dot + "4 hosts" + dot + "1 encrypted" + dot +
             "2 hosts refused the certificate"},
    };
    for (const auto& c : cases) {
      // A null case becomes an empty row list rather than a null dereference.
      auto rows = c.rows ? pointers(*c.rows) : std::vector<const Transaction*>{};
      QCOMPARE(AppTargeting::scopeSummary(rows, c.decrypted, c.capturing), c.summary);
    }
  }

  void scopeBarShowsTheActionThatFits() {
    // The first three flags are input; the last four say which of start, decrypt, the decrypting
    // label and stop should be visible.
    struct Case {
      bool capturing, decrypted, listed;
      bool start, decrypt, decrypting, stop;
    } cases[] = {
        {false, true, true, true, false, false, false},
        {true, false, false, false, true, false, false},
        {true, true, true, false, false, true, true},
        // Decrypted only through "decrypt everything": nothing to stop for this app.
        {true, true, false, false, false, true, false},
    };
    // One bar serves every case, so each setContent must also hide what the previous case showed.
    AppScopeBar bar;
    int decrypts = 0;
    for (const auto& c : cases) {
      AppScopeBar::Content content;
      content.appID = "/usr/bin/curl";
      content.name = "curl";
      content.isCapturing = c.capturing;
      content.isDecrypted = c.decrypted;
      content.isListed = c.listed;
      content.onDecrypt = [&] { ++decrypts; };
      bar.setContent(content);
      // isHidden reads the widget's own flag, which is meaningful although the bar is never shown,
      // where isVisible would be false for all of them.
      QCOMPARE(!bar.startButton()->isHidden(), c.start);
      QCOMPARE(!bar.decryptButton()->isHidden(), c.decrypt);
      QCOMPARE(!bar.decryptingLabel()->isHidden(), c.decrypting);
      QCOMPARE(!bar.stopButton()->isHidden(), c.stop);
    }
    // The button text takes the name from the last content set.
    QCOMPARE(bar.decryptButton()->text(), QString("Decrypt Everything from curl"));
    // The click runs the onDecrypt of the last content, so the counter rises exactly once.
    bar.decryptButton()->click();
    QCOMPARE(decrypts, 1);
  }

  void targetMenuSectionsAndChoices() {
    AppTargetMenu menu;
    std::vector<std::optional<AppCandidate>> chosen;
    menu.onSelect = [&](const std::optional<AppCandidate>& c) { chosen.push_back(c); };
    // With nothing selected the button reads "All Apps"; apps with a nonzero count go under
    // "Sending Requests" and Beta, with 0, under "Running".
    menu.setContent(std::nullopt, {{"a", "Alpha", 3}, {"b", "Beta", 0}, {"c", "Gamma", 1}});
    QCOMPARE(menu.text(), QString("All Apps"));
    QStringList items;
    for (auto* action : menu.menu()->actions()) items << action->text();
    QCOMPARE(items,
             (QStringList{"All Apps", "Sending Requests", "Alpha", "Gamma", "Running", "Beta"}));
    // Section headers are actions too, so index 0 is "All Apps" and index 5 is Beta.
    menu.menu()->actions()[0]->trigger();
    menu.menu()->actions()[5]->trigger();
    QCOMPARE(chosen.size(), size_t(2));
    // Choosing "All Apps" reports an empty optional, meaning no app.
    QVERIFY(!chosen[0]);
    QCOMPARE(chosen[1]->id, std::string("b"));
    // With Beta selected and nothing sending, the "Sending Requests" section disappears.
    menu.setContent(AppCandidate{"b", "Beta", 0}, {{"b", "Beta", 0}});
    QCOMPARE(menu.text(), QString("Beta"));
    items.clear();
    for (auto* action : menu.menu()->actions()) items << action->text();
    QCOMPARE(items, (QStringList{"All Apps", "Running", "Beta"}));
  }

  void nothingReadableListsHiddenHostsAndDecryptsThem() {
    using S = Transaction::State;
    std::vector<Transaction> hidden = {
        row(7, "late.test", S::tunnelled, "ssl-not-proxied", "/usr/bin/curl", "curl"),
        row(3, "early.test", S::tunnelled, "ssl-not-proxied"),
        row(9, "late.test", S::tunnelled, "ssl-not-proxied", "org.other", "Other"),
        row(2, "late.test", S::tunnelled, "ssl-not-proxied"),
    };
    // Rows are grouped by host: late.test's three rows make one candidate, listed first and
    // carrying curl's identity even though one of its rows came from org.other; early.test's only
    // row has no app, so it has no app name.
    auto candidates = NothingReadableView::candidates(pointers(hidden));
    QCOMPARE(candidates.size(), size_t(2));
    QCOMPARE(candidates[0],
             (NothingReadableView::Candidate{"late.test", std::string("/usr/bin/curl"),
                                             std::string("curl"), 3, 2}));
    QCOMPARE(candidates[1].host, std::string("early.test"));
    QVERIFY(!candidates[1].appName);

    struct SubtitleCase {
      bool trusted;
      int system;
      const char* tail;
    } subtitles[] = {
        {true, 0, "shows only that."},
        {true, 1, " 1 request from system services is hidden too."},
        {true, 3, " 3 requests from system services are hidden too."},
        {false, 0, "Trusting it takes one click."},
    };
    for (const auto& c : subtitles) {
      // The expected tail doubles as the failure message, naming the case that failed.
      QVERIFY2(NothingReadableView::subtitle(c.trusted, c.system).endsWith(c.tail), c.tail);
    }

    NothingReadableView view;
    std::vector<std::string> decrypted;
    bool showAll = false;
    NothingReadableView::Content content;
    content.hiddenRows = pointers(hidden);
    // Returning true reports the decrypt as accepted; the view then marks only that host as
    // decrypting.
    content.onDecrypt = [&](const std::string& host) {
      decrypted.push_back(host);
      return true;
    };
    content.onShowAll = [&] { showAll = true; };
    view.setContent(content);
    view.resize(700, 700);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCOMPARE(view.titleLabel()->text(), QString("What are you debugging?"));
    // The count is of hosts, two, not of the four hidden rows.
    QCOMPARE(view.hostsToggle()->text(), QString("Or decrypt individual hosts (2)"));
    // The host list starts collapsed until the toggle is clicked.
    QVERIFY(!view.hostList()->isVisible());
    view.hostsToggle()->click();
    QVERIFY(view.hostList()->isVisible());
    auto captions = view.hostList()->findChildren<QLabel*>("hostCaption");
    QCOMPARE(captions.size(), 2);
    QCOMPARE(captions[0]->text(), QString::fromUtf8("curl \u00b7 3 connections"));
    // The host without an app reads "Unknown app", and a single connection takes the singular.
    QCOMPARE(captions[1]->text(), QString::fromUtf8("Unknown app \u00b7 1 connection"));
    QTest::mouseClick(view.decryptButton("early.test"), Qt::LeftButton);
    QCOMPARE(decrypted, std::vector<std::string>{"early.test"});
    QVERIFY(view.showsDecrypting("early.test"));
    QVERIFY(!view.showsDecrypting("late.test"));
    QVERIFY(view.decryptButton("late.test") != nullptr);
    QCOMPARE(view.secondaryButton()->text(), QString("Show Everything Anyway"));
    view.secondaryButton()->click();
    QVERIFY(showAll);
    // Only system services hidden: no host list.
    content.hiddenRows.clear();
    content.hiddenSystem = 2;
    view.setContent(content);
    // With no hidden rows, setting the content again leaves no toggle at all, not a hidden one.
    QVERIFY(view.hostsToggle() == nullptr);
    QVERIFY(
        view.subtitleLabel()->text().endsWith("2 requests from system services are hidden too."));
  }

  void replayKeepsTheRightHeadersAndBody() {
    // Host and Content-Length come in odd letter case to show they are dropped whatever their
    // case, while the duplicated X-Twice keeps both values in order.
    std::vector<HeaderPair> headers = {{"HOST", "a.test"},
                                       {"Accept", "*/*"},
                                       {"content-LENGTH", "5"},
                                       {"X-Twice", "1"},
                                       {"X-Twice", "2"}};
    // POST keeps its body while GET and HEAD lose it, yet the lowercase "get" keeps it; an empty
    // body is sent as no body, and a missing one stays missing.
    struct Case {
      const char* method;
      std::optional<std::string> body;
      std::optional<std::string> sent;
    } cases[] = {
        {"POST", "hello", "hello"},      {"GET", "hello", std::nullopt},
        {"HEAD", "hello", std::nullopt}, {"get", "hello", "hello"},
        {"POST", "", std::nullopt},      {"PUT", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
      auto prepared = RequestReplayer::prepare(c.method, headers, c.body);
      QCOMPARE(prepared.body, c.sent);
      QCOMPARE(prepared.headers,
               (std::vector<HeaderPair>{{"Accept", "*/*"}, {"X-Twice", "1"}, {"X-Twice", "2"}}));
    }
  }

  void replayReportsAnswersAsSentAndSilenceAsFailed() {
    // An origin that answers every request with status 500 and the body "broken".
    LocalOrigin failing(AppTestEnvironment::root() / "origin500",
                        LocalOrigin::Options{.body = "broken", .status = 500});
    std::optional<RequestReplayer::Outcome> outcome;
    RequestReplayer::Options direct;
    // No proxies, so the replay goes straight to the origin instead of through the capture.
    direct.proxies = [] { return ReplayProxies{}; };
    RequestReplayer::send(
        this, "GET", failing.url("/x"), {}, std::nullopt,
        [&](const RequestReplayer::Outcome& result) { outcome = result; }, direct);
    QVERIFY(waitFor([&] { return outcome.has_value(); }));
    // A 500 is still an answer, so the outcome holds no failure text; if it does, that text
    // becomes the failure message.
    QVERIFY2(!outcome->has_value(), outcome->value_or("").c_str());
    // The origin must have seen exactly one request, so the replay was sent once.
    QVERIFY(waitFor([&] { return failing.requests() == 1; }));

    // An origin that accepts and never answers: the time-out ends it as a failure.
    UniqueFd silent(::socket(AF_INET, SOCK_STREAM, 0));
    // The zeroed address leaves port 0, so bind takes a free loopback port that getsockname then
    // reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    QVERIFY(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), length) == 0);
    // The listening socket lets the kernel complete connections, but nothing ever accepts or reads
    // them, so no answer can come.
    QVERIFY(::listen(silent.get(), 4) == 0);
    QVERIFY(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0);
    // A 500 ms time-out keeps the wait for the failure short.
    direct.timeout = std::chrono::milliseconds(500);
    outcome.reset();
    RequestReplayer::send(
        this, "GET", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/", {},
        std::nullopt, [&](const RequestReplayer::Outcome& result) { outcome = result; }, direct);
    QVERIFY(waitFor([&] { return outcome.has_value(); }));
    // Here the outcome must hold failure text, as a time-out with no answer counts as failed.
    QVERIFY(outcome->has_value());
  }
};

WIRELARK_APP_TEST_MAIN(TargetingTest)
#include "targeting_test.moc"
