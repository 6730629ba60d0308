/*
 * Exercises ScriptRunnerModel, which runs one rule's script against a sample request or response
 * off the main thread, and ScriptValidator, which checks a script's syntax after a pause in
 * editing. Runner tests call run(), wait on finished for the single result, then read result() and
 * logs(). The static targetOf and resultOf are checked directly without a run. Validator tests
 * send many sourceChanged calls and count the validations started and the results applied, so that
 * only the newest source decides the syntax error shown.
 */
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>

#include "app/fixtures/app_test_main.h"
#include "app/screens/script_runner_model.h"
#include "app/screens/script_validator.h"
#include "shared/rules/script_template.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// Builds a rule around the given source. The name defaults to "Probe", which is why the expected
// error texts below begin with "Probe: ".
ScriptRule ruleWith(std::string source, std::string name = "Probe") {
  ScriptRule rule;
  rule.id = "RULE-1";
  rule.name = std::move(name);
  rule.source = std::move(source);
  return rule;
}

// Runs once and waits for the result, however long the machine takes.
void runAndWait(ScriptRunnerModel& model, const ScriptRule& rule) {
  // The spy has to exist before run(), or an early finished signal would go uncounted. Checking
  // isRunning() right after run() shows that the run does not complete inside the call.
  QSignalSpy finished(&model, &ScriptRunnerModel::finished);
  model.run(rule);
  QVERIFY(model.isRunning());
  QVERIFY(waitFor([&] { return finished.count() == 1; }));
  QVERIFY(!model.isRunning());
}

}  // namespace

class ScriptRunnerTest : public QObject {
  Q_OBJECT

 private slots:
  // With a scheme, the target is everything from the first slash after the host. A bare path is
  // kept as it stands. No slash after the host, a host with no scheme, or an empty field all give
  // "/".
  void requestTargetComesFromTheURLField_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("target");
    QTest::newRow("https with path and query") << "https://api.example.com/v1/users?page=2#top"
                                               << "/v1/users?page=2#top";
    QTest::newRow("no slash after the host") << "https://api.example.com"
                                             << "/";
    QTest::newRow("path only") << "/v2/items?q=1"
                               << "/v2/items?q=1";
    QTest::newRow("neither scheme nor slash") << "api.example.com/v1"
                                              << "/";
    QTest::newRow("empty") << ""
                           << "/";
  }
  void requestTargetComesFromTheURLField() {
    QFETCH(QString, url);
    QFETCH(QString, target);
    QCOMPARE(QString::fromStdString(ScriptRunnerModel::targetOf(url.toStdString())), target);
  }

  void editJSONTemplateFlipsTheInitialSample() {
    ScriptRunnerModel model;
    // A new model starts in the response phase with a 24-byte sample body, which the edit-JSON
    // template rewrites.
    QCOMPARE(model.phase(), RewritePhase(RewritePhase::response));
    QCOMPARE(model.body().size(), size_t(24));
    runAndWait(model, ruleWith(ScriptTemplate::editJSON.source));
    const auto& result = *model.result();
    QVERIFY(!result.error);
    QVERIFY(!result.unchanged);
    QCOMPARE(result.statusLine.value_or(""), std::string("200"));
    QCOMPARE(result.headers.size(), size_t(1));
    QCOMPARE(result.headers[0].name, std::string("Content-Type"));
    QCOMPARE(result.headers[0].value, std::string("application/json"));
    // Either JSON spacing is accepted, and the body is printed if neither is found.
    QVERIFY2(result.body.find("\"isPremium\":true") != std::string::npos ||
                 result.body.find("\"isPremium\": true") != std::string::npos,
             result.body.c_str());
    // logs() holds an empty list rather than nothing: the hook ran and logged no lines.
    QVERIFY(model.logs().has_value());
    QVERIFY(model.logs()->empty());
  }

  void requestPhaseShowsTheRewrittenRequestLineAndLogLines() {
    ScriptRunnerModel model;
    model.setPhase(RewritePhase::request);
    model.setURL("/v1/orders?id=7");
    runAndWait(model, ruleWith(R"(function onRequest(context, url, request) {
  context.log("saw " + url);
  request.headers["X-Probe"] = "1";
  return request;
})"));
    const auto& result = *model.result();
    QVERIFY(!result.error);
    // In the request phase the status line is the sample's method followed by the target taken
    // from setURL.
    QCOMPARE(result.statusLine.value_or(""), std::string("POST /v1/orders?id=7"));
    bool probe = false;
    for (const auto& header : result.headers) probe |= header.name == "X-Probe";
    QVERIFY(probe);
    QCOMPARE(*model.logs(), std::vector<std::string>{"saw /v1/orders?id=7"});
  }

  // Everything a run can fail at is shown in the runtime's words, and the message is unchanged.
  void failuresShowTheRuntimesText_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("handlesResponse");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("logLines");
    // Expected errors carry the rule name as a prefix. A logLines value of -1 marks the row whose
    // hook is switched off, and the check clamps it to 0.
    QTest::newRow("does not compile")
        << "function onResponse(c, u, q, r) { return r;" << true << "Probe: failed to load" << 0;
    // The script logs once, yet two log lines are expected for this row.
    QTest::newRow("hook throws after logging")
        << "function onResponse(c, u, q, r) { c.log('before'); throw new Error('boom'); }" << true
        << "Probe: Error: boom" << 2;
    // handlesResponse is false, so the status of 500 is never applied and no error is reported.
    QTest::newRow("hook switched off")
        << "function onResponse(c, u, q, r) { r.statusCode = 500; return r; }" << false << "" << -1;
    // Naming onResponse only in a comment defines no hook, so the run ends without an error and
    // leaves the message unchanged.
    QTest::newRow("hook only named in a comment")
        << "// onResponse comes later\nvar x = 1;" << true << "" << 0;
    // A hook that logs but returns nothing still counts as unchanged, and its one log line is
    // kept.
    QTest::newRow("returns nothing but logs")
        << "function onResponse(c, u, q, r) { c.log('looked'); }" << true << "" << 1;
  }
  void failuresShowTheRuntimesText() {
    QFETCH(QString, source);
    QFETCH(bool, handlesResponse);
    QFETCH(QString, error);
    QFETCH(int, logLines);
    ScriptRunnerModel model;
    auto rule = ruleWith(source.toStdString());
    rule.handlesResponse = handlesResponse;
    runAndWait(model, rule);
    const auto& result = *model.result();
    QCOMPARE(QString::fromStdString(result.error.value_or("")), error);
    // Every row, whether it failed or not, leaves the message unchanged with no status line,
    // headers or body.
    QVERIFY(result.unchanged);
    QVERIFY(!result.statusLine);
    QVERIFY(result.headers.empty());
    QVERIFY(result.body.empty());
    // No hook to run: the Log section stays away (an empty list).
    QCOMPARE(int(model.logs()->size()), std::max(logLines, 0));
  }

  void patternMethodAndCardSwitchPlayNoPart() {
    ScriptRunnerModel model;
    auto rule = ruleWith("function onResponse(c, u, q, r) { r.statusCode = 418; return r; }");
    // An empty pattern, a DELETE method filter and a switched-off card do not stop the runner,
    // which still applies the 418.
    rule.pattern = "";
    rule.method = "DELETE";
    rule.enabled = false;
    runAndWait(model, rule);
    QCOMPARE(model.result()->statusLine.value_or(""), std::string("418"));
  }

  void resultOfCountsBinaryBodies() {
    ScriptOutcome outcome;
    // A three-byte body that is not readable text is summarized by its length. The response-phase
    // status line is the bare code, 201.
    outcome.message = RewriteMessage{"GET", "/", 201, {}, std::string("\xff\xfe\x00", 3)};
    auto result = ScriptRunnerModel::resultOf(RewritePhase::response, outcome);
    QCOMPARE(result.body, std::string("3 bytes of binary"));
    QCOMPARE(result.statusLine.value_or(""), std::string("201"));
    // Once the body is emptied, the body text is empty as well rather than a zero-byte summary.
    outcome.message->body.clear();
    QVERIFY(ScriptRunnerModel::resultOf(RewritePhase::response, outcome).body.empty());
  }

  // A script that never returns ends at the time-out on a worker; the window's own loop keeps
  // running the whole time (a timer ticks throughout).
  void runawayScriptTimesOutWhileTheWindowKeepsRunning() {
    ScriptRunnerModel model;
    QSignalSpy finished(&model, &ScriptRunnerModel::finished);
    QTimer ticker;
    ticker.setInterval(20);
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    int ticks = 0;
    connect(&ticker, &QTimer::timeout, this, [&] {
      longestGap = std::max(longestGap, sinceTick.restart());
      ++ticks;
    });
    QElapsedTimer clock;
    clock.start();
    sinceTick.start();
    ticker.start();
    // The loop never yields, so only the runner's time-out can end this run.
    model.run(ruleWith("function onResponse(c, u, q, r) { while (true) {} }"));
    QVERIFY(model.isRunning());
    QVERIFY(waitFor([&] { return finished.count() == 1; }));
    ticker.stop();
    qint64 elapsed = clock.elapsed();
    QCOMPARE(model.result()->error.value_or(""), std::string("Script timed out after 2.0s"));
    QVERIFY(model.result()->unchanged);
    QVERIFY(model.logs()->empty());
    // The run really waited for its time-out …
    QVERIFY2(elapsed >= 1900, qPrintable(QString::number(elapsed)));
    // … and the main loop never stood still for anything near it.
    QVERIFY2(longestGap < 1000, qPrintable(QString::number(longestGap)));
    // At a 20 ms interval over about two seconds, some hundred ticks could fire; more than ten
    // shows the timer kept being served.
    QVERIFY(ticks > 10);
  }

  void aNewRunClearsThePreviousResult() {
    ScriptRunnerModel model;
    runAndWait(model, ruleWith(ScriptTemplate::editJSON.source));
    QVERIFY(model.result());
    // The spy is created after the first run, so it counts only the second run's finish.
    QSignalSpy finished(&model, &ScriptRunnerModel::finished);
    model.run(ruleWith(ScriptTemplate::editJSON.source));
    // result() and logs() are both cleared as soon as run() is called, before the new run has
    // finished.
    QVERIFY(!model.result());
    QVERIFY(!model.logs());
    // Waiting here means no run is still in progress when the model goes out of scope.
    QVERIFY(waitFor([&] { return finished.count() == 1; }));
  }

  void aBurstOfEditsValidatesOnceAndShowsTheLastSource() {
    ScriptValidator validator;
    // Thirty keystrokes inside the pause: the last one leaves the brace open.
    for (int i = 0; i < 30; ++i) {
      // Only the last call, i == 29, sends the open brace, so that source is the one validated.
      validator.sourceChanged(ruleWith(i == 29 ? "function onRequest(c, u, r) {"
                                               : "function onRequest(c, u, r) { return r; }"));
    }
    QVERIFY(waitFor([&] { return !validator.isPending(); }));
    // All thirty calls fall inside the validator's pause, so one validation starts and one result
    // is applied.
    QCOMPARE(validator.validationsStarted(), 1);
    QCOMPARE(validator.resultsApplied(), 1);
    QVERIFY(validator.syntaxError().has_value());
    // Closing the brace brings the hook status back.
    validator.sourceChanged(ruleWith("function onRequest(c, u, r) { return r; }"));
    QVERIFY(waitFor([&] { return !validator.isPending(); }));
    QVERIFY(!validator.syntaxError());
  }

  // Without the pause every edit validates, concurrently: however the workers finish, only the
  // newest edit's result is applied.
  void anOlderResultNeverReplacesANewerOne() {
    // With a zero pause, each sourceChanged call starts its own validation.
    ScriptValidator validator(ScriptValidator::Options{std::chrono::milliseconds(0)});
    for (int i = 0; i < 30; ++i) {
      // Odd i sends valid source and even i sends an open brace. The last call, i = 29, is odd, so
      // the newest result has no syntax error whichever worker ends last.
      validator.sourceChanged(ruleWith(i % 2 ? "function onRequest(c, u, r) { return r; }"
                                             : "function onRequest(c, u, r) {"));
    }
    QCOMPARE(validator.validationsStarted(), 30);
    QVERIFY(waitFor([&] { return !validator.isPending(); }));
    // Only one of the thirty results is applied; those for older sources are dropped.
    QCOMPARE(validator.resultsApplied(), 1);
    QVERIFY(!validator.syntaxError());
  }

  void aSourceThatWouldLoopStillValidates() {
    ScriptValidator validator;
    // validateNow skips the pause. If the top-level loop were executed it would never end, yet
    // validation is expected to finish and report no syntax error.
    validator.validateNow(ruleWith("while (true) {}\nfunction onRequest(c, u, r) { return r; }"));
    QVERIFY(waitFor([&] { return !validator.isPending(); }));
    QCOMPARE(validator.resultsApplied(), 1);
    QVERIFY(!validator.syntaxError());
  }
};

// Expands to the test program's main for this class. The .moc include supplies meta-object code
// for the Q_OBJECT class defined in this .cpp.
WIRELARK_APP_TEST_MAIN(ScriptRunnerTest)
#include "script_runner_test.moc"
