/*
 * Tests UpdateChecker against local HTTPS origins that serve a JSON release record. It covers how
 * versions are compared, which links are accepted, how errors and bad answers are treated, when
 * the fallback endpoint is asked, and how polling starts. `initTestCase` creates test certificates
 * and points SSL_CERT_FILE at their CA, so the checker trusts these origins. A second set made in
 * `anUntrustedPrimaryDoesNotAskTheFallback` is not trusted. Each check is driven by
 * `checkAndWait`, which blocks until the checker's completion callback runs.
 */
#include "app/onboarding/update_checker.h"

#include <QSignalSpy>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/local_origin.h"
#include "support/tool_process.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

std::string payload(const std::string& version,
                    const std::string& download = "https://downloads.example/wirelark.tar.gz",
                    const std::string& notes = "https://downloads.example/notes") {
  // The values are inserted with no JSON escaping, so they must not contain quotes or backslashes.
  // The "extra" field checks that unknown keys are ignored.
  return "{\"version\":\"" + version + "\",\"downloadURL\":\"" + download + "\",\"notesURL\":\"" +
         notes + "\",\"extra\":1}";
}

}  // namespace

class UpdateCheckerTest : public QObject {
  Q_OBJECT

 private:
  TestCertificates certificates_;

  std::filesystem::path folder(const char* name) { return AppTestEnvironment::root() / name; }

  static void checkAndWait(UpdateChecker& checker) {
    bool done = false;
    // The completion callback runs once the check is over, whatever the outcome. The wait allows
    // up to 90 s.
    checker.check([&] { done = true; });
    QVERIFY(waitFor([&] { return done; }, 90000));
  }

  // Each test endpoint has a 20 s timeout. The installed version defaults to "1.0.0", so any
  // record above that is newer.
  UpdateChecker::Options optionsFor(const std::string& endpoint, const std::string& fallback = {},
                                    const std::string& installed = "1.0.0") {
    UpdateChecker::Options options;
    options.endpoint = endpoint;
    options.fallback = fallback;
    options.installedVersion = installed;
    options.timeout = std::chrono::seconds(20);
    return options;
  }

 private slots:
  void initTestCase() {
    certificates_ = makeTestCertificates(folder("certificates"));
    QVERIFY(std::filesystem::exists(certificates_.certificate));
    // The variable is set for the whole process before any checker is built.
    qputenv("SSL_CERT_FILE", QByteArray::fromStdString(certificates_.caCertificate.string()));
  }

  void aNewerReleaseIsOfferedAndAnOlderOneWithdrawsIt() {
    LocalOrigin newer(folder("newer"), {.body = payload("mac-v1.2.0"), .tls = certificates_});
    UpdateChecker checker(optionsFor(newer.url("/api/latest/")));
    QSignalSpy available(&checker, &UpdateChecker::availableChanged);
    checkAndWait(checker);
    QVERIFY(checker.hasChecked());
    QVERIFY(checker.available().has_value());
    // "mac-v1.2.0" counts as newer than "1.0.0" despite its prefix, and it is offered as is.
    QCOMPARE(checker.available()->version, QString("mac-v1.2.0"));
    QCOMPARE(checker.available()->downloadURL.toString(),
             QString("https://downloads.example/wirelark.tar.gz"));
    QCOMPARE(newer.requests(), 1);
    checkAndWait(checker);  // the same answer again: no change
    // The second check gets the same answer and emits no second availableChanged.
    QCOMPARE(available.count(), 1);

    LocalOrigin older(folder("older"), {.body = payload("0.9"), .tls = certificates_});
    UpdateChecker withdrawn(optionsFor(older.url("/api/latest/")));
    checkAndWait(withdrawn);
    QVERIFY(withdrawn.hasChecked());
    // An older release still counts as a completed check, but nothing is offered.
    QVERIFY(!withdrawn.available().has_value());
  }

  void onlyHttpsLinksAreOffered() {
    // Each pair has exactly one bad link: a plain-http download, a file: notes link or an
    // unparsable notes link. Any one of them withdraws the offer.
    for (auto [download, notes] :
         {std::pair{"http://downloads.example/w.tar.gz", "https://downloads.example/notes"},
          std::pair{"https://downloads.example/w.tar.gz", "file:///etc/passwd"},
          std::pair{"https://downloads.example/w.tar.gz", "not a url"}}) {
      LocalOrigin origin(folder("links"),
                         {.body = payload("2.0.0", download, notes), .tls = certificates_});
      UpdateChecker checker(optionsFor(origin.url("/api/latest/")));
      checkAndWait(checker);
      QVERIFY(checker.hasChecked());
      QVERIFY2(!checker.available().has_value(), notes);
    }
  }

  void anErrorStatusWithAReadableBodyCounts() {
    LocalOrigin origin(folder("status"),
                       {.body = payload("3.0"), .status = 500, .tls = certificates_});
    UpdateChecker checker(optionsFor(origin.url("/api/latest/")));
    checkAndWait(checker);
    QVERIFY(checker.available().has_value());
  }

  void unreadableOrOversizedAnswersChangeNothing() {
    std::string huge = payload("4.0");
    // The padding is inserted right after the opening brace, which keeps the JSON valid but over
    // 70 KiB in size.
    huge.insert(1, "\"padding\":\"" + std::string(70 * 1024, 'x') + "\",");
    for (const auto& body : {std::string("{\"version\":\"4.0\"}"), std::string("not json"), huge}) {
      LocalOrigin origin(folder("unreadable"), {.body = body, .tls = certificates_});
      UpdateChecker checker(optionsFor(origin.url("/api/latest/")));
      checkAndWait(checker);
      // A missing field, unparsable text and an oversized body all leave the checker unchecked,
      // with nothing offered.
      QVERIFY(!checker.hasChecked());
      QVERIFY(!checker.available().has_value());
      QCOMPARE(checker.requestsSent(), 1);  // no fallback after an answer
    }
  }

  void aRefusedPrimaryAsksTheFallbackOnce() {
    LocalOrigin fallback(folder("fallback"), {.body = payload("1.5.0"), .tls = certificates_});
    // No server listens on the free loopback port, so the primary refuses the connection, and that
    // is what sends the checker to the fallback.
    std::string primary =
        "https://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/api/latest/";
    UpdateChecker checker(optionsFor(primary, fallback.url("/api/latest/")));
    checkAndWait(checker);
    // The primary and the fallback are each sent one request.
    QCOMPARE(checker.requestsSent(), 2);
    QCOMPARE(fallback.requests(), 1);
    QVERIFY(checker.available().has_value());
  }

  void anUntrustedPrimaryDoesNotAskTheFallback() {
    LocalOrigin fallback(folder("fallback2"), {.body = payload("1.5.0"), .tls = certificates_});
    // A server whose certificate this machine does not trust: not a connectivity error.
    auto stranger = makeTestCertificates(folder("stranger"));
    LocalOrigin untrusted(folder("untrusted"), {.body = payload("1.5.0"), .tls = stranger});
    UpdateChecker checker(optionsFor(untrusted.url("/api/latest/"), fallback.url("/api/latest/")));
    checkAndWait(checker);
    QCOMPARE(checker.requestsSent(), 1);
    QCOMPARE(fallback.requests(), 0);
    // The TLS failure counts as an answer problem, not as being offline, so the fallback is never
    // asked and the check does not complete.
    QVERIFY(!checker.hasChecked());
  }

  void developmentBuildsAndEmptyOrPlainHostsSendNothing() {
    LocalOrigin origin(folder("dev"), {.body = payload("9.9.9"), .tls = certificates_});
    // An installed version of "0.0.0" or "" makes `start` skip polling. The 300 ms wait confirms
    // that no request was sent anyway.
    UpdateChecker development(optionsFor(origin.url("/api/latest/"), {}, "0.0.0"));
    development.start();
    QVERIFY(!development.isPolling());
    UpdateChecker unreadable(optionsFor(origin.url("/api/latest/"), {}, ""));
    unreadable.start();
    QVERIFY(!unreadable.isPolling());
    QTest::qWait(300);
    QCOMPARE(origin.requests(), 0);

    // An empty host gives an empty endpoint. A host name becomes an https URL ending in
    // /api/latest/.
    QCOMPARE(UpdateChecker::endpointFor(""), "");
    QCOMPARE(UpdateChecker::endpointFor("updates.example"), "https://updates.example/api/latest/");
    UpdateChecker noHost(optionsFor(""));
    // An empty endpoint still runs the completion callback, but sends nothing.
    checkAndWait(noHost);
    QCOMPARE(noHost.requestsSent(), 0);
    // This origin has no TLS, so its plain-http endpoint is refused before any request is sent.
    LocalOrigin plain(folder("plain"), {.body = payload("9.9.9")});
    UpdateChecker plainHost(optionsFor(plain.url("/api/latest/")));
    checkAndWait(plainHost);
    QCOMPARE(plainHost.requestsSent(), 0);
    QCOMPARE(plain.requests(), 0);
  }

  void startPollsOnceAndChecksAtOnce() {
    LocalOrigin origin(folder("poll"), {.body = payload("1.0.1"), .tls = certificates_});
    UpdateChecker checker(optionsFor(origin.url("/api/latest/")));
    checker.start();
    // A second `start` does not start a second poll. The first check runs at once, and the extra
    // 200 ms wait confirms that only one request arrived.
    checker.start();
    QVERIFY(checker.isPolling());
    QVERIFY(waitFor([&] { return checker.available().has_value(); }, 90000));
    QTest::qWait(200);
    QCOMPARE(origin.requests(), 1);
  }
};

WIRELARK_APP_TEST_MAIN(UpdateCheckerTest)
#include "update_checker_test.moc"
