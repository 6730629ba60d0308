#include <set>

#include "app/fixtures/app_test_main.h"
#include "app/shell/mac_storage.h"
#include "app/traffic/traffic_store.h"
#include "persistence/capture_store.h"
#include "shared/base/uuid.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

void saveRows(CaptureStore& writer, const std::string& session, int first, int count) {
  std::vector<Transaction> rows;
  for (int seq = first; seq < first + count; ++seq) {
    Transaction row(makeUUID(), session, seq, currentTime(), "http", "GET", "example.test",
                    "example.test", "/" + session.substr(0, 4) + "/" + std::to_string(seq), "1.1",
                    "127.0.0.1");
    row.state = Transaction::State::completed;
    rows.push_back(std::move(row));
  }
  writer.save(rows, true);
}

std::set<std::string> sessionsOf(const TrafficStore::Rows& rows) {
  std::set<std::string> sessions;
  for (const auto& row : rows) sessions.insert(row.sessionId);
  return sessions;
}

}  // namespace

// The traffic list's session scope: the rows of the chosen capture session while it exists,
// otherwise the newest rows of all sessions.
class SessionScopeTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QVERIFY(MacStorage::bootstrap().has_value()); }

  void aScopeNamesOneExistingSessionOrElseEverything() {
    auto writer = CaptureStore::open(CaptureStore::Role::writer);
    std::string older = makeUUID(), newer = makeUUID();
    writer->startSession({older, currentTime(), currentTime(), std::nullopt});
    saveRows(*writer, older, 1, 3);
    writer->startSession({newer, currentTime(), std::nullopt, std::nullopt});
    saveRows(*writer, newer, 1, 2);

    TrafficStore store(TrafficStore::Options{.limit = 2});
    store.start();
    QVERIFY(waitFor([&] { return store.transactions().size() == 2; }));
    QCOMPARE(sessionsOf(store.transactions()), std::set<std::string>{newer});

    // Scoped: that session's newest rows, up to the limit, oldest first.
    store.setSessionFilter(older);
    QVERIFY(waitFor([&] { return sessionsOf(store.transactions()) == std::set{older}; }));
    QCOMPARE(store.transactions().size(), size_t(2));
    QCOMPARE(store.transactions()[0].seq, 2);
    QCOMPARE(store.transactions()[1].seq, 3);

    // New traffic in another session does not leak into the scope.
    saveRows(*writer, newer, 3, 4);
    bool done = false;
    store.reload([&] { done = true; });
    QVERIFY(waitFor([&] { return done; }));
    QCOMPARE(sessionsOf(store.transactions()), std::set<std::string>{older});

    // The scoped session deleted, or an id nobody has: all sessions again.
    writer->deleteSession(older);
    done = false;
    store.reload([&] { done = true; });
    QVERIFY(waitFor([&] { return done; }));
    QCOMPARE(sessionsOf(store.transactions()), std::set<std::string>{newer});
    store.setSessionFilter("no-such-session");
    QTest::qWait(200);
    QCOMPARE(sessionsOf(store.transactions()), std::set<std::string>{newer});
    store.setSessionFilter("");
    QCOMPARE(store.sessionFilter(), std::string());
    store.stop();
  }
};

WIRELARK_APP_TEST_MAIN(SessionScopeTest)
#include "session_scope_test.moc"
