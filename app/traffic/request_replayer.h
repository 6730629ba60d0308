#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "persistence/transaction.h"

namespace wirelark {

// The proxies a replay goes through.
struct ReplayProxies {
  std::optional<std::string> http;   // "host:port" of the web proxy when it is on
  std::optional<std::string> https;  // of the secure web proxy
};

struct ReplayOptions {
  // An origin that never answers gives up after this long.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // The proxies to use; by default the desktop's, read when the replay starts (on the worker).
  std::function<ReplayProxies()> proxies;
};

// Sends a captured request again as the program's own request and reports only whether it
// completed. It follows the desktop's HTTP and HTTPS proxy, so while capture runs it goes through
// our own listener and is captured as a new row (the caller first allows the host through the
// listener's loop refusal). HTTPS is verified against the system's trust store plus our root.
class RequestReplayer {
 public:
  using Proxies = ReplayProxies;
  using Options = ReplayOptions;

  // What goes on the wire: the stored headers less Host and Content-Length (any letter case), and
  // the body only when there is one and the method is not exactly "GET" or "HEAD".
  struct Prepared {
    std::vector<HeaderPair> headers;
    std::optional<std::string> body;
  };
  static Prepared prepare(const std::string& method, const std::vector<HeaderPair>& headers,
                          const std::optional<std::string>& body);

  // None when a response came, whatever its status; the error's text otherwise.
  using Outcome = std::optional<std::string>;

  // Sends on a worker and hands the outcome to `done` on the main thread while `context` lives.
  static void send(QObject* context, const std::string& method, const std::string& url,
                   const std::vector<HeaderPair>& headers, const std::optional<std::string>& body,
                   std::function<void(const Outcome&)> done, Options options = {});

  // The blocking send itself (any thread).
  static Outcome perform(const std::string& method, const std::string& url, const Prepared& request,
                         const Proxies& proxies, std::chrono::milliseconds timeout);

  static Proxies desktopProxies();
};

}  // namespace wirelark
