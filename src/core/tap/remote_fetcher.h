#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/tap/interception_plan.h"

namespace wirelark {

// Performs the HTTP/1.1 requests of map-remote rules against their destinations with libcurl,
// on worker threads of its own: no proxy, no content decoding, no redirects, one connection per
// request ("Connection: close"), TLS checked against the system's trust store. The answer comes
// back as a `MappedResponse` or an error, on a worker thread; the caller moves it to its loop.
//
// An answer that is cut short (fewer bytes than announced, a chunked body without its last
// chunk) or larger than the body cap is an error, never a complete body.
class RemoteFetcher {
 public:
  struct Options {
    // Each fetch holds one worker for up to `timeout`; more fetches wait in line.
    std::size_t workers = 2;
    // A client that fires many mapped requests cannot make the queue grow without bound: beyond
    // this, fetches fail at once.
    std::size_t maxQueued = 64;
    // The answer is held in memory whole; a destination cannot make the engine hold more.
    std::size_t maxBodyBytes = 8 * 1024 * 1024;
    std::chrono::milliseconds timeout{20000};
  };

  struct Request {
    std::string scheme;
    std::string host;
    int port = 0;
    std::string method;
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  struct FetchError {
    enum class Kind {
      connectionFailed,
      timedOut,
      badPort,
      closedBeforeResponse,
      cutShort,
      tooLarge,
      busy
    };
    Kind kind = Kind::connectionFailed;
    std::string detail;
    std::string description() const;
  };

  struct Result {
    std::optional<MappedResponse> response;
    std::optional<FetchError> error;
  };
  using Completion = std::function<void(Result)>;

  // Header names never copied from the request nor kept from the answer.
  static bool isHopByHop(std::string_view name);
  // The "Host" value when the request carries none: the host alone on the scheme's port.
  static std::string defaultAuthority(const std::string& host, int port, const std::string& scheme);
  // The header lines sent, in order (without the request line).
  static std::vector<std::string> headerLines(const Request& request);

  RemoteFetcher();
  explicit RemoteFetcher(Options options);
  // Transfers still running are abandoned (their completions report "connection failed");
  // queued ones complete with the same error without starting.
  ~RemoteFetcher();
  RemoteFetcher(const RemoteFetcher&) = delete;
  RemoteFetcher& operator=(const RemoteFetcher&) = delete;

  // Returns at once; the completion is called exactly once, on a worker thread, or before
  // `fetch` returns when the queue is full or the fetcher is stopping.
  void fetch(Request request, Completion completion);

 private:
  struct Job {
    Request request;
    Completion completion;
  };
  void work();
  Result perform(const Request& request);

  const Options options_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  // Set by the destructor: running transfers give up at their next progress check.
  std::atomic<bool> abandon_{false};
  std::vector<std::thread> workers_;
};

}  // namespace wirelark
