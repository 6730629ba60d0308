/*
 * Drives a ProxyController through start, stop, failure and repair against the desktop's real
 * proxy settings, and reads those settings back with gsettingsGet after each step. Each test
 * builds its controller through makeController. That wraps the real process runner in
 * ControlledRunner, so a test can make every "set" call fail, or park it inside the tool until
 * released. RunnerControl is the state the test shares with the runner's callers, guarded by its
 * own mutex. StateLog records every state the controller signals, so a test can prove that running
 * was never reached.
 */
#include "app/shell/proxy_controller.h"

#include <QSignalSpy>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/shell/mac_storage.h"
#include "app/shell/user_defaults.h"
#include "ca/root_ca.h"
#include "ca/trust_check.h"
#include "shared/base/app_constants.h"
#include "shared/base/darwin_notify.h"
#include "shared/base/shared_storage.h"
#include "system/ca_trust_manager.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// The real gsettings, with switches to make its writes fail or wait: the tests' way to make the
// desktop's tools misbehave.
struct RunnerControl {
  // Atomic because run reads it without taking the mutex; when true, each "set" call returns exit
  // status 1 without reaching the tool, while other commands still run for real.
  std::atomic<bool> failSets{false};
  std::mutex lock;
  std::condition_variable changed;
  // Both guarded by lock: while holdSets is true, each "set" call bumps heldSets and blocks on
  // changed until release clears the flag.
  bool holdSets = false;
  int heldSets = 0;

  // Only "set" calls that check the flag after this point will park; a call already past the check
  // runs on.
  void hold() {
    std::lock_guard guard(lock);
    holdSets = true;
  }
  // Clears the flag under the lock and wakes the parked calls once the lock is dropped; the wait
  // predicate rechecks holdSets, so a spurious wake cannot let a call through early.
  void release() {
    {
      std::lock_guard guard(lock);
      holdSets = false;
    }
    changed.notify_all();
  }
  // Counts every call that has parked since this control was made and never goes down, so polling
  // it tells a test that an apply has reached the tool.
  int held() {
    std::lock_guard guard(lock);
    return heldSets;
  }
};

// Passes every call to a real ProcessRunner, but a first argument of "set" first consults the
// shared control; a scripted failure is checked before holding, so with both switches on, a call
// fails at once.
class ControlledRunner final : public CommandRunner {
 public:
  explicit ControlledRunner(std::shared_ptr<RunnerControl> control) : control_(control) {}
  CommandResult run(const std::string& path, const std::vector<std::string>& arguments) override {
    if (!arguments.empty() && arguments[0] == "set") {
      if (control_->failSets) return {1, "", "scripted failure"};
      // The lock is held across the check and the wait, so a release between the two cannot be
      // missed.
      std::unique_lock guard(control_->lock);
      if (control_->holdSets) {
        ++control_->heldSets;
        control_->changed.wait(guard, [&] { return !control_->holdSets; });
      }
    }
    // The lock taken for "set" has gone out of scope by here, so the real command never runs under
    // it.
    return real_.run(path, arguments);
  }

 private:
  std::shared_ptr<RunnerControl> control_;
  ProcessRunner real_;
};

// Records every state the controller passes through.
struct StateLog {
  // The handler reads state() when the signal arrives, so each entry is the state as it stood at
  // that emission.
  explicit StateLog(ProxyController& controller) {
    QObject::connect(&controller, &ProxyController::stateChanged, &controller,
                     [this, &controller] { states.push_back(controller.state()); });
  }
  // Scans the whole history, so a running state that was later left still counts.
  bool sawRunning() const {
    for (const auto& state : states) {
      if (state.isRunning()) return true;
    }
    return false;
  }
  std::vector<ProxyController::State> states;
};

}  // namespace

class ProxyControllerTest : public QObject {
  Q_OBJECT

 private:
  std::shared_ptr<RunnerControl> control_;

  // Replaces control_ on every call, so switches set through control_ reach only the newest
  // controller.
  std::unique_ptr<ProxyController> makeController() {
    control_ = std::make_shared<RunnerControl>();
    return std::make_unique<ProxyController>(controllerOptions(
        std::make_unique<ControlledRunner>(control_), std::chrono::milliseconds(200)));
  }

 private slots:
  // Storage must bootstrap once before any test; if it fails, the run stops here.
  void initTestCase() { QVERIFY(MacStorage::bootstrap().has_value()); }

  // Every test starts from reset settings, which is why tests that skip prepareAutoConfiguration
  // expect mode 'none'.
  void init() { resetProxySettings(); }

  void startPointsTheDesktopAtTheListenerAndStopPutsItBack() {
    prepareAutoConfiguration();
    auto controller = makeController();
    QSignalSpy errors(controller.get(), &ProxyController::lastErrorChanged);
    // With true the controller points the desktop at the listener; with false, as in later tests,
    // the mode stays 'none'. The state is already starting when start returns.
    controller->start(ProxyController::capturePort, true);
    QCOMPARE(controller->state(), ProxyController::State::starting());
    QVERIFY(waitFor([&] { return controller->state().isRunning(); }));
    // The bound port can be above capturePort, so the settings below are compared with the port
    // actually taken.
    uint16_t port = controller->state().port;
    QVERIFY(port >= ProxyController::capturePort);
    QVERIFY(controller->systemProxyEnabled());
    QVERIFY(controller->unconfiguredServices().isEmpty());
    QVERIFY(controller->hasStatusTimer());
    QCOMPARE(controller->lastError(), std::nullopt);
    QCOMPARE(errors.count(), 0);  // none was set, and an equal value signals nothing
    QCOMPARE(gsettingsGet(proxySchema, "mode"), "'manual'");
    QCOMPARE(gsettingsGet(httpSchema, "host"), "'127.0.0.1'");
    QCOMPARE(gsettingsGet(httpSchema, "port"), std::to_string(port));
    QCOMPARE(gsettingsGet(httpsSchema, "port"), std::to_string(port));
    // The status comes later than the running state, so it is waited for separately.
    QVERIFY(waitFor([&] { return controller->lastStatus().has_value(); }));
    QVERIFY(controller->lastStatus()->isActive);

    // Stopping undoes the apply: the mode returns to the auto configuration prepared above, not to
    // none.
    QVERIFY(stopAndWait(*controller));
    QCOMPARE(controller->state(), ProxyController::State::stopped());
    QVERIFY(!controller->systemProxyEnabled());
    QVERIFY(!controller->hasStatusTimer());
    QCOMPARE(controller->lastStatus(), std::nullopt);
    QCOMPARE(gsettingsGet(proxySchema, "mode"), "'auto'");
    QCOMPARE(gsettingsGet(proxySchema, "autoconfig-url"), "'http://wpad.corp/wpad.dat'");
  }

  // A Firefox profile made after the user trusted the root is covered when capture starts.
  void startTrustsTheRootInProfilesMadeSinceItWasTrusted() {
    auto der = RootCA::loadOrCreate().certificateDER();
    auto home = std::filesystem::path(QDir::homePath().toStdString());
    auto firefox = home / ".mozilla" / "firefox";
    // The profile list is removed before install so that install finds no profile; the profile is
    // written only afterwards, so only start can cover it.
    std::filesystem::remove(firefox / "profiles.ini");
    CATrustManager::install(der);
    std::filesystem::create_directories(firefox / "made.later");
    {
      std::ofstream ini(firefox / "profiles.ini");
      ini << "[Profile0]\nName=later\nIsRelative=1\nPath=made.later\n";
    }
    // The exact store name storesHolding reports for that profile.
    std::string profile = "Firefox profile \"later\" (~/.mozilla/firefox/made.later)";
    auto holding = [&] {
      auto stores = CATrustManager::storesHolding(der);
      return std::find(stores.begin(), stores.end(), profile) != stores.end();
    };
    // The new profile must not already hold the root, or the later check would prove nothing.
    QVERIFY(!holding());
    auto controller = makeController();
    controller->start(0, false);
    QVERIFY(waitFor([&] { return controller->state().isRunning(); }));
    // Given its own 60000 ms limit rather than waitFor's default.
    QVERIFY(waitFor(holding, 60000));
    QCOMPARE(TrustCheck::evaluate(), TrustCheck::State::trusted);
    QVERIFY(stopAndWait(*controller));
    // Removing the trust and the profile list leaves the home directory as the other tests expect
    // it.
    CATrustManager::uninstall(der);
    std::filesystem::remove(firefox / "profiles.ini");
  }

  void startWhileStartingOrRunningChangesNothing() {
    auto controller = makeController();
    StateLog log(*controller);
    // The second start arrives while starting and the third while running; neither may emit a
    // state, so the log ends up holding exactly starting and running.
    controller->start(0, false);
    controller->start(0, false);
    QVERIFY(waitFor([&] { return controller->state().isRunning(); }));
    controller->start(0, false);
    QTest::qWait(100);
    QCOMPARE(log.states.size(), size_t(2));  // starting, running: nothing twice
    QVERIFY(!controller->systemProxyEnabled());
    QCOMPARE(gsettingsGet(proxySchema, "mode"), "'none'");
    QVERIFY(stopAndWait(*controller));
  }

  void startOvertakenByStopBeforeBindingNeverRuns() {
    auto controller = makeController();
    StateLog log(*controller);
    controller->start(ProxyController::capturePort, true);
    bool stopped = false;
    // The stop is issued as soon as start returns, before running can be reported; its callback
    // sets stopped once the stop completes.
    controller->stop([&] { stopped = true; });
    QVERIFY(waitFor([&] { return stopped; }));
    QTest::qWait(500);  // whatever the engine reports late must not move the state
    QCOMPARE(controller->state(), ProxyController::State::stopped());
    QVERIFY(!log.sawRunning());
    QVERIFY(!controller->hasStatusTimer());
    QVERIFY(!controller->systemProxyEnabled());
    QCOMPARE(gsettingsGet(proxySchema, "mode"), "'none'");
    // The system proxy object must be inactive too, not just the controller's flag.
    QVERIFY(!controller->systemProxy()->isActive());
  }

  void startOvertakenByStopWhileApplyingRestoresWhatTheApplyRecorded() {
    prepareAutoConfiguration();
    auto controller = makeController();
    StateLog log(*controller);
    // Parks every "set" call, so the apply is caught inside the tool after it has recorded the
    // original settings.
    control_->hold();
    controller->start(ProxyController::capturePort, true);
    // The listener is up and the apply is inside the tool when the stop comes.
    QVERIFY(waitFor([&] { return control_->held() > 0; }));
    bool stopped = false;
    controller->stop([&] { stopped = true; });
    // Released only after the stop is issued, so the stop overtakes the apply and must restore the
    // 'auto' mode the apply recorded.
    control_->release();
    QVERIFY(waitFor([&] { return stopped; }));
    QTest::qWait(300);
    QCOMPARE(controller->state(), ProxyController::State::stopped());
    QVERIFY(!log.sawRunning());
    QVERIFY(!controller->hasStatusTimer());
    QVERIFY(!controller->systemProxyEnabled());
    QVERIFY(!controller->systemProxy()->isActive());
    QCOMPARE(gsettingsGet(proxySchema, "mode"), "'auto'");
    QCOMPARE(gsettingsGet(proxySchema, "autoconfig-url"), "'http://wpad.corp/wpad.dat'");
  }

  void everyServiceFailingStillCapturesAndStopRestores() {
    prepareAutoConfiguration();
    auto controller = makeController();
    // Every write fails, so no service can be pointed at the listener, yet capture must still
    // reach running.
    control_->failSets = true;
    controller->start(ProxyController::capturePort, true);
    QVERIFY(waitFor([&] { return controller->state().isRunning(); }));
    uint16_t port = controller->state().port;
    QVERIFY(!controller->systemProxyEnabled());
    QCOMPARE(controller->unconfiguredServices(), QStringList{"GNOME"});
    QCOMPARE(controller->lastError(),
             QString("The proxy is listening on %1, but no network service could be pointed at "
                     "it.")
                 .arg(port));
    QVERIFY(controller->hasStatusTimer());
    // A failed write can leave part of the apply behind; the stop hands back what the manager
    // took over, although the controller never counted the proxy as enabled.
    control_->failSets = false;
    // failSets was cleared just above, so the restore's writes reach the tool.
    QVERIFY(stopAndWait(*controller));
    QVERIFY(!controller->systemProxy()->isActive());
    QCOMPARE(gsettingsGet(proxySchema, "mode"), "'auto'");
    QVERIFY(controller->unconfiguredServices().isEmpty());
  }

  void listenerFailureWhileRunningEndsStoppedAndRestores() {
    prepareAutoConfiguration();
    auto controller = makeController();
    StateLog log(*controller);
    controller->start(ProxyController::capturePort, true);
    QVERIFY(waitFor([&] { return controller->state().isRunning(); }));
    QCOMPARE(gsettingsGet(proxySchema, "mode"), "'manual'");
    // What the engine's listener thread reports when the listener breaks.
    std::thread listener(
        [&] { controller->engine().onFailure(std::runtime_error("socket gone")); });
    // Joining first means the failure was reported from another thread, as the engine's listener
    // thread would report it, before the test starts waiting.
    listener.join();
    // The stop that follows the failure completes asynchronously, so the final stopped state is
    // polled.
    QVERIFY(waitFor([&] { return controller->state() == ProxyController::State::stopped(); }));
    QCOMPARE(controller->lastError(), QString("socket gone"));
    // On its way to stopped, the controller must have passed through failed, carrying the engine's
    // message.
    QVERIFY(std::find(log.states.begin(), log.states.end(),
                      ProxyController::State::failed("socket gone")) != log.states.end());
    QVERIFY(!controller->systemProxyEnabled());
    QCOMPARE(gsettingsGet(proxySchema, "mode"), "'auto'");
  }

  void startFailsWhenNoPortIsFree() {
    HeldPorts held(17, 42000);
    QVERIFY(held.first != 0);
    auto controller = makeController();
    // Starting from a held port leaves no port free, so the controller must end failed with a
    // message rather than run.
    controller->start(held.first, false);
    QVERIFY(
        waitFor([&] { return controller->state().kind == ProxyController::State::Case::failed; }));
    QVERIFY(controller->state().message.startsWith("No free port in "));
    QCOMPARE(controller->lastError(), controller->state().message);
    // A new start from failed clears the error first.
    QSignalSpy errors(controller.get(), &ProxyController::lastErrorChanged);
    // The error is already cleared when start returns, before any event is processed.
    controller->start(0, false);
    QCOMPARE(controller->lastError(), std::nullopt);
    QVERIFY(waitFor([&] { return controller->state().isRunning(); }));
    QVERIFY(stopAndWait(*controller));
  }

  void stopWhenStoppedChangesNothing() {
    auto controller = makeController();
    QSignalSpy states(controller.get(), &ProxyController::stateChanged);
    QSignalSpy enabled(controller.get(), &ProxyController::systemProxyEnabledChanged);
    // Stopping an already stopped controller still runs the callback, which stopAndWait needs, but
    // emits no signal.
    QVERIFY(stopAndWait(*controller));
    QCOMPARE(states.count(), 0);
    QCOMPARE(enabled.count(), 0);
  }

  void launchRepairFindsAStrandedSettingAndResetClearsIt() {
    // The stored port stands for one left by an earlier run; strandProxySettings then points the
    // desktop at it, as an unclean exit would leave it.
    userDefaults()->setValue("mac.proxyPort", 47123);
    QCOMPARE(ProxyController::storedProxyPort(), uint16_t(47123));
    strandProxySettings(47123);
    auto controller = makeController();
    bool repaired = false;
    controller->repairAfterUncleanExit([&] { repaired = true; });
    QVERIFY(waitFor([&] { return repaired; }));
    // The repair reports the stranded setting without changing any service, and it installs the
    // guardian's handlers.
    QVERIFY(controller->isStranded());
    QVERIFY(controller->repairedServices().isEmpty());
    QVERIFY(controller->guardian()->handlersInstalled());
    bool reset = false;
    // Reset clears the stranded setting and leaves the mode 'none'.
    controller->resetSystemProxy([&] { reset = true; });
    QVERIFY(waitFor([&] { return reset; }));
    QVERIFY(!controller->isStranded());
    QCOMPARE(gsettingsGet(proxySchema, "mode"), "'none'");
    // Removed so that later tests do not read the stored port.
    userDefaults()->remove("mac.proxyPort");
  }

  void storedProxyPortFallsBackToTheCapturePort() {
    struct Case {
      QVariant stored;
      uint16_t port;
    } cases[] = {{QVariant(), 9191}, {0, 9191},  {8080, 8080},
                 {70000, 9191},      {-5, 9191}, {"junk", 9191}};
    // An unset key, 0, the out-of-range 70000 and -5, and a non-number all fall back to 9191; only
    // 8080 is kept.
    for (const auto& c : cases) {
      // An invalid QVariant stands for an unset key, so the key is removed rather than stored.
      if (c.stored.isValid()) {
        userDefaults()->setValue("mac.proxyPort", c.stored);
      } else {
        userDefaults()->remove("mac.proxyPort");
      }
      QCOMPARE(ProxyController::storedProxyPort(), c.port);
    }
    userDefaults()->remove("mac.proxyPort");
  }

  void clearingWithoutASharedDirectoryPostsNothing() {
    auto controller = makeController();
    auto root = SharedStorage::currentRoot();
    // With no shared root, clearing must post nothing; the root is put back afterwards so later
    // tests keep it.
    SharedStorage::setRoot(std::nullopt);
    std::atomic<int> posts{0};
    auto token =
        DarwinNotify::observe(AppConstants::Notify::transactionsDidChange, [&] { ++posts; });
    controller->clearCapture();
    // Leaves 100 ms for a late post to arrive before the observer is stopped.
    QTest::qWait(100);
    DarwinNotify::stop(token);
    SharedStorage::setRoot(root);
    QCOMPARE(posts.load(), 0);
  }
};

WIRELARK_APP_TEST_MAIN(ProxyControllerTest)
#include "proxy_controller_test.moc"
