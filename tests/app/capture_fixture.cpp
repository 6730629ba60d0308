/*
 * Helpers shared by window tests that run a capture: loopback port helpers built on raw sockets, a
 * gsettings setup that mimics proxy settings left behind by an unclean exit, builders for
 * controller and app options, and waits on a controller's start and stop. Every wait goes through
 * waitFor, so the Qt event loop keeps running while the controller works in the background.
 * StoppingController ties a controller's stop to the end of its scope, and launchReturningUser
 * marks the first-run sheets answered before launching, so the window opens straight to its main
 * content.
 */
#include "capture_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/user_defaults.h"
#include "app_test_main.h"

namespace wirelark::testing {

// Tries runs of `count` ports, moving the base up 97 after a run fails: count 3 from 42000 tries
// 42000-42002, then 42097-42099, and so on. The loop ends as soon as fds holds a run, or once base
// + count reaches 65000, leaving first at 0.
HeldPorts::HeldPorts(int count, uint16_t from) {
  for (uint32_t base = from; base + count < 65000 && fds.empty(); base += 97) {
    std::vector<int> taken;
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(base + i));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Any failure to create, bind or listen ends the current run; the sockets already taken in
      // it are closed below.
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(fd, 1) != 0) {
        if (fd >= 0) ::close(fd);
        break;
      }
      taken.push_back(fd);
    }
    // A run counts only when every one of its ports is bound and listening; a partial run is
    // released so no stray socket stays open.
    if (static_cast<int>(taken.size()) == count) {
      fds = std::move(taken);
      first = static_cast<uint16_t>(base);
    } else {
      for (int fd : taken) ::close(fd);
    }
  }
}

HeldPorts::~HeldPorts() {
  for (int fd : fds) ::close(fd);
}

uint16_t unusedLoopbackPort() {
  // The zeroed address has port 0, so bind lets the kernel choose a free loopback port, which
  // getsockname reads back; once closed, nothing listens there until some other process takes it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

void strandProxySettings(uint16_t port) {
  resetProxySettings();
  for (const auto& schema : {httpSchema, httpsSchema}) {
    gsettingsSet(schema, "host", "'127.0.0.1'");
    gsettingsSet(schema, "port", std::to_string(port));
  }
  // The mode is switched to manual last, after both hosts and ports are in place.
  gsettingsSet(proxySchema, "mode", "'manual'");
}

ProxyController::Options controllerOptions(std::unique_ptr<CommandRunner> runner,
                                           std::chrono::milliseconds statusInterval) {
  ProxyController::Options options;
  options.supportDirectory = AppTestEnvironment::sharedDirectory();
  // A null runner leaves the runner that Options carries by default.
  if (runner) options.runner = std::move(runner);
  options.statusInterval = statusInterval;
  return options;
}

ProxyController::Options patientAttribution(ProxyController::Options options) {
  // Both limits are raised to 10 s; the header explains why attribution must not give up early.
  options.engine.resolver.scanBudget = std::chrono::seconds(10);
  options.engine.server.connection.attributionWait = std::chrono::seconds(10);
  return options;
}

bool waitUntilIntercepting(ProxyController& controller) {
  return waitFor([&] {
    return controller.state().isRunning() && controller.engine().isCaptureReady() &&
           controller.engine().isInterceptionReady();
  });
}

bool startCapture(ProxyController& controller) {
  controller.start(ProxyController::capturePort, false);
  return waitUntilIntercepting(controller);
}

bool stopAndWait(ProxyController& controller) {
  bool done = false;
  // The stop's callback sets the flag; waitFor keeps the event loop running so that callback can
  // be delivered.
  controller.stop([&] { done = true; });
  return waitFor([&] { return done; });
}

StoppingController::StoppingController(ProxyController::Options options)
    : controller_(std::move(options)) {}

StoppingController::~StoppingController() {
  // A destructor cannot fail the test, so a stop that never completes is only warned about.
  if (!stopAndWait(controller_)) qWarning("the controller's stop did not finish");
}

WirelarkApp::Options appOptions(std::optional<ProxyController::Options> controller) {
  WirelarkApp::Options options;
  // Default update-checker options; the header states that they send nothing.
  options.updates = UpdateChecker::Options{};
  // Window tests list curl's rows, which the list shows only once their client is named.
  options.controller = controller ? std::move(*controller) : patientAttribution();
  return options;
}

std::unique_ptr<WirelarkApp> launchApp(WirelarkApp::Options options) {
  // The launch result is not checked here; waitFor's answer is dropped and the caller checks
  // launched() instead.
  auto app = std::make_unique<WirelarkApp>(std::move(options));
  app->launch();
  waitFor([&] { return app->launched(); });
  return app;
}

void answerFirstRunSheets() {
  // Records consent for policy version 1 and a completed setup, the two answers the first-run
  // sheets would otherwise ask for.
  userDefaults()->setValue("telemetry.consent.policyVersion", 1);
  userDefaults()->setValue("mac.setupCompleted", true);
}

std::unique_ptr<WirelarkApp> launchReturningUser(WirelarkApp::Options options) {
  answerFirstRunSheets();
  return launchApp(std::move(options));
}

}  // namespace wirelark::testing
