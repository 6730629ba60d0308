#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/proxy_controller.h"
#include "app/wirelark_app.h"
#include "shared/base/command_runner.h"

namespace wirelark::testing {

// The desktop's proxy store: the mode and the two children the controller points at itself.
inline const std::string proxySchema = "org.gnome.system.proxy";
inline const std::string httpSchema = "org.gnome.system.proxy.http";
inline const std::string httpsSchema = "org.gnome.system.proxy.https";

// `count` consecutive loopback ports, all held listening, starting at the first free run found
// from `from` up; `first` stays 0 when there is none. A controller asked to start on `first` finds
// every port it may try taken.
struct HeldPorts {
  explicit HeldPorts(int count, uint16_t from = 42000);
  ~HeldPorts();
  HeldPorts(const HeldPorts&) = delete;
  HeldPorts& operator=(const HeldPorts&) = delete;

  std::vector<int> fds;
  uint16_t first = 0;
};

// A loopback port nothing listens on right now (bound once by us, then released): a connection to
// it is refused.
uint16_t unusedLoopbackPort();

// What an unclean exit leaves behind: the desktop in manual mode at 127.0.0.1:`port`, with no
// backup of what it was before.
void strandProxySettings(uint16_t port);

// A controller's options for a test: the backup in the private desktop's shared directory, a
// short status poll, the given runner (the real gsettings when none).
ProxyController::Options controllerOptions(
    std::unique_ptr<CommandRunner> runner = nullptr,
    std::chrono::milliseconds statusInterval = std::chrono::milliseconds(300));

// `options` with attribution given ample time. The main list hides rows without a client
// application as system traffic, and a busy machine (or a sanitized build) scans /proc slowly: the
// scan and each request's wait for it (100 ms by default) must not give up before curl is named.
ProxyController::Options patientAttribution(ProxyController::Options options = {});

// Waits until the controller runs and its engine records and decrypts what it relays; false when
// that never came. The listener accepts before the engine has opened its capture store and loaded
// its root (both happen in the background, slowly on a busy machine), and until then traffic is
// relayed unrecorded and HTTPS unread: a test that sends traffic waits for this, not only for the
// running state.
[[nodiscard]] bool waitUntilIntercepting(ProxyController& controller);

// Starts capture on the capture port without touching the desktop's proxy settings and waits
// until it runs and intercepts (waitUntilIntercepting); false when it never did.
[[nodiscard]] bool startCapture(ProxyController& controller);

// Stops `controller` and waits for the stop's completion; false when it never came.
[[nodiscard]] bool stopAndWait(ProxyController& controller);

// The app's options for a test: an update checker that asks no server (nothing is ever sent),
// the given controller options (the app's own with patientAttribution when none).
WirelarkApp::Options appOptions(std::optional<ProxyController::Options> controller = std::nullopt);

// The app made and launched; waits for the launch task to finish, which the caller checks with
// `launched()`.
std::unique_ptr<WirelarkApp> launchApp(WirelarkApp::Options options = appOptions());

// A returning user: the first-run sheets have been answered (the consent question of policy
// version 1 and the setup assistant), so none of them takes keys and clicks from the window. The
// window's tests start here; the sheets' own tests start without.
void answerFirstRunSheets();

// answerFirstRunSheets, then launchApp.
std::unique_ptr<WirelarkApp> launchReturningUser(WirelarkApp::Options options = appOptions());

// A controller that is stopped, and waited for, when the test ends, so no capture outlives its test
// and the next one finds the desktop as it left it.
class StoppingController {
 public:
  explicit StoppingController(ProxyController::Options options = controllerOptions());
  ~StoppingController();
  StoppingController(const StoppingController&) = delete;
  StoppingController& operator=(const StoppingController&) = delete;

  ProxyController& operator*() { return controller_; }
  ProxyController* operator->() { return &controller_; }
  ProxyController* get() { return &controller_; }

 private:
  ProxyController controller_;
};

}  // namespace wirelark::testing
