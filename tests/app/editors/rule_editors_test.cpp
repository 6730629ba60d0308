// The rule screens on the real window, with a running engine and curl through it: every edit goes
// through the one rules model, lands in "config.json" and changes what the next request gets.
#include <QElapsedTimer>
#include <QMenu>
#include <QPlainTextEdit>
#include <chrono>
#include <map>

#include "app/editors/map_local_rules_view.h"
#include "app/editors/map_remote_rules_view.h"
#include "app/editors/network_condition_view.h"
#include "app/editors/rewrite_rules_view.h"
#include "app/editors/rules_document.h"
#include "app/editors/rules_view.h"
#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/echo_origin.h"
#include "app/fixtures/local_origin.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/root_split_view.h"
#include "app/shell/wirelark_app.h"
#include "app/traffic/transaction_presentation.h"
#include "shared/rules/rules_store.h"
#include "support/build_paths.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// Clicks are added at the cursor without clearing, so text already in the field stays in front of
// what is typed.
void typeInto(QLineEdit* field, const QString& text) {
  field->setFocus();
  QTest::keyClicks(field, text);
}

// Clears with select-all and Backspace as key events, so the field sees a user edit; with empty
// text the field is only cleared.
void replaceText(QLineEdit* field, const QString& text) {
  field->setFocus();
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClicks(field, text);
}

// A click on a switch's indicator, where a user clicks it.
void clickToggle(QAbstractButton* toggle) {
  QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(6, toggle->height() / 2));
}

// Text a user pastes: the field's own edit signal, as typing gives it.
void paste(QLineEdit* field, const QString& text) {
  // setText does not emit textEdited, which Qt sends only for user edits, so the signal is sent by
  // hand to reach handlers that listen for edits.
  field->setText(text);
  emit field->textEdited(text);
}

}  // namespace

// One app is launched for the whole class, with two echo origins on separate ports and one capture
// started in initTestCase; init empties the rules before each test so no rule from one test
// changes what the next test's curl gets.
class RuleEditorsTest : public QObject {
  Q_OBJECT

 private:
  // Shared by every test function in the class; window(), controller() and document() all reach
  // through it.
  std::unique_ptr<WirelarkApp> app_;
  std::unique_ptr<EchoOrigin> origin_;
  // A second origin, so a map remote rule has somewhere other than origin_ to send requests.
  std::unique_ptr<EchoOrigin> otherOrigin_;

  RootSplitView& window() { return app_->mainWindow(); }
  ProxyController& controller() { return app_->controller(); }
  RulesDocument& document() { return app_->rules(); }

  // Switches the sidebar, then looks the screen up among the window's children; processEvents
  // afterwards lets it lay out before the test clicks into it. The result is null when no such
  // screen exists, which the callers check.
  template <typename Screen>
  Screen* show(SidebarItem::Case kind) {
    window().setSidebar(SidebarItem::of(kind));
    auto* screen = window().findChild<Screen*>();
    QCoreApplication::processEvents();
    return screen;
  }

  // -sS hides progress but still prints errors, --max-time caps each call at 60 s, and -x sends
  // the request through the controller's port so the engine sees and records it. The return value
  // is curl's exit status; 0 means the transfer completed.
  int curl(const QStringList& arguments, std::string* output = nullptr) {
    QStringList all{"-sS", "--max-time", "60", "-x",
                    QString("http://127.0.0.1:%1").arg(controller().state().port)};
    all << arguments;
    return runTool("curl", all, output);
  }

  // The default host localhost is what the rules in these tests name, so requests built here match
  // them.
  QString url(EchoOrigin& origin, const std::string& path, const std::string& host = "localhost") {
    return QString::fromStdString(origin.url(host, path));
  }

  // Polls the window's store until a row matches; false when waitFor's default 30 s pass without
  // one.
  bool recorded(const std::function<bool(const Transaction&)>& match) {
    return waitFor([&] {
      for (const auto& row : window().store().transactions()) {
        if (match(row)) return true;
      }
      return false;
    });
  }

  void resetRules() {
    // Passes when setRules reports success or the rules already equal the empty set, so a reset
    // with nothing to reset also passes.
    QVERIFY(document().setRules(CaptureRules{}) || document().rules() == CaptureRules{});
  }

 private slots:
  // A returning user gets no first-run sheet over the window, and startCapture leaves the desktop
  // proxy alone: every curl here names the proxy itself with -x.
  void initTestCase() {
    app_ = launchReturningUser();
    QVERIFY(app_->launched());
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
    origin_ = std::make_unique<EchoOrigin>();
    otherOrigin_ = std::make_unique<EchoOrigin>();
    QVERIFY(origin_->port() != 0 && otherOrigin_->port() != 0);
    // Capture runs for the whole class and stops only in cleanupTestCase.
    QVERIFY(startCapture(controller()));
  }

  // Runs before each test function, clearing the rules the previous one left.
  void init() { resetRules(); }

  void cleanupTestCase() { QVERIFY(stopAndWait(controller())); }

  void patternInputNormalisesWhatWasTyped() {
    struct Case {
      const char* typed;
      const char* normalised;
      const char* keepingLineBreaks;
    };
    const Case cases[] = {
        {"  HTTPS://Api.Example.com/V1/* \n", "Api.Example.com/V1/*", "Api.Example.com/V1/* \n"},
        {"https://", "", ""},
        {"https://http://a.test", "a.test", "a.test"},
        {"http://https://a.test", "https://a.test", "https://a.test"},
        {"\tftp://a.test/", "ftp://a.test/", "ftp://a.test/"},
        {"a.test/path/ ", "a.test/path/", "a.test/path/"},
        {"a.test/with space", "a.test/with space", "a.test/with space"},
        {"   ", "", ""},
    };
    for (const auto& c : cases) {
      QCOMPARE(PatternInput::normalise(QString::fromUtf8(c.typed)),
               QString::fromUtf8(c.normalised));
      QCOMPARE(PatternInput::normaliseKeepingLineBreaks(QString::fromUtf8(c.typed)),
               QString::fromUtf8(c.keepingLineBreaks));
    }
  }

  void blockListTypedOnTheRulesScreenRefusesCurl() {
    auto* screen = show<RulesView>(SidebarItem::Case::rules);
    QVERIFY(screen);
    auto* block = screen->blockList();
    QCOMPARE(block->shownPatterns(), QStringList());
    QVERIFY(!block->addButton()->isEnabled());
    // Whitespace normalises to nothing, so Add stays disabled and Return saves no entry.
    typeInto(block->draftField(), "   ");
    QVERIFY(!block->addButton()->isEnabled());
    QTest::keyClick(block->draftField(), Qt::Key_Return);
    QVERIFY(RulesStore::load().blockList.empty());

    // The scheme and surrounding spaces are dropped; the saved entry is just "localhost".
    replaceText(block->draftField(), "  HTTPS://localhost ");
    QVERIFY(block->addButton()->isEnabled());
    QTest::keyClick(block->draftField(), Qt::Key_Return);
    QCOMPARE(RulesStore::load().blockList, std::vector<std::string>{"localhost"});
    QCOMPARE(block->draftField()->text(), QString());
    // An exact copy adds nothing and stays in the field.
    typeInto(block->draftField(), "localhost");
    QTest::mouseClick(block->addButton(), Qt::LeftButton);
    QCOMPARE(RulesStore::load().blockList.size(), size_t(1));
    QCOMPARE(block->draftField()->text(), QString("localhost"));
    // Another letter case is another entry.
    replaceText(block->draftField(), "LOCALHOST.invalid");
    QTest::keyClick(block->draftField(), Qt::Key_Return);
    QCOMPARE(block->shownPatterns(), (QStringList{"localhost", "LOCALHOST.invalid"}));
    QCOMPARE(block->dividerCount(), 1);

    // The engine reloaded on the save: the next request is refused and recorded as blocked.
    std::string output;
    // Accepts either outcome of a block: curl failing, or a response without the origin's ECHO
    // text.
    QVERIFY(curl({url(*origin_, "/blocked")}, &output) != 0 ||
            output.find("ECHO") == std::string::npos);
    // The origin never saw the request, so the block acted in the proxy and not after relaying.
    QVERIFY(!origin_->requests().contains("GET /blocked"));
    QVERIFY(recorded([](const Transaction& row) {
      // A refused connection is recorded with its port; the block entry named the host alone.
      return TransactionPresentation::hostName(row) == "localhost" &&
             row.state == Transaction::State::failed;
    }));

    // The remove button is found by the entry's text, not its position.
    QTest::mouseClick(block->removeButton("localhost"), Qt::LeftButton);
    QCOMPARE(RulesStore::load().blockList, std::vector<std::string>{"LOCALHOST.invalid"});
    // The remaining entry does not block this request, so it reaches the origin again and the echo
    // names its path.
    QCOMPARE(curl({url(*origin_, "/unblocked")}, &output), 0);
    QVERIFY(output.find("GET /unblocked") != std::string::npos);
  }

  void noCacheAllowAndDecryptionSettingsReachTheEngine() {
    auto* screen = show<RulesView>(SidebarItem::Case::rules);
    std::string output;
    // No caching for one folder: the response reaches curl marked uncacheable.
    typeInto(screen->noCacheList()->draftField(), "localhost/fresh/*");
    QTest::keyClick(screen->noCacheList()->draftField(), Qt::Key_Return);
    // -i puts the response headers in the output so they can be searched.
    QCOMPARE(curl({"-i", url(*origin_, "/fresh/a")}, &output), 0);
    QVERIFY2(output.find("Pragma: no-cache") != std::string::npos, output.c_str());
    QCOMPARE(curl({"-i", url(*origin_, "/stale")}, &output), 0);
    QVERIFY(output.find("no-cache") == std::string::npos);

    // Everything uncached: the list is kept but dimmed and disabled.
    clickToggle(screen->noCacheAllToggle());
    QVERIFY(RulesStore::load().noCacheAll);
    QVERIFY(!screen->noCacheList()->isEnabled());
    QCOMPARE(opacityOf(screen->noCacheList()), 0.4);
    QCOMPARE(screen->noCacheExplanation()->text(),
             QString("All requests are forced fresh; the list below is unused."));
    QCOMPARE(RulesStore::load().noCacheList, std::vector<std::string>{"localhost/fresh/*"});
    QCOMPARE(curl({"-i", url(*origin_, "/stale")}, &output), 0);
    QVERIFY(output.find("Pragma: no-cache") != std::string::npos);

    // An allow list without this host: relayed but not recorded.
    typeInto(screen->allowList()->draftField(), "only.invalid");
    QTest::keyClick(screen->allowList()->draftField(), Qt::Key_Return);
    QCOMPARE(curl({url(*origin_, "/not-captured")}, &output), 0);
    QVERIFY(output.find("GET /not-captured") != std::string::npos);
    // Removing the only entry empties the allow list, so the next request is recorded again.
    QTest::mouseClick(screen->allowList()->removeButton("only.invalid"), Qt::LeftButton);
    QCOMPARE(curl({url(*origin_, "/captured")}, &output), 0);
    QVERIFY(recorded([](const Transaction& row) { return row.path == "/captured"; }));
    // The absence check follows the wait for /captured, so rows from both requests have had time
    // to reach the store.
    for (const auto& row : window().store().transactions()) QVERIFY(row.path != "/not-captured");

    // Decryption: off with an empty list leaves the list editor live; entries survive switching.
    QVERIFY(!screen->sslProxyingList()->isEnabled());
    clickToggle(screen->decryptAllToggle());
    QVERIFY(!RulesStore::load().sslProxyingAll);
    QVERIFY(screen->sslProxyingList()->isEnabled());
    QCOMPARE(opacityOf(screen->sslProxyingList()), 1.0);
    QCOMPARE(screen->sslExplanation()->text(),
             QString("Only matching hosts are decrypted. Everything else is relayed encrypted."));
    typeInto(screen->sslProxyingList()->draftField(), "api.example.com");
    QTest::keyClick(screen->sslProxyingList()->draftField(), Qt::Key_Return);
    // Turning decrypt-all back on keeps the entry added while it was off.
    clickToggle(screen->decryptAllToggle());
    auto saved = RulesStore::load();
    QVERIFY(saved.sslProxyingAll);
    QCOMPARE(saved.sslProxyingList, std::vector<std::string>{"api.example.com"});
  }

  void mapLocalRuleAnswersCurlWithoutTheOrigin() {
    auto* screen = show<MapLocalRulesView>(SidebarItem::Case::mapLocal);
    QVERIFY(screen->emptyNote()->isVisibleTo(screen));
    // The leading space and the upper-case scheme are dropped, leaving the pattern
    // "localhost/local".
    typeInto(screen->draftField(), " HTTPS://localhost/local");
    QTest::mouseClick(screen->addButton(), Qt::LeftButton);
    auto rules = RulesStore::load().mapLocalRules;
    QCOMPARE(rules.size(), size_t(1));
    QCOMPARE(rules[0].pattern, std::string("localhost/local"));
    QCOMPARE(rules[0].id.size(), size_t(36));
    QCOMPARE(QString::fromStdString(rules[0].id), QString::fromStdString(rules[0].id).toUpper());
    auto* card = screen->card(QString::fromStdString(rules[0].id));
    QVERIFY(card);
    QVERIFY(!screen->emptyNote()->isVisibleTo(screen));
    // A new rule matches any method, shown as ANY for the stored "*", and answers with status 200,
    // which the loop below shows is kept.
    QCOMPARE(card->methodMenu()->text(), QString("ANY"));
    QVERIFY(card->methodMenu()->entry("*")->isChecked());
    QVERIFY(card->headersNote()->isVisibleTo(card));
    QVERIFY(!card->disabledNote()->isVisibleTo(card));

    // Status codes outside 100-599 and text are refused in the field; the rule keeps 200.
    for (const char* refused : {"700", "0", "abc"}) {
      replaceText(card->statusField(), refused);
      QTest::keyClick(card->statusField(), Qt::Key_Return);
      QVERIFY(card->statusField()->isRefused());
      QCOMPARE(RulesStore::load().mapLocalRules[0].statusCode, int64_t(200));
    }
    replaceText(card->statusField(), "418");
    QTest::keyClick(card->statusField(), Qt::Key_Return);
    QVERIFY(!card->statusField()->isRefused());
    QCOMPARE(RulesStore::load().mapLocalRules[0].statusCode, int64_t(418));

    replaceText(card->contentTypeField(), "text/plain");
    // Selecting all first makes the typed text replace whatever body the new rule started with.
    card->bodyEditor()->setFocus();
    card->bodyEditor()->selectAll();
    QTest::keyClicks(card->bodyEditor(), "short and stout");
    // No Return was pressed: body edits are saved as they are typed.
    QCOMPARE(RulesStore::load().mapLocalRules[0].bodyText, std::string("short and stout"));

    // A new header row starts with an empty name and value, and the note about headers hides once
    // a row exists.
    QTest::mouseClick(card->addHeaderButton(), Qt::LeftButton);
    QCOMPARE(card->headerRowCount(), 1);
    QVERIFY(!card->headersNote()->isVisibleTo(card));
    // A name that is not a token and a value that would split the response are refused.
    typeInto(card->headerNameField(0), "X Bad");
    QVERIFY(card->headerNameField(0)->isRefused());
    // "X " was acceptable (names are sent trimmed); the space followed by B is not.
    QCOMPARE(RulesStore::load().mapLocalRules[0].headers[0].name, std::string("X "));
    replaceText(card->headerNameField(0), "X-Local");
    QVERIFY(!card->headerNameField(0)->isRefused());
    // A pasted value holding a CR LF is refused as a whole, so the stored value stays empty rather
    // than keeping the part before the break.
    paste(card->headerValueField(0), "yes\r\nInjected: 1");
    QVERIFY(card->headerValueField(0)->isRefused());
    QCOMPARE(RulesStore::load().mapLocalRules[0].headers[0].value, std::string());
    paste(card->headerValueField(0), "yes");
    QCOMPARE(RulesStore::load().mapLocalRules[0].headers[0], BPHeader("X-Local", "yes"));

    std::string output;
    // The rule answers alone: status 418, its header, its content type and its body, while the
    // origin never receives /local.
    QCOMPARE(curl({"-i", url(*origin_, "/local")}, &output), 0);
    QVERIFY2(output.starts_with("HTTP/1.1 418"), output.c_str());
    QVERIFY(output.find("X-Local: yes") != std::string::npos);
    QVERIFY(output.find("Content-Type: text/plain") != std::string::npos);
    QVERIFY(output.ends_with("short and stout"));
    QVERIFY(!origin_->requests().contains("GET /local"));

    // The method menu: choosing GET stores GET; a POST then passes to the origin.
    card->methodMenu()->entry("GET")->trigger();
    QCOMPARE(RulesStore::load().mapLocalRules[0].method, std::string("GET"));
    QCOMPARE(card->methodMenu()->text(), QString("GET"));
    QCOMPARE(curl({"-X", "POST", url(*origin_, "/local")}, &output), 0);
    QVERIFY(output.find("POST /local") != std::string::npos);

    // Switched off: dimmed, explained, kept.
    clickToggle(card->header()->enabledToggle());
    QVERIFY(!RulesStore::load().mapLocalRules[0].enabled);
    QCOMPARE(opacityOf(card), 0.6);
    QVERIFY(card->disabledNote()->isVisibleTo(card));
    QCOMPARE(card->header()->enabledToggle()->accessibleName(), QString("Disabled"));

    // Deleting is queued: the card's click returns first, then the rule goes.
    QTest::mouseClick(card->header()->deleteButton(), Qt::LeftButton);
    QCOMPARE(RulesStore::load().mapLocalRules.size(), size_t(1));
    QVERIFY(waitFor([&] { return RulesStore::load().mapLocalRules.empty(); }));
    QVERIFY(waitFor([&] { return screen->cardCount() == 0; }));
    QVERIFY(screen->emptyNote()->isVisibleTo(screen));
  }

  // A removal is queued with the header the row showed, and must still remove that header when the
  // list has shifted in the meantime.
  void aQueuedHeaderRemovalFindsItsHeaderAfterTheListChanged() {
    auto* screen = show<MapLocalRulesView>(SidebarItem::Case::mapLocal);
    MapLocalRule rule("RULE-1", "localhost/h", "*", 200, "", "", true,
                      {{"A", "1"}, {"B", "2"}, {"C", "3"}});
    document().update([&](CaptureRules& rules) { rules.mapLocalRules = {rule}; });
    auto* card = screen->card("RULE-1");
    QVERIFY(card);
    QCOMPARE(card->headerRowCount(), 3);
    QCOMPARE(card->headerNameField(1)->text(), QString("B"));
    // The row of "A" asks for its removal; before the queued removal runs, another header lands
    // in front of it. Position 0 is now "Z": the removal must still take "A".
    QTest::mouseClick(card->removeHeaderButton(0), Qt::LeftButton);
    // Inserting "Z" in front moves "A" to position 1; a removal by position would take "Z"
    // instead.
    document().update([](CaptureRules& rules) {
      auto& headers = rules.mapLocalRules[0].headers;
      headers.insert(headers.begin(), BPHeader("Z", "0"));
    });
    // Four headers after the insert, three once the queued removal has run.
    QVERIFY(waitFor([&] { return RulesStore::load().mapLocalRules[0].headers.size() == 3; }));
    auto headers = RulesStore::load().mapLocalRules[0].headers;
    QCOMPARE(headers, (std::vector<BPHeader>{{"Z", "0"}, {"B", "2"}, {"C", "3"}}));
    QCOMPARE(card->headerRowCount(), 3);
    QCOMPARE(card->headerNameField(0)->text(), QString("Z"));
    QCOMPARE(card->headerNameField(2)->text(), QString("C"));
  }

  void mapRemoteSendsOneHostsRequestsToAnotherOrigin() {
    auto* screen = show<MapRemoteRulesView>(SidebarItem::Case::mapRemote);
    QVERIFY(screen->emptyState()->isVisibleTo(screen));
    QVERIFY(!screen->addButton()->isEnabled());
    // Return in the pattern field moves the focus to the destination field, as the next check
    // shows.
    typeInto(screen->patternField(), " HTTPS://localhost ");
    QTest::keyClick(screen->patternField(), Qt::Key_Return);
    QVERIFY(screen->destinationField()->hasFocus());
    // A destination of spaces alone keeps Add disabled and shows no preview.
    typeInto(screen->destinationField(), "   ");
    QVERIFY(!screen->addButton()->isEnabled());
    QVERIFY(!screen->draftPreviewBox()->isVisibleTo(screen));
    auto destination = QString("http://127.0.0.1:%1").arg(otherOrigin_->port());
    replaceText(screen->destinationField(), destination);
    QVERIFY(screen->addButton()->isEnabled());
    QVERIFY(screen->draftPreviewBox()->isVisibleTo(screen));
    // The preview shows the destination with "/" added for the empty path.
    QCOMPARE(screen->draftPreviewBox()->to(), destination + "/");
    QTest::keyClick(screen->destinationField(), Qt::Key_Return);

    auto rules = RulesStore::load().mapRemoteRules;
    QCOMPARE(rules.size(), size_t(1));
    QCOMPARE(rules[0].pattern, std::string("localhost"));
    QCOMPARE(QString::fromStdString(rules[0].destination), destination);
    // Defaults of a new rule: any method, enabled, keep path and query, but not the Host header.
    QVERIFY(rules[0].method == "*" && rules[0].enabled && rules[0].preservePath &&
            rules[0].preserveQuery && !rules[0].preserveHostHeader);
    QCOMPARE(screen->patternField()->text(), QString());
    auto* card = screen->card(QString::fromStdString(rules[0].id));
    QVERIFY(card && !card->optionsPanel()->isVisibleTo(card));
    // The destination's host differs from the pattern's, so the card says the response is fetched
    // from that other server.
    QCOMPARE(card->routingLabel()->text(),
             QString("Different server — Wirelark fetches the response from 127.0.0.1 itself."));

    std::string output;
    // A request to origin_ reaches otherOrigin_ with path and query kept, and origin_ never sees
    // it.
    QCOMPARE(curl({url(*origin_, "/moved?x=1")}, &output), 0);
    QVERIFY2(output.find("GET /moved?x=1") != std::string::npos, output.c_str());
    QVERIFY(otherOrigin_->requests().contains("GET /moved?x=1"));
    QVERIFY(!origin_->requests().contains("GET /moved?x=1"));

    // A port no connection can use is refused in the field; the rule keeps its destination.
    typeInto(card->destinationField(), "0000");
    QVERIFY(card->destinationField()->isRefused());
    QCOMPARE(QString::fromStdString(RulesStore::load().mapRemoteRules[0].destination), destination);
    replaceText(card->destinationField(), destination);
    QVERIFY(!card->destinationField()->isRefused());

    // Deleting brings the empty state back, after the card's click has returned.
    QTest::mouseClick(card->header()->deleteButton(), Qt::LeftButton);
    // The card is still there just after the click, since the delete runs queued.
    QVERIFY(screen->card(QString::fromStdString(rules[0].id)));
    QVERIFY(waitFor([&] { return screen->cardCount() == 0; }));
    QVERIFY(screen->emptyState()->isVisibleTo(screen));
    // With the rule gone, requests for this host reach origin_ again.
    QCOMPARE(curl({url(*origin_, "/home")}, &output), 0);
    QVERIFY(origin_->requests().contains("GET /home"));
  }

  void mapRemotePreviewFollowsTheKeepChoices() {
    auto* screen = show<MapRemoteRulesView>(SidebarItem::Case::mapRemote);
    // Pattern and destination both carry a path and a query, so each keep choice changes the
    // preview.
    MapRemoteRule rule("PREVIEW", "api.example.com/v1/users?id=1", "*", true,
                       "https://staging.example.com/base?x=2", true, true, false);
    document().update([&](CaptureRules& rules) { rules.mapRemoteRules = {rule}; });
    auto* card = screen->card("PREVIEW");
    QVERIFY(card);
    QTest::mouseClick(card->optionsButton(), Qt::LeftButton);
    QVERIFY(card->optionsPanel()->isVisibleTo(card));
    QCOMPARE(card->optionsButton()->text(), QString("Hide options"));
    struct Case {
      bool path, query, host;
      const char* destination;
      const char* to;
      const char* note;
    };
    // Keeping the path puts /v1/users after /base; keeping the query appends id=1 after x=2 with
    // "&". The relative "/v2" stays on api.example.com, so its note starts "Same"; a port of 8080
    // makes the same host a different server.
    const Case cases[] = {
        {true, true, false, "https://staging.example.com/base?x=2",
         "https://staging.example.com/base/v1/users?x=2&id=1", "Different"},
        {false, true, false, "https://staging.example.com/base?x=2",
         "https://staging.example.com/base?x=2&id=1", "Different"},
        {true, false, false, "https://staging.example.com/base?x=2",
         "https://staging.example.com/base/v1/users?x=2", "Different"},
        {false, false, true, "https://staging.example.com/base?x=2",
         "https://staging.example.com/base?x=2", "Different"},
        {true, true, true, "/v2", "https://api.example.com/v2/v1/users?id=1", "Same"},
        {false, false, false, "http://api.example.com:8080", "http://api.example.com:8080/",
         "Different"},
    };
    for (const auto& c : cases) {
      replaceText(card->destinationField(), c.destination);
      // A toggle is clicked only when its state differs, so each case starts from the toggles the
      // previous one left.
      for (auto [toggle, want] : {std::pair{card->keepPath(), c.path},
                                  {card->keepQuery(), c.query},
                                  {card->keepHost(), c.host}}) {
        if (toggle->isOn() != want) clickToggle(toggle->toggle());
      }
      auto saved = RulesStore::load().mapRemoteRules[0];
      QCOMPARE(saved.preservePath, c.path);
      QCOMPARE(saved.preserveQuery, c.query);
      QCOMPARE(saved.preserveHostHeader, c.host);
      QVERIFY(card->preview()->isVisibleTo(card));
      QCOMPARE(card->preview()->from(), QString("api.example.com/v1/users?id=1"));
      QCOMPARE(card->preview()->to(), QString(c.to));
      QCOMPARE(card->preview()->accessibleName(),
               QString("api.example.com/v1/users?id=1 becomes ") + c.to);
      QVERIFY(card->routingLabel()->text().startsWith(c.note));
    }
    // Cleared destination: the hint instead of a preview, and no note.
    replaceText(card->destinationField(), "");
    QVERIFY(!card->preview()->isVisibleTo(card));
    QVERIFY(card->previewHint()->isVisibleTo(card));
    QVERIFY(!card->routingLabel()->isVisibleTo(card));
  }

  void rewriteBuiltThroughTheSheetChangesWhatOriginAndCurlSee() {
    auto* screen = show<RewriteRulesView>(SidebarItem::Case::rewrite);
    QVERIFY(screen->emptyState()->isVisibleTo(screen));
    // Creating a rule also creates one edit on the request side, shown as REQ.
    typeInto(screen->patternField(), " http://localhost/rw");
    QTest::keyClick(screen->patternField(), Qt::Key_Return);
    auto rules = RulesStore::load().rewriteRules;
    QCOMPARE(rules.size(), size_t(1));
    QCOMPARE(rules[0].pattern, std::string("localhost/rw"));
    QCOMPARE(rules[0].actions.size(), size_t(1));
    auto ruleID = QString::fromStdString(rules[0].id);
    auto* card = screen->card(ruleID);
    QVERIFY(card);
    QCOMPARE(card->header()->title(), QString("localhost/rw"));
    QCOMPARE(card->header()->subtitleLabel()->text(), QString("1 on the request"));
    QCOMPARE(card->row(0)->phaseText(), QString("REQ"));

    // The first edit: set a request header.
    QTest::mouseClick(card->row(0)->mainArea(), Qt::LeftButton);
    auto* sheet = screen->sheet();
    QVERIFY(sheet && sheet->isVisible());
    QCOMPARE(sheet->windowModality(), Qt::WindowModal);
    // As on the Map Local card, a name with a space and a value with a line break are refused, and
    // the stored value stays empty.
    typeInto(sheet->nameField(), "X Added");
    QVERIFY(sheet->nameField()->isRefused());
    replaceText(sheet->nameField(), "X-Added");
    paste(sheet->valueField(), "yes\r\nInjected: 1");
    QVERIFY(sheet->valueField()->isRefused());
    QCOMPARE(RulesStore::load().rewriteRules[0].actions[0].value, std::string());
    replaceText(sheet->valueField(), "yes");
    QCOMPARE(sheet->result()->text(), QString("Set header X-Added to \"yes\""));
    // The sheet closes after the click returns, so its absence is waited for.
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return screen->sheet() == nullptr; }));

    // The response status, then a regular-expression replacement in the response body.
    auto addEdit = [&](const QString& title) {
      for (QAction* action : card->addEditButton()->menu()->actions()) {
        if (action->text() == title) action->trigger();
      }
    };
    addEdit("Status code");
    addEdit("Response body");
    // Three rows: the header edit plus the two just added.
    QCOMPARE(card->rowCount(), 3);
    QVERIFY(screen->sheet() == nullptr);
    QTest::mouseClick(card->row(1)->mainArea(), Qt::LeftButton);
    typeInto(screen->sheet()->valueField(), "202");
    QTest::mouseClick(screen->sheet()->doneButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return screen->sheet() == nullptr; }));
    QTest::mouseClick(card->row(2)->mainArea(), Qt::LeftButton);
    sheet = screen->sheet();
    QTest::mouseClick(sheet->howRow("Find & replace"), Qt::LeftButton);
    QVERIFY(sheet->matchGroup()->isVisibleTo(sheet));
    // With regular expressions on, $1 is the first group: "EC(HO)" matches "ECHO" in the echoed
    // body and becomes "REWRITTEN-HO".
    clickToggle(sheet->regexSwitch());
    QVERIFY(sheet->regexNote()->isVisibleTo(sheet));
    typeInto(sheet->matchField(), "EC(HO)");
    sheet->bodyEditor()->setFocus();
    QTest::keyClicks(sheet->bodyEditor(), "REWRITTEN-$1");
    QCOMPARE(sheet->result()->text(),
             QString("In the body, replace \"EC(HO)\" with \"REWRITTEN-$1\""));
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    // The subtitle counts edits by side: the header edit on the request, status and body on the
    // response.
    QCOMPARE(card->header()->subtitleLabel()->text(),
             QString::fromUtf8("1 on the request · 2 on the response"));
    QCOMPARE(card->row(1)->sentence(), QString("Set status code to 202"));

    std::string output;
    // The echo body shows what reached the origin, so "x-added: yes" there means the header was
    // sent, and no "injected" means the refused value never was.
    QCOMPARE(curl({"-i", url(*origin_, "/rw")}, &output), 0);
    QVERIFY2(output.starts_with("HTTP/1.1 202"), output.c_str());
    QVERIFY(output.find("REWRITTEN-HO") != std::string::npos);
    QVERIFY(output.find("x-added: yes") != std::string::npos);
    QVERIFY(output.find("injected") == std::string::npos);

    // Switching an edit off on the card: the origin no longer gets the header.
    QTest::mouseClick(card->row(0)->check(), Qt::LeftButton);
    QCOMPARE(card->row(0)->check()->accessibleName(), QString("Turn this edit on"));
    QCOMPARE(curl({url(*origin_, "/rw")}, &output), 0);
    QVERIFY(output.find("x-added") == std::string::npos);
    // Removing an edit is queued.
    QTest::mouseClick(card->row(0)->removeButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return RulesStore::load().rewriteRules[0].actions.size() == 2; }));
    QCOMPARE(card->rowCount(), 2);
  }

  void theSheetsEffectSentenceFollowsItsChoices() {
    auto* screen = show<RewriteRulesView>(SidebarItem::Case::rewrite);
    RewriteRule rule;
    rule.id = "SHEET";
    rule.pattern = "api.example.com";
    RewriteAction action;
    action.id = "EDIT";
    rule.actions = {action};
    document().update([&](CaptureRules& rules) { rules.rewriteRules = {rule}; });
    screen->openEdit("SHEET", "EDIT");
    auto* sheet = screen->sheet();
    QVERIFY(sheet);
    // An edit on the request side offers these four targets.
    QCOMPARE(sheet->changeRows(), (QStringList{"Header", "Body", "Query parameter", "URL"}));

    struct Case {
      RewritePhase phase;
      const char* target;
      const char* how;
      const char* name;
      const char* match;
      const char* value;
      bool details;
      const char* result;
    };
    // 35 characters, longer than the summary shows, so the last case checks how a long value is
    // shortened.
    const std::string longValue(35, 'v');
    const Case cases[] = {
        {RewritePhase::request, "Header", "Set", "Authorization", "", "Bearer t", true,
         "Set header Authorization to \"Bearer t\""},
        {RewritePhase::request, "Query parameter", "Remove", "debug", "", "", true,
         "Remove query parameter debug"},
        {RewritePhase::request, "URL", "Find & replace", "", "/v1", "/v2", true,
         "In the URL, replace \"/v1\" with \"/v2\""},
        {RewritePhase::request, "URL", "Set the path", "", "", "/v3", true,
         "Set the URL path to \"/v3\""},
        {RewritePhase::response, "Status code", "Set the status code", "", "", "", true,
         "Set status code to \xE2\x80\x94"},
        {RewritePhase::response, "Body", "Empty the body", "", "", "", false, "Empty the body"},
        {RewritePhase::response, "Header", "Modify if present", "", "", longValue.c_str(), true,
         "If header \xE2\x80\x94 exists, set it to \"vvvvvvvvvvvvvvvvvvvvvvvvvvvvvv\xE2\x80\xA6\""},
    };
    // Every choice is saved at once: after each case the stored edit's summary equals the sentence
    // the sheet shows.
    for (const auto& c : cases) {
      QTest::mouseClick(sheet->phaseButton(c.phase), Qt::LeftButton);
      QVERIFY2(sheet->changeRow(c.target), c.target);
      QTest::mouseClick(sheet->changeRow(c.target), Qt::LeftButton);
      QVERIFY2(sheet->howRow(c.how), c.how);
      QTest::mouseClick(sheet->howRow(c.how), Qt::LeftButton);
      if (sheet->nameGroup()->isVisibleTo(sheet)) replaceText(sheet->nameField(), c.name);
      if (sheet->matchGroup()->isVisibleTo(sheet)) replaceText(sheet->matchField(), c.match);
      if (sheet->valueField()->isVisibleTo(sheet)) replaceText(sheet->valueField(), c.value);
      QCOMPARE(sheet->detailsSection()->isVisibleTo(sheet), c.details);
      QCOMPARE(sheet->result()->text(), QString::fromUtf8(c.result));
      QCOMPARE(QString::fromStdString(RulesStore::load().rewriteRules[0].actions[0].summary()),
               QString::fromUtf8(c.result));
    }

    // A status edit moved to the request becomes a header "Set" edit, keeping its texts.
    QTest::mouseClick(sheet->phaseButton(RewritePhase::response), Qt::LeftButton);
    QTest::mouseClick(sheet->changeRow("Status code"), Qt::LeftButton);
    replaceText(sheet->valueField(), "503");
    QTest::mouseClick(sheet->phaseButton(RewritePhase::request), Qt::LeftButton);
    auto edited = RulesStore::load().rewriteRules[0].actions[0];
    QCOMPARE(int(edited.target), int(RewriteTarget::header));
    QCOMPARE(int(edited.operation), int(RewriteOperation::set));
    QCOMPARE(edited.value, std::string("503"));
    // Header "Remove" moved to Body stays a removal; "Modify" moved to URL becomes a replacement.
    QTest::mouseClick(sheet->howRow("Remove"), Qt::LeftButton);
    QVERIFY(!sheet->valueGroup()->isVisibleTo(sheet));
    QTest::mouseClick(sheet->changeRow("Body"), Qt::LeftButton);
    QCOMPARE(sheet->howRows(),
             (QStringList{"Replace the whole body", "Find & replace", "Empty the body"}));
    QVERIFY(sheet->howRow("Empty the body")->isChecked());
    QTest::mouseClick(sheet->changeRow("Header"), Qt::LeftButton);
    QTest::mouseClick(sheet->howRow("Modify if present"), Qt::LeftButton);
    // "Modify if present" has no URL counterpart, so moving it to URL selects Find & replace.
    QTest::mouseClick(sheet->changeRow("URL"), Qt::LeftButton);
    QVERIFY(sheet->howRow("Find & replace")->isChecked());
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return screen->sheet() == nullptr; }));
  }

  // The WHEN tabs highlight the side the edit is on, as the sheet opens and after every change
  // of side, whichever segment holds the keyboard focus.
  void theSheetsSideFollowsTheEdit() {
    auto* screen = show<RewriteRulesView>(SidebarItem::Case::rewrite);
    RewriteRule rule;
    rule.id = "SIDE";
    rule.pattern = "api.example.com";
    RewriteAction onResponse;
    onResponse.id = "RESPONSE";
    onResponse.phase = RewritePhase::response;
    onResponse.target = RewriteTarget::body;
    onResponse.operation = RewriteOperation::replace;
    onResponse.match = "EUR";
    RewriteAction onRequest;
    onRequest.id = "REQUEST";
    // The second edit keeps the default side, so the loop expects the request side for it.
    rule.actions = {onResponse, onRequest};
    document().update([&](CaptureRules& rules) { rules.rewriteRules = {rule}; });

    const std::pair<const char*, RewritePhase> edits[] = {{"RESPONSE", RewritePhase::response},
                                                          {"REQUEST", RewritePhase::request}};
    for (const auto& [id, phase] : edits) {
      screen->openEdit("SIDE", id);
      auto* sheet = screen->sheet();
      QVERIFY(sheet);
      // Waiting for exposure makes the later setFocus and clicks act on a shown sheet.
      QVERIFY(QTest::qWaitForWindowExposed(sheet));
      QVERIFY2(sheet->shownPhase() && *sheet->shownPhase() == phase, id);
      // Focus on the other side's segment does not make it the chosen one.
      RewritePhase other = phase == RewritePhase::request ? RewritePhase(RewritePhase::response)
                                                          : RewritePhase(RewritePhase::request);
      // Focus alone leaves the shown side; only the click changes it, and with it the edit's
      // stored phase.
      sheet->phaseButton(other)->setFocus();
      QVERIFY2(sheet->shownPhase() && *sheet->shownPhase() == phase, id);
      QTest::mouseClick(sheet->phaseButton(other), Qt::LeftButton);
      QVERIFY(sheet->shownPhase() && *sheet->shownPhase() == other);
      QVERIFY(sheet->action().phase == other);
      QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
      QVERIFY(waitFor([&] { return screen->sheet() == nullptr; }));
    }
  }

  void networkConditionPresetsSteppersAndAThrottledDownload() {
    auto* screen = show<NetworkConditionView>(SidebarItem::Case::networkCondition);
    QCOMPARE(screen->statusLine()->text(), QString("Connections run at full speed."));
    QVERIFY(!screen->sections()->isVisibleTo(screen));
    // Turning throttling on shows the sections with the 3g preset selected.
    clickToggle(screen->throttleToggle());
    QVERIFY(RulesStore::load().networkCondition.enabled);
    QVERIFY(screen->sections()->isVisibleTo(screen));
    QVERIFY(screen->presetRow("3g")->isSelected());
    QCOMPARE(screen->presetRow("dsl")->figures(), QString::fromUtf8("2.0 Mbps · 50 ms"));

    // Choosing 5g saves its three figures: 100000 kbit/s down, 50000 up and 20 ms latency.
    QTest::mouseClick(screen->presetRow("5g"), Qt::LeftButton);
    auto condition = RulesStore::load().networkCondition;
    QCOMPARE(condition.presetID, std::string("5g"));
    QCOMPARE(condition.downloadKbps, int64_t(100000));
    QCOMPARE(condition.uploadKbps, int64_t(50000));
    QCOMPARE(condition.latencyMs, int64_t(20));
    QVERIFY(condition.enabled);
    QVERIFY(!screen->customNote()->isVisibleTo(screen));

    // Each ladder walked up to its top and down to 0, stopping at both ends.
    auto walk = [&](LadderSpinBox* spin, std::span<const int64_t> ladder,
                    const std::function<int64_t()> stored) {
      while (stored() > 0) spin->stepBy(-1);
      QCOMPARE(stored(), int64_t(0));
      spin->stepBy(-1);
      QCOMPARE(stored(), int64_t(0));
      for (size_t i = 1; i < ladder.size(); ++i) {
        spin->stepBy(1);
        QCOMPARE(stored(), ladder[i]);
      }
      spin->stepBy(1);
      QCOMPARE(stored(), ladder.back());
      for (size_t i = ladder.size() - 1; i-- > 0;) {
        spin->stepBy(-1);
        QCOMPARE(stored(), ladder[i]);
      }
    };
    walk(screen->downloadStepper()->spinBox(), RateStepper::ladder,
         [] { return RulesStore::load().networkCondition.downloadKbps; });
    walk(screen->latencyStepper()->spinBox(), LatencyStepper::ladder,
         [] { return RulesStore::load().networkCondition.latencyMs; });
    // Latency 0 reads "none"; the figures no longer match 5g, so the row is deselected and the
    // custom note shows, while presetID still holds "5g".
    QCOMPARE(screen->latencyStepper()->valueText(), QString("none"));
    QVERIFY(screen->customNote()->isVisibleTo(screen));
    QVERIFY(!screen->presetRow("5g")->isSelected());
    QCOMPARE(RulesStore::load().networkCondition.presetID, std::string("5g"));
    // Off the ladder: 330 rises to 500 and falls to 240.
    QCOMPARE(LadderSpinBox::stepUp(RateStepper::ladder, 330), int64_t(500));
    QCOMPARE(LadderSpinBox::stepDown(RateStepper::ladder, 330), int64_t(240));
    QCOMPARE(LadderSpinBox::stepUp(RateStepper::ladder, 150000), int64_t(100000));
    QCOMPARE(LadderSpinBox::stepDown(LatencyStepper::ladder, -5), int64_t(0));

    // Host list: one line for all traffic, another once a host is listed.
    QCOMPARE(screen->applyLine()->text(),
             QString("All traffic. Add a host below to throttle only that one."));
    typeInto(screen->hostList()->draftField(), "example.invalid");
    QTest::keyClick(screen->hostList()->draftField(), Qt::Key_Return);
    QCOMPARE(screen->applyLine()->text(), QString("Only the hosts listed here."));
    QTest::mouseClick(screen->hostList()->removeButton("example.invalid"), Qt::LeftButton);

    // 500 kbit/s is 62500 bytes a second: 150000 bytes cannot arrive in much under 2.4 s.
    auto* download = screen->downloadStepper()->spinBox();
    while (RulesStore::load().networkCondition.downloadKbps < 500) download->stepBy(1);
    QCOMPARE(RulesStore::load().networkCondition.downloadKbps, int64_t(500));
    QElapsedTimer timer;
    timer.start();
    std::string output;
    QCOMPARE(curl({"-o", "/dev/null", "-w", "%{size_download}", url(*origin_, "/bytes/150000")},
                  &output),
             0);
    QCOMPARE(output, std::string("150000"));
    // The bound of 1.8 s leaves a margin below the 2.4 s the rate implies.
    QVERIFY2(timer.elapsed() >= 1800, qPrintable(QString::number(timer.elapsed())));

    // Turning throttling off keeps the figures and hides the sections.
    clickToggle(screen->throttleToggle());
    QVERIFY(!RulesStore::load().networkCondition.enabled);
    QCOMPARE(RulesStore::load().networkCondition.downloadKbps, int64_t(500));
    QVERIFY(!screen->sections()->isVisibleTo(screen));
  }

  // Every preset row is one title line over one detail line: the same height, whichever is
  // selected and however short its detail is.
  void networkConditionPresetRowsAreAllOneHeight() {
    auto* screen = show<NetworkConditionView>(SidebarItem::Case::networkCondition);
    clickToggle(screen->throttleToggle());
    QVERIFY(screen->sections()->isVisibleTo(screen));
    for (const char* selected : {"3g", "dsl", "gprs"}) {
      QTest::mouseClick(screen->presetRow(selected), Qt::LeftButton);
      QVERIFY(screen->presetRow(selected)->isSelected());
      QCoreApplication::processEvents();
      // Rows are grouped by height; a single group means every row is equally tall, and the
      // message lists the groups otherwise.
      std::map<int, QStringList> heights;
      for (const auto& preset : NetworkPreset::all()) {
        auto* row = screen->presetRow(QString::fromStdString(preset.id));
        QVERIFY(row);
        heights[row->height()] << QString::fromStdString(preset.id);
        // The detail line fits in the row it was given.
        QVERIFY2(row->height() >= row->heightForWidth(row->width()),
                 qPrintable(QString::fromStdString(preset.id)));
      }
      QString found;
      for (const auto& [height, ids] : heights)
        found += QString(" %1: %2").arg(height).arg(ids.join(","));
      QVERIFY2(heights.size() == 1, qPrintable(found));
    }
  }

  // An edit typed on a card and a block made from the window, close together, must both survive:
  // neither save may overwrite the other.
  void anEditAndABlockWithinOneSecondBothLand() {
    auto* screen = show<MapRemoteRulesView>(SidebarItem::Case::mapRemote);
    MapRemoteRule rule("BOTH", "a.invalid", "*", true, "/v1", true, true, false);
    document().update([&](CaptureRules& rules) { rules.mapRemoteRules = {rule}; });
    auto* card = screen->card("BOTH");
    // typeInto appends, so the destination grows from "/v1" to "/v1/next" and then
    // "/v1/next/more".
    typeInto(card->destinationField(), "/next");
    window().block("blocked.invalid");
    typeInto(card->destinationField(), "/more");
    auto saved = RulesStore::load();
    QCOMPARE(saved.mapRemoteRules[0].destination, std::string("/v1/next/more"));
    QCOMPARE(saved.blockList, std::vector<std::string>{"blocked.invalid"});
    QCOMPARE(card->destinationField()->text(), QString("/v1/next/more"));
  }

  void aSaveByAnotherProcessShowsOnTheOpenScreen() {
    auto* screen = show<RulesView>(SidebarItem::Case::rules);
    // A separate process writes the rules file, adding "writer.invalid" to the no-cache list, as
    // the saved document checked below shows.
    QCOMPARE(runTool(wirelark::testing::rulesWriterExecutable(),
                     {QString::fromStdString(AppTestEnvironment::sharedDirectory().string()),
                      "writer.invalid"}),
             0);
    // The open screen has to notice the file change on its own and show the other writer's entry.
    QVERIFY(
        waitFor([&] { return screen->noCacheList()->shownPatterns().contains("writer.invalid"); }));
    // The next edit starts from that document and keeps the other writer's entry.
    typeInto(screen->blockList()->draftField(), "mine.invalid");
    QTest::keyClick(screen->blockList()->draftField(), Qt::Key_Return);
    auto saved = RulesStore::load();
    QCOMPARE(saved.noCacheList, std::vector<std::string>{"writer.invalid"});
    QCOMPARE(saved.blockList, std::vector<std::string>{"mine.invalid"});
  }
};

// Registers the class under the name the build gives this file, so the shared test program can run
// it.
WIRELARK_APP_TEST_MAIN(RuleEditorsTest)
#include "rule_editors_test.moc"
