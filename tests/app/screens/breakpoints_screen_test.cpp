// The breakpoints screen on the real window with a running engine: curl's paused requests and
// responses show as cards, are edited and answered from the window, time out, and go when capture
// stops.
#include <QProcess>

#include "app/editors/rules_document.h"
#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/echo_origin.h"
#include "app/screens/breakpoints_view.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/root_split_view.h"
#include "app/shell/wirelark_app.h"
#include "shared/base/base64.h"
#include "shared/documents/breakpoint_store.h"
#include "shared/rules/rules_store.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// Clears the field the way a user would, by selecting all and pressing Backspace, and then types
// the text as key events. Focus comes first so the key clicks land in this field.
void typeInto(QLineEdit* field, const QString& text) {
  field->setFocus();
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClicks(field, text);
}

// curl in the background, so the window can answer its paused request meanwhile.
class BackgroundCurl {
 public:
  BackgroundCurl(uint16_t proxyPort, const QStringList& arguments) {
    QStringList all{"-sS", "--max-time", "60", "-x", QString("http://127.0.0.1:%1").arg(proxyPort)};
    all << arguments;
    process_.start("curl", all);
    process_.waitForStarted();
  }
  // If a test fails before finish(), curl may still be held at a breakpoint. Killing it and
  // waiting keeps it from outliving the test case.
  ~BackgroundCurl() {
    process_.kill();
    process_.waitForFinished();
  }
  // Waits for curl to end; its exit status and what it printed.
  int finish(std::string* output = nullptr) {
    // The 60000 ms poll matches curl's own --max-time of 60 seconds. A crashed or killed curl
    // reports -1 rather than an exit code that could pass for success.
    waitFor([&] { return process_.state() == QProcess::NotRunning; }, 60000);
    if (output) *output = process_.readAllStandardOutput().toStdString();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
  }

 private:
  QProcess process_;
};

// The three headers let the editor test remove the middle one, index 1 (X-Trace), and check that
// the first and third remain. The body is passed in as given, so a test can hand in malformed
// Base64.
PendingBreakpoint pausedResponse(std::optional<std::string> bodyBase64) {
  PendingBreakpoint item;
  item.id = "PAUSE";
  item.direction = PendingBreakpoint::Direction::response;
  item.method = "GET";
  item.host = "api.example.com";
  item.path = "/v1";
  item.statusCode = 200;
  item.headers = {{"Content-Type", "application/json"}, {"X-Trace", "1"}, {"X-Other", "2"}};
  item.bodyBase64 = std::move(bodyBase64);
  return item;
}

}  // namespace

// Every slot shares one launched app, one echo origin and one capture. initTestCase starts the
// capture and cleanupTestCase stops it, so the slot that stops capture itself has to run last.
class BreakpointsScreenTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<WirelarkApp> app_;
  std::unique_ptr<EchoOrigin> origin_;

  RootSplitView& window() { return app_->mainWindow(); }
  ProxyController& controller() { return app_->controller(); }

  // Selecting the breakpoints sidebar item on each call makes the view exist before it is looked
  // up. The result is null if no BreakpointsView is found.
  BreakpointsView* screen() {
    window().setSidebar(SidebarItem::of(SidebarItem::Case::breakpoints));
    return window().findChild<BreakpointsView*>();
  }
  QString url(const std::string& path) {
    return QString::fromStdString(origin_->url("localhost", path));
  }
  // The port comes from the controller's current state, so it is only meaningful while capture
  // runs.
  uint16_t proxyPort() { return controller().state().port; }

  // Return commits the draft pattern to the list. The first test checks that this change reaches
  // the stored rules.
  void pauseOn(PatternListEditor* list, const QString& pattern) {
    typeInto(list->draftField(), pattern);
    QTest::keyClick(list->draftField(), Qt::Key_Return);
  }

  // This returns null when the count never settles at exactly one, whether because no request
  // paused or because two did.
  PendingBreakpointCard* onlyCard(BreakpointsView* view) {
    if (!waitFor([&] { return view->cardCount() == 1; })) return nullptr;
    return view->card(view->cardIDs().value(0));
  }

 private slots:
  void initTestCase() {
    app_ = launchReturningUser();
    QVERIFY(app_->launched());
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
    origin_ = std::make_unique<EchoOrigin>();
    QVERIFY(startCapture(controller()));
  }

  // Rules go back to the defaults before each slot. Without this, patterns and a timeout left by
  // an earlier slot would pause or release this slot's requests.
  void init() {
    app_->rules().setRules(CaptureRules{});
    QVERIFY(screen());
  }

  void cleanupTestCase() { QVERIFY(stopAndWait(controller())); }

  void aPausedRequestIsEditedAndResumedFromTheWindow() {
    auto* view = screen();
    QVERIFY(view->nothingPaused()->isVisibleTo(view));
    pauseOn(view->requestList(), "localhost/pause/*");
    QCOMPARE(RulesStore::load().breakpointRequestList,
             std::vector<std::string>{"localhost/pause/*"});

    BackgroundCurl curl(proxyPort(), {"-H", "X-Orig: 1", url("/pause/one")});
    auto* card = onlyCard(view);
    QVERIFY(card);
    QVERIFY(!view->nothingPaused()->isVisibleTo(view));
    QCOMPARE(card->badge()->text(), QString("REQUEST"));
    QCOMPARE(card->methodField()->text(), QString("GET"));
    QCOMPARE(card->pathField()->text(), QString("/pause/one"));
    // While the request is paused, the origin must not have received it.
    QVERIFY(!origin_->requests().contains("GET /pause/one"));

    typeInto(card->pathField(), "/edited");
    for (int i = 0; i < card->headerCount(); ++i) {
      if (card->headerName(i)->text() == "X-Orig") typeInto(card->headerValue(i), "2");
    }
    QTest::mouseClick(card->addHeaderButton(), Qt::LeftButton);
    typeInto(card->headerName(card->headerCount() - 1), "X-New");
    typeInto(card->headerValue(card->headerCount() - 1), "yes");
    // The edits are read from the card's fields only when Resume is clicked. They therefore have
    // to be typed before the click.
    QTest::mouseClick(card->resumeButton(), Qt::LeftButton);
    // The card goes at once, before the engine's notification.
    QCOMPARE(view->cardCount(), size_t(0));

    std::string output;
    QCOMPARE(curl.finish(&output), 0);
    QVERIFY2(output.find("GET /edited") != std::string::npos, output.c_str());
    QVERIFY(output.find("x-orig: 2") != std::string::npos);
    QVERIFY(output.find("x-new: yes") != std::string::npos);
    QVERIFY(origin_->requests().contains("GET /edited"));
    // Once the engine has resumed the request, the stored list of pending breakpoints empties.
    QVERIFY(waitFor([] { return BreakpointStore::load().empty(); }));
  }

  void aPausedResponseReachesCurlWithTheEditedStatus() {
    auto* view = screen();
    pauseOn(view->responseList(), "localhost/answer");
    BackgroundCurl curl(proxyPort(), {"-i", url("/answer")});
    auto* card = onlyCard(view);
    QVERIFY(card);
    QCOMPARE(card->badge()->text(), QString("RESPONSE"));
    QCOMPARE(card->statusField()->text(), QString("200"));
    QVERIFY(card->bodyEditor()->toPlainText().startsWith("ECHO"));
    // Out of range: refused before anything reaches the engine; the card stays.
    typeInto(card->statusField(), "700");
    QTest::mouseClick(card->resumeButton(), Qt::LeftButton);
    QVERIFY(card->problem()->isVisibleTo(card));
    QCOMPARE(view->cardCount(), size_t(1));
    // Surrounding spaces are accepted, because parseStatus trims them (" 404 " reads as 404 in the
    // table below).
    typeInto(card->statusField(), " 202 ");
    QTest::mouseClick(card->resumeButton(), Qt::LeftButton);
    std::string output;
    QCOMPARE(curl.finish(&output), 0);
    // With -i, curl prints the status line first, so the edited status shows at the very start of
    // the output.
    QVERIFY2(output.starts_with("HTTP/1.1 202"), output.c_str());
    QVERIFY(output.find("GET /answer") != std::string::npos);
  }

  void dropEndsThePausedExchange() {
    auto* view = screen();
    pauseOn(view->requestList(), "localhost/dropped");
    BackgroundCurl curl(proxyPort(), {url("/dropped")});
    auto* card = onlyCard(view);
    QVERIFY(card);
    QTest::mouseClick(card->dropButton(), Qt::LeftButton);
    QCOMPARE(view->cardCount(), size_t(0));
    std::string output;
    int status = curl.finish(&output);
    // A dropped exchange may either make curl fail or end without the echoed body. Either outcome
    // passes, as long as the origin never saw the request.
    QVERIFY2(status != 0 || output.find("ECHO") == std::string::npos, output.c_str());
    QVERIFY(!origin_->requests().contains("GET /dropped"));
  }

  void aTimedOutPauseResumesUnchanged() {
    auto* view = screen();
    QVERIFY(view->timeoutRow()->isVisibleTo(view));
    typeInto(view->timeoutField(), "2");
    QTest::keyClick(view->timeoutField(), Qt::Key_Return);
    QCOMPARE(RulesStore::load().breakpointTimeoutSeconds, 2.0);
    pauseOn(view->requestList(), "localhost/slow");
    BackgroundCurl curl(proxyPort(), {url("/slow")});
    QVERIFY(onlyCard(view));
    // Nobody answers: the engine resumes it and the card goes with the notification.
    QVERIFY(waitFor([&] { return view->cardCount() == 0; }));
    std::string output;
    QCOMPARE(curl.finish(&output), 0);
    // After the timeout the request reaches the origin with its original path.
    QVERIFY(output.find("GET /slow") != std::string::npos);
  }

  void theTimeoutAcceptsOnlyFiniteSecondsUpToADay() {
    auto* view = screen();
    struct Case {
      const char* typed;
      std::optional<double> stored;
    };
    // A huge value is clamped to 86400 seconds (one day) and a negative one to 0. NaN, infinity
    // and non-numbers give no value and are refused.
    const Case cases[] = {{"45", 45.0},          {"1e9", 86400.0},      {"nan", std::nullopt},
                          {"inf", std::nullopt}, {"abc", std::nullopt}, {"-5", 0.0}};
    for (const auto& c : cases) {
      QCOMPARE(BreakpointsView::timeoutFromText(c.typed), c.stored);
    }
    typeInto(view->timeoutField(), "45");
    QTest::keyClick(view->timeoutField(), Qt::Key_Return);
    typeInto(view->timeoutField(), "nan");
    QTest::keyClick(view->timeoutField(), Qt::Key_Return);
    QVERIFY(view->timeoutField()->isRefused());
    // The refused "nan" left the stored timeout at the last accepted value, 45.
    QCOMPARE(RulesStore::load().breakpointTimeoutSeconds, 45.0);
    // Waiting forever stores 0 and hides the field; switching back stores 120, not 45.
    QTest::mouseClick(view->waitForeverSwitch(), Qt::LeftButton, {},
                      QPoint(6, view->waitForeverSwitch()->height() / 2));
    QCOMPARE(RulesStore::load().breakpointTimeoutSeconds, 0.0);
    QVERIFY(!view->timeoutRow()->isVisibleTo(view));
    // The click point, 6 pixels from the left edge at mid-height, lands on the switch itself
    // rather than on empty space around it.
    QTest::mouseClick(view->waitForeverSwitch(), Qt::LeftButton, {},
                      QPoint(6, view->waitForeverSwitch()->height() / 2));
    QCOMPARE(RulesStore::load().breakpointTimeoutSeconds, 120.0);
    // A negative entry clamps to 0, which is the same as waiting forever, so the switch turns on.
    typeInto(view->timeoutField(), "-5");
    QTest::keyClick(view->timeoutField(), Qt::Key_Return);
    QCOMPARE(RulesStore::load().breakpointTimeoutSeconds, 0.0);
    QVERIFY(view->waitForeverSwitch()->isChecked());
  }

  void theEditorRefusesWhatWouldCorruptTheMessage() {
    int resumed = 0;
    BreakpointEdit last;
    auto onResume = [&](BreakpointEdit edit) {
      ++resumed;
      last = std::move(edit);
    };
    // The card is built directly, with no engine behind it. onResume counts each resume and keeps
    // the last edit, and the drop callback does nothing.
    PendingBreakpointCard card(pausedResponse(base64::encode("{\"ok\":true}")), onResume, [] {});
    QCOMPARE(card.bodyCaption()->text(), QString("Body"));
    QCOMPARE(card.bodyEditor()->toPlainText(), QString("{\"ok\":true}"));

    // A value that would smuggle in a header of its own, then a name that is not a token.
    card.headerValue(1)->setText("1\r\nInjected: 1");
    card.resume();
    QCOMPARE(resumed, 0);
    // The card is never shown on screen, so the check also accepts a problem message whose text
    // has been set.
    QVERIFY(card.problem()->isVisibleTo(&card) || !card.problem()->text().isEmpty());
    card.headerValue(1)->setText("1");
    card.headerName(1)->setText("X Trace");
    card.resume();
    QCOMPARE(resumed, 0);
    card.headerName(1)->setText("X-Trace");
    card.statusField()->setText("700");
    card.resume();
    QCOMPARE(resumed, 0);

    // Removing the second of three headers keeps the first and the third; a blank new row is
    // left out; the body goes back as edited.
    card.statusField()->setText("+204");
    // Index 1 is X-Trace, the middle header of the three.
    QTest::mouseClick(card.removeHeaderButton(1), Qt::LeftButton);
    QTest::mouseClick(card.addHeaderButton(), Qt::LeftButton);
    card.bodyEditor()->setPlainText("{\"ok\":false}");
    card.resume();
    QCOMPARE(resumed, 1);
    QCOMPARE(last.headers,
             (std::vector<BPHeader>{{"Content-Type", "application/json"}, {"X-Other", "2"}}));
    // The leading plus sign is accepted, and "+204" is read as 204.
    QCOMPARE(last.statusCode, std::optional<int64_t>(204));
    QCOMPARE(last.body, std::string("{\"ok\":false}"));
    QCOMPARE(last.method, std::string("GET"));
    QCOMPARE(last.path, std::string("/v1"));

    // Malformed Base64 is not guessed at: the body shows empty and resumes empty.
    PendingBreakpointCard damaged(pausedResponse("e30=!"), onResume, [] {});
    QCOMPARE(damaged.bodyEditor()->toPlainText(), QString());
    damaged.resume();
    QCOMPARE(last.body, std::string());

    // Bytes that are not UTF-8 show as read-only hexadecimal and go back unchanged.
    PendingBreakpointCard binary(pausedResponse(base64::encode(std::string("\xff\x00", 2))),
                                 onResume, [] {});
    QCOMPARE(binary.bodyCaption()->text(), QString::fromUtf8("Body (hex — not valid UTF-8)"));
    QCOMPARE(binary.bodyEditor()->toPlainText(), QString("ff00"));
    QVERIFY(!binary.bodyEditor()->isEnabled());
    binary.resume();
    // The bytes are rebuilt from the hex text, including the zero byte. The explicit length of 2
    // keeps that embedded zero in the string.
    QCOMPARE(last.body, std::string("\xff\x00", 2));
  }

  void statusAndHexTextAreReadStrictly() {
    struct StatusCase {
      const char* text;
      std::optional<int64_t> status;
    };
    const StatusCase statuses[] = {
        {" 404 ", 404},          {"+204", 204},         {"-1", -1},
        {"", std::nullopt},      {"abc", std::nullopt}, {"4 04", std::nullopt},
        {"404.0", std::nullopt}, {"+", std::nullopt}};
    // parseStatus only reads an integer: "-1" comes back as -1, and range limits such as refusing
    // 700 are applied when the card resumes. Inner spaces, decimals and a lone sign give no value.
    for (const auto& c : statuses) QCOMPARE(PendingBreakpointCard::parseStatus(c.text), c.status);
    struct HexCase {
      const char* text;
      std::optional<std::string> bytes;
    };
    const HexCase hexes[] = {{"0A1b", std::string("\x0a\x1b")},
                             {"", std::string()},
                             {"abc", std::nullopt},
                             {"zz", std::nullopt},
                             {"+f", std::string("\x0f")},
                             {"-0", std::string("\x00", 1)},
                             {"-1", std::nullopt},
                             {"0x", std::nullopt}};
    // Hex digits may be upper or lower case. An odd count of digits, a non-hex character or an
    // "0x" prefix gives no value, while the empty text gives empty bytes.
    for (const auto& c : hexes) QCOMPARE(PendingBreakpointCard::bytesFromHex(c.text), c.bytes);
  }

  // Last: it stops capture.
  // The paused messages go on unchanged and the list is read again once capture has stopped.
  void stoppingCaptureReleasesThePausedMessagesAndEmptiesTheList() {
    auto* view = screen();
    pauseOn(view->requestList(), "localhost/held/*");
    BackgroundCurl first(proxyPort(), {url("/held/1")});
    QVERIFY(onlyCard(view));
    // The second curl starts only after the first card is up, so the card order is known and the
    // first card is /held/1.
    BackgroundCurl second(proxyPort(), {url("/held/2")});
    QVERIFY(waitFor([&] { return view->cardCount() == 2; }));
    QCOMPARE(view->card(view->cardIDs()[0])->pathField()->text(), QString("/held/1"));
    QVERIFY(stopAndWait(controller()));
    QVERIFY(waitFor([&] { return view->cardCount() == 0; }));
    QVERIFY(view->nothingPaused()->isVisibleTo(view));
    // Both curls succeed, since stopping capture sends their requests on to the origin unchanged.
    QCOMPARE(first.finish(), 0);
    QCOMPARE(second.finish(), 0);
    QVERIFY(origin_->requests().contains("GET /held/1"));
    QVERIFY(origin_->requests().contains("GET /held/2"));
  }
};

WIRELARK_APP_TEST_MAIN(BreakpointsScreenTest)
#include "breakpoints_screen_test.moc"
