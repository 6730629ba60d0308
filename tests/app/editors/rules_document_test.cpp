/*
 * Qt tests for RulesDocument check that each edit is written through RulesStore and fires both the
 * reload callback and rulesChanged. They also check that an edit keeps entries another process
 * saved, and that a truncated config file is never loaded and is kept aside as a
 * "config.json.bad-" copy. Repeated observe and stopObserving calls leave one observer and then
 * none, and with no shared root an edit stays in memory. initTestCase bootstraps storage once, and
 * init deletes the config and any damaged copies so each test starts from an empty store.
 */
#include "app/editors/rules_document.h"

#include <QSignalSpy>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/local_origin.h"
#include "app/shell/mac_storage.h"
#include "shared/base/app_constants.h"
#include "shared/base/darwin_notify.h"
#include "shared/base/file_io.h"
#include "shared/base/shared_storage.h"
#include "shared/rules/rules_store.h"
#include "support/build_paths.h"

using namespace wirelark;
using namespace wirelark::testing;

class RulesDocumentTest : public QObject {
  Q_OBJECT

 private:
  std::filesystem::path config() const {
    return AppTestEnvironment::sharedDirectory() / std::string(AppConstants::Storage::configFile);
  }

  // Only files in the shared directory with the damaged-copy prefix are collected; the
  // damaged-file test expects exactly one after a save.
  std::vector<std::filesystem::path> damagedCopies() const {
    std::vector<std::filesystem::path> copies;
    for (const auto& entry :
         std::filesystem::directory_iterator(AppTestEnvironment::sharedDirectory())) {
      if (entry.path().filename().string().starts_with("config.json.bad-")) {
        copies.push_back(entry.path());
      }
    }
    return copies;
  }

 private slots:
  // Every test reads or writes the shared directory, so a failed bootstrap stops the whole run
  // here.
  void initTestCase() { QVERIFY(MacStorage::bootstrap().has_value()); }

  void init() {
    std::error_code ec;
    // The error_code overload keeps a missing file from throwing on the first run.
    std::filesystem::remove(config(), ec);
    for (const auto& copy : damagedCopies()) std::filesystem::remove(copy, ec);
  }

  void eachChangeIsSavedAndReloadsTheEngine() {
    int reloads = 0;
    RulesDocument rules([&] { ++reloads; });
    QSignalSpy changed(&rules, &RulesDocument::rulesChanged);
    QVERIFY(rules.update([](CaptureRules& r) { r.blockList.push_back("ads.example"); }));
    QCOMPARE(reloads, 1);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(RulesStore::load().blockList, std::vector<std::string>{"ads.example"});
    // Blocking the same host twice keeps both entries, as the sidebar's block does.
    rules.update([](CaptureRules& r) { r.blockList.push_back("ads.example"); });
    QCOMPARE(RulesStore::load().blockList.size(), size_t(2));
    // An equal whole value is no change: nothing written, no engine reload.
    QVERIFY(!rules.setRules(rules.rules()));
    // Two reloads come from the two updates; the equal setRules call added none.
    QCOMPARE(reloads, 2);
  }

  void anEditNeverOverwritesARuleAnotherProcessSaved() {
    RulesDocument rules({});
    // Observing starts here so the later notification from the helper tool reaches this model.
    rules.observe();
    // The other process saves; this model has not seen its notification yet when the main
    // window blocks a host.
    QCOMPARE(runTool(wirelark::testing::rulesWriterExecutable(),
                     {QString::fromStdString(AppTestEnvironment::sharedDirectory().string()),
                      "second.example"}),
             0);
    // This edit runs before the notification is handled, yet the assertions below expect the
    // helper's noCacheList entry to survive in the file beside this block entry.
    rules.update([](CaptureRules& r) { r.blockList.push_back("blocked.example"); });
    auto stored = RulesStore::load();
    QCOMPARE(stored.blockList, std::vector<std::string>{"blocked.example"});
    QCOMPARE(stored.noCacheList, std::vector<std::string>{"second.example"});
    // The other process saves again: the notification brings it into the model.
    QCOMPARE(runTool(wirelark::testing::rulesWriterExecutable(),
                     {QString::fromStdString(AppTestEnvironment::sharedDirectory().string()),
                      "third.example"}),
             0);
    // The second helper run adds "third.example", so a size of 2 means the notification reloaded
    // both helper entries into the model.
    QVERIFY(waitFor([&] { return rules.rules().noCacheList.size() == 2; }));
    QCOMPARE(rules.rules().blockList, std::vector<std::string>{"blocked.example"});
    rules.stopObserving();
  }

  void aDamagedFileNeverReplacesTheRules() {
    RulesDocument rules({});
    rules.update([](CaptureRules& r) { r.blockList.push_back("kept.example"); });
    rules.observe();
    QSignalSpy changed(&rules, &RulesDocument::rulesChanged);
    // Truncated JSON is written straight to disk, bypassing RulesStore, and the notification is
    // posted by hand so the model tries to read it.
    fileio::writeAtomically(config(), "{\"blockList\": [", 0600);
    DarwinNotify::post(AppConstants::Notify::configDidChange);
    // The wait gives the posted notification time to be delivered before checking that nothing
    // changed.
    QTest::qWait(300);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(rules.rules().blockList, std::vector<std::string>{"kept.example"});
    // The next save keeps the damaged file beside the new one.
    rules.update([](CaptureRules& r) { r.allowList.push_back("ok.example"); });
    QCOMPARE(rules.rules().blockList, std::vector<std::string>{"kept.example"});
    QCOMPARE(damagedCopies().size(), size_t(1));
    QCOMPARE(RulesStore::load().allowList, std::vector<std::string>{"ok.example"});
    rules.stopObserving();
  }

  void ownSavesAreNotReadBackAsChanges() {
    RulesDocument rules({});
    rules.observe();
    rules.observe();
    // The second observe call must not register a second observer.
    QCOMPARE(DarwinNotify::observerCount(AppConstants::Notify::configDidChange), size_t(1));
    QSignalSpy changed(&rules, &RulesDocument::rulesChanged);
    rules.update([](CaptureRules& r) { r.noCacheAll = true; });
    // Waiting lets the notification from this model's own save arrive; the count of 1 is the
    // update's own signal only.
    QTest::qWait(300);
    QCOMPARE(changed.count(), 1);
    rules.stopObserving();
    rules.stopObserving();
    QCOMPARE(DarwinNotify::observerCount(AppConstants::Notify::configDidChange), size_t(0));
  }

  void withoutASharedDirectoryTheEditStaysAndTheEngineStillReloads() {
    int reloads = 0;
    RulesDocument rules([&] { ++reloads; });
    auto root = SharedStorage::currentRoot();
    // With no root the save fails and update returns false, while the edit and the reload still
    // happen.
    SharedStorage::setRoot(std::nullopt);
    QVERIFY(!rules.update([](CaptureRules& r) { r.blockList.push_back("x.example"); }));
    // The root is restored right away so later tests use the original storage.
    SharedStorage::setRoot(root);
    QCOMPARE(reloads, 1);
    QCOMPARE(rules.rules().blockList, std::vector<std::string>{"x.example"});
    QVERIFY(!std::filesystem::exists(config()));
  }
};

// The macro supplies main for this test class.
WIRELARK_APP_TEST_MAIN(RulesDocumentTest)
#include "rules_document_test.moc"
