/*
 * Tests the application's entry points: recognising the self-test switch in argv, and how
 * MacStorage creates and registers its shared and private folders. The storage tests point
 * XDG_DATA_HOME and XDG_RUNTIME_DIR at crafted folders and restore them afterwards. Later tests in
 * the same process read that environment and the shared root.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/local_origin.h"
#include "app/shell/mac_storage.h"
#include "app/shell/wirelark_app.h"
#include "shared/base/shared_storage.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// Returns only the permission bits. lstat reports on a link itself rather than its target, and a
// failed lookup yields 0, which never equals the 0700 the tests expect.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

}  // namespace

class AppEntryTest : public QObject {
  Q_OBJECT

 private slots:
  void theSelfTestSwitchIsExactlyItsName() {
    struct Case {
      std::vector<const char*> arguments;
      bool selfTest;
    } cases[] = {
        {{"wirelark"}, false},
        {{"wirelark", "--selftest"}, true},
        {{"wirelark", "-v", "--selftest", "x"}, true},
        {{"wirelark", "--selftests"}, false},
        {{"wirelark", "--selftestx"}, false},
        {{"wirelark", "--selftest=1"}, false},
        {{"wirelark", "-selftest"}, false},
    };
    // The switch counts in any position, not only as the first argument, and must match exactly: a
    // suffix, an =value or a single dash all read false. The const_cast only adapts the vector's
    // pointers to the argc/argv signature.
    for (auto& c : cases) {
      QCOMPARE(WirelarkApp::wantsSelfTest(static_cast<int>(c.arguments.size()),
                                          const_cast<char**>(c.arguments.data())),
               c.selfTest);
    }
  }

  void bootstrapMakesAPrivateSharedDirectoryAndRegistersIt() {
    auto first = MacStorage::bootstrap();
    QVERIFY(first.has_value());
    QCOMPARE(*first, AppTestEnvironment::sharedDirectory());
    QCOMPARE(SharedStorage::currentRoot(), first);
    QCOMPARE(modeOf(*first), mode_t(0700));
    // A second bootstrap returns the same path, so calling it again is harmless.
    QCOMPARE(MacStorage::bootstrap(), first);
  }

  void aFileInTheWayLeavesTheSharedRootAlone() {
    auto data = AppTestEnvironment::root() / "blocked-data";
    std::filesystem::create_directories(data);
    // A regular file named Wirelark occupies the place the directory would need, so bootstrap
    // cannot create it.
    FILE* file = fopen((data / "Wirelark").c_str(), "w");
    fclose(file);
    // The root is cleared first so the check below proves this failed bootstrap registered
    // nothing, rather than seeing a root left by an earlier test.
    SharedStorage::setRoot(std::nullopt);
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(data.string()));
    // With XDG_DATA_HOME pointing at the blocked folder, bootstrap returns no value; the variable
    // is restored afterwards for later tests.
    QVERIFY(!MacStorage::bootstrap().has_value());
    QVERIFY(!SharedStorage::currentRoot().has_value());
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(AppTestEnvironment::dataHome().string()));
  }

  void theControllersPrivateFolderIsNeverAFixedSharedName() {
    auto folder = MacStorage::privateSupportDirectory();
    QVERIFY(folder.has_value());
    QCOMPARE(*folder, AppTestEnvironment::runtimeDir() / "Wirelark");
    QCOMPARE(modeOf(*folder), mode_t(0700));

    // A link planted where the folder would be is not followed: a fresh private folder instead.
    auto runtime = AppTestEnvironment::root() / "runtime-with-link";
    std::filesystem::create_directories(runtime / "elsewhere");
    std::filesystem::create_directory_symlink(runtime / "elsewhere", runtime / "Wirelark");
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.string()));
    auto instead = MacStorage::privateSupportDirectory();
    QVERIFY(instead.has_value());
    QVERIFY(*instead != runtime / "Wirelark");
    QCOMPARE(modeOf(*instead), mode_t(0700));
    // Each fresh folder is removed so repeated runs do not accumulate them.
    std::filesystem::remove_all(*instead);

    // No runtime folder at all: a fresh folder of its own, never "proxy-backup.json" in /tmp.
    qunsetenv("XDG_RUNTIME_DIR");
    auto fresh = MacStorage::privateSupportDirectory();
    QVERIFY(fresh.has_value());
    QVERIFY(fresh->filename().string().starts_with("wirelark-"));
    QCOMPARE(modeOf(*fresh), mode_t(0700));
    std::filesystem::remove_all(*fresh);
    // XDG_RUNTIME_DIR is restored to the test environment's folder, which the first check in this
    // test relied on.
    qputenv("XDG_RUNTIME_DIR",
            QByteArray::fromStdString(AppTestEnvironment::runtimeDir().string()));
  }
};

WIRELARK_APP_TEST_MAIN(AppEntryTest)
#include "entry_test.moc"
