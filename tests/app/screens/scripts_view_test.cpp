/*
 * Drives the Scripts screen inside a fully launched app. The tests add scripts from template rows,
 * edit them in the modal editor, validate and test-run source, and finally send real traffic
 * through the proxy with a script applied. Each change is checked both in the saved rules, read
 * back through RulesStore::load, and in the visible cards and status strip. Helpers find the
 * screen and its editor by searching the main window, so they only work after initTestCase has
 * launched the app and chosen the Scripts sidebar item. After each test, cleanup closes any open
 * editor and clears the scripts, so every test begins from an empty list.
 */
#include "app/screens/scripts_view.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

#include "app/editors/rule_editor_kit.h"
#include "app/editors/rules_document.h"
#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/header_origin.h"
#include "app/fixtures/local_origin.h"
#include "app/kit/h_divider.h"
#include "app/kit/segmented_tabs.h"
#include "app/screens/script_editor_view.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/root_split_view.h"
#include "app/shell/wirelark_app.h"
#include "shared/rules/rules_store.h"
#include "shared/rules/script_template.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// Reloads the saved rules into a static so that the returned pointer outlives the call. Each call
// overwrites that static, so a pointer stays good only until the next call. Returns null when no
// script has the id.
const ScriptRule* stored(const std::string& id) {
  static CaptureRules rules;
  rules = RulesStore::load();
  for (const auto& script : rules.scripts) {
    if (script.id == id) return &script;
  }
  return nullptr;
}

}  // namespace

class ScriptsViewTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<WirelarkApp> app_;

  RootSplitView& window() { return app_->mainWindow(); }
  ScriptsView& screen() {
    auto* view = window().findChild<ScriptsView*>();
    Q_ASSERT(view);
    return *view;
  }
  ScriptEditorView& editor() {
    // Valid only while an editor is open; otherwise the assert fails.
    Q_ASSERT(screen().editor());
    return *screen().editor();
  }
  // Fetches the URL through the app's proxy on its current port and throws the body away. The
  // return value is curl's exit status, where 0 means the transfer went through.
  int curl(const std::string& url) {
    return runTool("curl", {"-sS", "--max-time", "30", "-o", "/dev/null", "-x",
                            QString("http://127.0.0.1:%1").arg(app_->controller().state().port),
                            QString::fromStdString(url)});
  }
  void closeEditor() {
    // With no editor open there is nothing to close, so cleanup can call this after any test.
    if (!screen().editor()) return;
    QTest::mouseClick(editor().doneButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return screen().editor() == nullptr; }));
    QVERIFY(!screen().editingID());
  }
  // New cards are shown on the next turn of the event loop, as every widget added to a shown one.
  std::vector<ScriptCard*> shownCards() {
    bool shown = waitFor([&] {
      auto cards = screen().cards();
      // all_of is true for an empty list, so with no cards the wait ends at once.
      return std::all_of(cards.begin(), cards.end(),
                         [](ScriptCard* card) { return card->isVisible() && card->width() > 0; });
    });
    // A time-out only warns here, and the caller's own checks report what is wrong with the cards.
    if (!shown) qWarning("the script cards were never shown");
    return screen().cards();
  }
  void clearScripts() {
    // Goes through the app's rules model, the same path that every edit made on screen takes.
    app_->rules().update([](CaptureRules& rules) { rules.scripts.clear(); });
  }
  // Adds a script from the template row at `index` by clicking it; answers the new id.
  std::string addFromTemplate(int index) {
    auto rows = screen().templateRows();
    // The click both saves a new script and opens its editor, whose editingID is the new script's
    // id.
    QTest::mouseClick(rows.at(size_t(index)), Qt::LeftButton);
    Q_ASSERT(screen().editingID());
    return *screen().editingID();
  }
  void waitForValidation() {
    QVERIFY(waitFor([&] { return !editor().validator().isPending(); }));
  }

 private slots:
  void initTestCase() {
    app_ = launchReturningUser();
    QVERIFY(app_->launched());
    // The screen under test is reached through the sidebar, and the window must be exposed before
    // the screen can report itself visible.
    window().setSidebar(SidebarItem::of(SidebarItem::Case::scripts));
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
    QVERIFY(screen().isVisible());
  }

  void cleanup() {
    closeEditor();
    clearScripts();
  }

  void anEmptyListShowsTheTemplatesAndTheEmptyState() {
    // Six templates in ScriptTemplate::all() order, each announced to accessibility by its title.
    QCOMPARE(screen().templateRows().size(), size_t(6));
    for (size_t index = 0; index < 6; ++index) {
      QCOMPARE(screen().templateRows()[index]->accessibleName(),
               "Add script from template: " +
                   QString::fromStdString(ScriptTemplate::all()[index].title));
    }
    auto* templates = screen().findChild<QWidget*>("templates");
    // Dividers sit only between rows, so six rows give five.
    QCOMPARE(templates->findChildren<HDivider*>().size(), qsizetype(5));
    QVERIFY(screen().emptyState()->isVisible());
    QVERIFY(screen().cards().empty());
  }

  void addingFromATemplateSavesItAndOpensTheEditor() {
    // Template 1 gives the auth-header script with the defaults checked below: an empty pattern,
    // any method, enabled, and both hooks on.
    std::string id = addFromTemplate(1);
    QVERIFY(screen().editor()->isVisible());
    QVERIFY(screen().editor()->isModal());
    const ScriptRule* rule = stored(id);
    QVERIFY(rule);
    QCOMPARE(rule->name, std::string("Add an auth header"));
    QCOMPARE(rule->pattern, std::string());
    QCOMPARE(rule->method, std::string("*"));
    QVERIFY(rule->enabled && rule->handlesRequest && rule->handlesResponse);
    QCOMPARE(rule->source, ScriptTemplate::authHeader.source);
    QCOMPARE(editor().windowTitle(), QString("Add an auth header"));
    closeEditor();
    // The empty state hides once a card exists.
    QVERIFY(!screen().emptyState()->isVisible());
    auto cards = shownCards();
    QCOMPARE(cards.size(), size_t(1));
    // An empty pattern shows the warning in place of the pattern label.
    QVERIFY(cards[0]->patternWarning()->isVisible());
    QVERIFY(!cards[0]->patternLabel()->isVisible());
    QCOMPARE(cards[0]->header()->title(), QString("Add an auth header"));
    // Both hook switches are on, yet for this template the subtitle names only requests.
    QCOMPARE(cards[0]->header()->subtitleLabel()->text(), QString("Runs on requests"));
  }

  void theCardsSwitchSavesAndDeleteWaitsForTheNextTurn() {
    std::string id = addFromTemplate(0);
    closeEditor();
    auto* card = shownCards().at(0);
    // Template 0 runs on both hooks.
    QCOMPARE(card->header()->subtitleLabel()->text(), QString("Runs on requests and responses"));
    QTest::mouseClick(card->header()->enabledToggle(), Qt::LeftButton);
    QVERIFY(!stored(id)->enabled);
    // A switched-off card is dimmed to 0.6 opacity; the card is looked up again after the change.
    QCOMPARE(opacityOf(screen().cards().at(0)), 0.6);
    // Two scripts that share an id both go.
    app_->rules().update([&](CaptureRules& rules) { rules.scripts.push_back(rules.scripts[0]); });
    QCOMPARE(shownCards().size(), size_t(2));
    // Deletion by id removes both copies, but not inside the click. Right after it both are still
    // listed, and only a later turn of the event loop empties the list.
    QTest::mouseClick(screen().cards().at(0)->header()->deleteButton(), Qt::LeftButton);
    QCOMPARE(app_->rules().rules().scripts.size(), size_t(2));
    QVERIFY(waitFor([&] { return app_->rules().rules().scripts.empty(); }));
    QVERIFY(!stored(id));
    QVERIFY(screen().emptyState()->isVisible());
  }

  void everyEditorChangeGoesThroughTheRulesModel() {
    std::string id = addFromTemplate(0);
    auto& view = editor();
    // The status strip is read only after the first validation has finished.
    waitForValidation();
    QCOMPARE(view.statusText(), QString("Parsed. Runs on requests and responses."));
    QCOMPARE(view.statusTone(), ScriptEditorView::Tone::ok);

    view.setPane(ScriptEditorView::Pane::settings);
    view.nameField()->setFocus();
    view.nameField()->selectAll();
    // keyClicks replaces the selected name one key at a time. Each key is saved at once, so the
    // store holds the full name without any commit step.
    QTest::keyClicks(view.nameField(), "Tag requests");
    QCOMPARE(stored(id)->name, std::string("Tag requests"));
    QCOMPARE(view.windowTitle(), QString("Tag requests"));
    // The pattern warning shows while the pattern is empty and hides once one is typed.
    QVERIFY(view.patternWarning()->isVisibleTo(&view));
    QTest::keyClicks(view.patternField(), "127.0.0.1");
    QCOMPARE(stored(id)->pattern, std::string("127.0.0.1"));
    QVERIFY(!view.patternWarning()->isVisibleTo(&view));
    view.methodMenu()->entry("POST")->trigger();
    QCOMPARE(stored(id)->method, std::string("POST"));

    // Hook switches change the strip at once, without a validation.
    int validations = view.validator().validationsStarted();
    QTest::mouseClick(view.responseToggle()->toggle(), Qt::LeftButton);
    QVERIFY(!stored(id)->handlesResponse);
    // Switching responses off leaves "Runs on requests."; switching requests off too turns the
    // tone to warn. The started count shows that neither switch began a validation.
    QCOMPARE(view.statusText(), QString("Parsed. Runs on requests."));
    QTest::mouseClick(view.requestToggle()->toggle(), Qt::LeftButton);
    QCOMPARE(view.statusTone(), ScriptEditorView::Tone::warn);
    QCOMPARE(view.statusText(),
             QString::fromUtf8("Parsed, but neither onRequest nor onResponse is enabled \u2014 "
                               "nothing will run."));
    QCOMPARE(view.validator().validationsStarted(), validations);

    // The card behind the editor follows every edit.
    auto* card = screen().cards().at(0);
    QCOMPARE(card->header()->title(), QString("Tag requests"));
    // With both hooks off, the card reads "No active hooks".
    QCOMPARE(card->header()->subtitleLabel()->text(), QString("No active hooks"));
    QCOMPARE(card->patternLabel()->text(), QString("127.0.0.1"));

    // Another tab drops the focus; "Done" closes, and the edits are already saved.
    view.nameField()->setFocus();
    // Changing the pane has to take the focus away from the name field.
    view.setPane(ScriptEditorView::Pane::code);
    QVERIFY(!view.nameField()->hasFocus());
    closeEditor();
    // Done only closes the editor; the name was saved while it was being typed.
    QCOMPARE(stored(id)->name, std::string("Tag requests"));
  }

  void aSyntaxErrorShowsInTheStripUntilItIsMended() {
    addFromTemplate(0);
    auto& view = editor();
    waitForValidation();
    view.sourceEditor()->setFocus();
    // Giving the source editor focus shows the insert button.
    QVERIFY(view.insertButton()->isVisible());
    // An unclosed call is a syntax error. Once validation finishes it shows as the error tone and
    // symbol.
    view.sourceEditor()->setPlainText("function onRequest(context, url, request) {\n  return (");
    QVERIFY(waitFor([&] { return view.statusTone() == ScriptEditorView::Tone::error; }));
    QCOMPARE(view.statusSymbol(), std::string_view("xmark.octagon.fill"));
    QVERIFY(!view.statusText().isEmpty());
    view.sourceEditor()->setPlainText(
        "function onRequest(context, url, request) { return request; }");
    QVERIFY(waitFor([&] { return view.statusTone() == ScriptEditorView::Tone::ok; }));
    QCOMPARE(view.statusText(), QString("Parsed. Runs on requests."));
    // Insert replaces the whole source and renames nothing.
    view.insertTemplate(3);
    // Template 3 is the edit-JSON one. The script keeps the name of template 0, from which it was
    // created.
    QCOMPARE(app_->rules().rules().scripts.back().source, ScriptTemplate::editJSON.source);
    QCOMPARE(app_->rules().rules().scripts.back().name, std::string("Blank starter"));
  }

  void thirtyFastEditsShowOnlyTheLastValidation() {
    addFromTemplate(0);
    auto& view = editor();
    waitForValidation();
    int before = view.validator().validationsStarted();
    view.sourceEditor()->setFocus();
    view.sourceEditor()->moveCursor(QTextCursor::End);
    // Thirty keystrokes inside the pause; the last leaves an unclosed call.
    const QString keys = " var thirtyKeysInARow = [1, (2";
    // Thirty characters arrive as thirty key events, all inside one pause, so exactly one
    // validation starts.
    QCOMPARE(keys.size(), 30);
    QTest::keyClicks(view.sourceEditor(), keys);
    waitForValidation();
    QCOMPARE(view.validator().validationsStarted() - before, 1);
    // The trailing "[1, (2" leaves a bracket and a call open, so that single validation reports an
    // error.
    QCOMPARE(view.statusTone(), ScriptEditorView::Tone::error);
  }

  void theTestPaneShowsWhatTheScriptChanged() {
    addFromTemplate(3);  // Edit a JSON field
    auto& view = editor();
    view.setPane(ScriptEditorView::Pane::test);
    QCOMPARE(view.bodyLabel()->text(), QString("Response body"));
    // The result section stays hidden until a run has produced something to show.
    QVERIFY(!view.resultSection()->isVisibleTo(&view));
    QTest::mouseClick(view.runButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return !view.runner().isRunning(); }));
    QVERIFY(view.resultSection()->isVisibleTo(&view));
    QStringList texts = view.resultTexts();
    QVERIFY2(texts.contains("Status") && texts.contains("200"), qPrintable(texts.join("|")));
    QVERIFY(texts.contains("Content-Type") && texts.contains("application/json"));
    QVERIFY2(texts.join("\n").contains(QRegularExpression("\"isPremium\":\\s*true")),
             qPrintable(texts.join("|")));
    // The edit-JSON template logs nothing, so the log section stays hidden.
    QVERIFY(!view.logSection()->isVisibleTo(&view));

    // The request hook: its request line, headers and console lines.
    view.sourceEditor()->setPlainText(R"(function onRequest(context, url, request) {
  context.log("tagging " + request.method);
  request.headers["X-Tag"] = "tested";
  return request;
})");
    // Segment 0 of the phase tabs is the request phase, which also relabels the body field.
    view.findChild<SegmentedTabsBar*>("phaseTabs")->segment(0)->click();
    QCOMPARE(view.runner().phase(), RewritePhase(RewritePhase::request));
    QCOMPARE(view.bodyLabel()->text(), QString("Request body"));
    // selectAll makes the typed URL replace the previous one.
    view.urlField()->selectAll();
    QTest::keyClicks(view.urlField(), "/v1/orders?id=7");
    QTest::mouseClick(view.runButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return !view.runner().isRunning(); }));
    texts = view.resultTexts();
    // The request line joins the sample method with the typed target, and the console line shows
    // that same method.
    QVERIFY2(texts.contains("POST /v1/orders?id=7"), qPrintable(texts.join("|")));
    QVERIFY(texts.contains("X-Tag") && texts.contains("tested"));
    QCOMPARE(view.logTexts(), QStringList{"tagging POST"});
    QVERIFY(view.logSection()->isVisibleTo(&view));
  }

  // A script that never returns: the time-out text after about two seconds, and the window's
  // loop keeps running throughout (a timer ticks all along).
  void aRunawayScriptEndsAtItsTimeOutWhileTheWindowPaints() {
    addFromTemplate(0);
    auto& view = editor();
    view.sourceEditor()->setPlainText("function onResponse(c, u, q, r) { while (true) {} }");
    view.setPane(ScriptEditorView::Pane::test);
    QTimer ticker;
    ticker.setInterval(20);
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    int paints = 0;
    connect(&ticker, &QTimer::timeout, this, [&] {
      longestGap = std::max(longestGap, sinceTick.restart());
      view.repaint();
      ++paints;
    });
    QElapsedTimer clock;
    clock.start();
    sinceTick.start();
    ticker.start();
    QTest::mouseClick(view.runButton(), Qt::LeftButton);
    // While a run is going, the button reads "Running…" and is disabled, so a second run cannot
    // start.
    QCOMPARE(view.runButton()->text(), QString::fromUtf8("Running\u2026"));
    QVERIFY(!view.runButton()->isEnabled());
    // The script's limit counts its own processor time, which a busy machine hands out slowly.
    QVERIFY(waitFor([&] { return !view.runner().isRunning(); }, 120000));
    ticker.stop();
    // 1900 ms leaves room below the 2.0 s limit for timer granularity. A gap under one second
    // shows the window's loop never waited on the script.
    QVERIFY2(clock.elapsed() >= 1900, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(longestGap < 1000, qPrintable(QString::number(longestGap)));
    // More than ten repaints over about two seconds show that painting went on throughout the run.
    QVERIFY(paints > 10);
    QStringList texts = view.resultTexts();
    QVERIFY2(texts.contains("Script timed out after 2.0s"), qPrintable(texts.join("|")));
    // A timed-out run leaves the message unchanged, and with no hook output the log section stays
    // hidden.
    QVERIFY(texts.contains(
        "The script returned no changes. The message would go through exactly as it arrived."));
    QVERIFY(!view.logSection()->isVisibleTo(&view));
    QCOMPARE(view.runButton()->text(), QString("Run script"));
    QVERIFY(view.runButton()->isEnabled());
  }

  void aScriptDeletedUnderItsEditorTakesNoMoreWrites() {
    std::string id = addFromTemplate(0);
    auto& view = editor();
    clearScripts();
    // With its script gone, the editor's binding refuses writes: writing back what it has just
    // read fails.
    QVERIFY(!view.binding().write(view.binding().read()));
    view.setPane(ScriptEditorView::Pane::settings);
    // Typed keys then change nothing in the rules, and the title falls back to "Untitled script".
    QTest::keyClicks(view.nameField(), "ghost");
    QVERIFY(app_->rules().rules().scripts.empty());
    QCOMPARE(view.windowTitle(), QString("Untitled script"));
  }

  // From the Scripts screen to the wire: the template that sets a request header, enabled, reaches
  // the origin through the engine; switched off it stops; deleted it leaves "config.json".
  void aTemplateScriptChangesLiveTrafficThroughTheEngine() {
    HeaderOrigin origin;
    QVERIFY(origin.port() != 0);
    bool started = false;
    // The proxy is started with port 0, and curl later reads the port actually in use from
    // state().
    app_->controller().start(0, false, [&] { started = true; });
    QVERIFY(waitFor([&] { return started && app_->controller().state().isRunning(); }));

    std::string id = addFromTemplate(1);  // Add an auth header
    editor().setPane(ScriptEditorView::Pane::settings);
    // The pattern is set to the origin's loopback address before any request goes out.
    QTest::keyClicks(editor().patternField(), "127.0.0.1");
    closeEditor();
    QCOMPARE(curl(origin.url("/on")), 0);
    // The origin records each request it receives, so the header is read from what actually
    // reached it.
    QVERIFY(waitFor([&] { return origin.header("/on", "Authorization").has_value(); }));
    QCOMPARE(*origin.header("/on", "Authorization"), std::string("Bearer PASTE_TOKEN_HERE"));

    // Once switched off, the same script leaves the next request without the header.
    QTest::mouseClick(shownCards().at(0)->header()->enabledToggle(), Qt::LeftButton);
    QVERIFY(!stored(id)->enabled);
    QCOMPARE(curl(origin.url("/off")), 0);
    // The test waits for /off to arrive before checking for the header, so a missing header cannot
    // just mean the request is still in flight.
    QVERIFY(waitFor([&] {
      for (const auto& request : origin.requests()) {
        if (request.path == "/off") return true;
      }
      return false;
    }));
    QVERIFY(!origin.header("/off", "Authorization"));

    QTest::mouseClick(screen().cards().at(0)->header()->deleteButton(), Qt::LeftButton);
    // Deletion takes effect on a later turn, so the saved rules are polled.
    QVERIFY(waitFor([&] { return stored(id) == nullptr; }));
    QVERIFY(RulesStore::load().scripts.empty());

    bool stopped = false;
    // Stopping the proxy here keeps the capture from running on into cleanupTestCase.
    app_->controller().stop([&] { stopped = true; });
    QVERIFY(waitFor([&] { return stopped; }));
  }

  // Tears down the shared app after the last test.
  void cleanupTestCase() { app_.reset(); }
};

WIRELARK_APP_TEST_MAIN(ScriptsViewTest)
#include "scripts_view_test.moc"
