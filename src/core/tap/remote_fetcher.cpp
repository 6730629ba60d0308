/*
 * Runs map-remote fetches with libcurl on a fixed pool of worker threads. fetch queues a request
 * with its completion up to a limit, or answers busy at once. Each worker takes jobs in order,
 * performs one blocking transfer and calls the completion on its own thread. perform builds the
 * URL and header list, lets the callbacks fill a Transfer with the final response's headers and a
 * size-capped body, and maps libcurl's result codes onto FetchError kinds. Destruction stops the
 * workers, aborts running transfers through the progress callback and answers every job still
 * queued with an error.
 */
#include "core/tap/remote_fetcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "shared/base/c_handle.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

using CurlHandle = CHandle<CURL, curl_easy_cleanup>;
using CurlList = CHandle<curl_slist, curl_slist_free_all>;

// curl_global_init must run before any handle is made and is not thread safe. call_once runs it
// once across all fetchers.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What libcurl's callbacks fill; they run inside curl_easy_perform and must not throw.
struct Transfer {
  // Body cap in bytes. With 0, any non-empty body is too large.
  std::size_t maxBody = 0;
  // Points at the fetcher's abandon_ flag, polled by onProgress.
  const std::atomic<bool>* stopping = nullptr;
  std::optional<int> status;
  // True while inside a 1xx response's header block, whose header lines are then skipped.
  bool interim = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool tooLarge = false;
};

// libcurl passes one header line at a time, with its line ending. Returning length accepts the
// line; returning 0 aborts the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t length = size * count;
  try {
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Each status line starts a new header block and clears the headers gathered so far. For
    // example, "HTTP/1.1 100 Continue" sets interim and leaves status unset; a later "HTTP/1.1 200
    // OK" clears the headers and sets status to 200.
    if (line.starts_with("HTTP/")) {
      std::size_t space = line.find(' ');
      // A status line with no space yields code 0, which is not interim, so status becomes 0.
      int code = space == std::string_view::npos
                     ? 0
                     : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
      transfer.headers.clear();
      transfer.interim = code >= 100 && code < 200;
      if (!transfer.interim) transfer.status = code;
      return length;
    }
    // An empty line ends a block; lines inside an interim block are ignored.
    if (line.empty() || transfer.interim) return length;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    // Hop-by-hop, length and host headers are left out of the mapped answer.
    if (!RemoteFetcher::isHopByHop(name)) transfer.headers.emplace_back(name, std::string(value));
    return length;
  } catch (...) {
    return 0;
  }
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t length = size * count;
  // With maxBody 1000, 900 bytes held and a 200-byte chunk, 1100 exceeds the cap and the transfer
  // stops with tooLarge set.
  if (transfer.body.size() + length > transfer.maxBody) {
    transfer.tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  try {
    transfer.body.append(data, length);
  } catch (...) {
    return 0;
  }
  return length;
}

// libcurl calls this periodically because NOPROGRESS is off. A nonzero return aborts the transfer,
// which perform reports as connectionFailed.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  return transfer.stopping && transfer.stopping->load() ? 1 : 0;
}

}  // namespace

std::string RemoteFetcher::FetchError::description() const {
  switch (kind) {
    case Kind::connectionFailed:
      return "connection failed: " + detail;
    case Kind::timedOut:
      return "timed out";
    case Kind::badPort:
      return "invalid port";
    case Kind::closedBeforeResponse:
      return "server closed before responding";
    case Kind::cutShort:
      return "answer cut short: " + detail;
    case Kind::tooLarge:
      return "answer larger than " + detail;
    case Kind::busy:
      return "too many map-remote fetches waiting";
  }
  // Reached only for a kind value outside the listed cases.
  return detail;
}

// The name is matched against the list without regard to ASCII case.
bool RemoteFetcher::isHopByHop(std::string_view name) {
  static constexpr std::string_view names[] = {"connection",
                                               "keep-alive",
                                               "proxy-authenticate",
                                               "proxy-authorization",
                                               "te",
                                               "trailer",
                                               "transfer-encoding",
                                               "upgrade",
                                               "content-length",
                                               "host"};
  return std::any_of(std::begin(names), std::end(names), [&](std::string_view hop) {
    return text::asciiEqualsIgnoringCase(hop, name);
  });
}

// For host "h", port 8080 and scheme "http", the result is "h:8080". For port 80 with "HTTP", it
// is just "h".
std::string RemoteFetcher::defaultAuthority(const std::string& host, int port,
                                            const std::string& scheme) {
  std::string lower = text::asciiLowercased(scheme);
  if ((lower == "https" && port == 443) || (lower == "http" && port == 80)) return host;
  return host + ":" + std::to_string(port);
}

// The first Host header in the request wins; otherwise a host is derived. Host always comes first,
// and the request's own Content-Length is replaced by one computed from the body.
std::vector<std::string> RemoteFetcher::headerLines(const Request& request) {
  std::vector<std::string> lines;
  std::optional<std::string> host;
  for (const auto& [name, value] : request.headers) {
    if (text::asciiEqualsIgnoringCase(name, "host")) {
      host = value;
      break;
    }
  }
  // Clamped only from above, so a port of 70000 appears as 65535.
  int port = std::min(request.port, 65535);
  lines.push_back("Host: " + host.value_or(defaultAuthority(request.host, port, request.scheme)));
  for (const auto& [name, value] : request.headers) {
    if (!isHopByHop(name)) lines.push_back(name + ": " + value);
  }
  lines.push_back("Content-Length: " + std::to_string(request.body.size()));
  lines.push_back("Connection: close");
  return lines;
}

RemoteFetcher::RemoteFetcher() : RemoteFetcher(Options{}) {}

RemoteFetcher::RemoteFetcher(Options options) : options_(options) {
  initCurlOnce();
  // At least one worker is started, even when options ask for 0.
  for (std::size_t i = 0; i < std::max<std::size_t>(options_.workers, 1); ++i) {
    workers_.emplace_back([this] { work(); });
  }
}

RemoteFetcher::~RemoteFetcher() {
  {
    std::lock_guard guard(lock_);
    // Set under the lock so a worker between its check and its wait cannot miss the wake-up.
    stopping_ = true;
  }
  // Aborts transfers already running, through onProgress. join then waits for each worker to
  // answer its leftovers.
  abandon_ = true;
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void RemoteFetcher::fetch(Request request, Completion completion) {
  {
    std::lock_guard guard(lock_);
    // When full or stopping, the completion runs synchronously on the caller's thread, after the
    // lock is released.
    if (!stopping_ && queue_.size() < options_.maxQueued) {
      queue_.push_back({std::move(request), std::move(completion)});
      wake_.notify_one();
      return;
    }
  }
  completion(Result{std::nullopt, FetchError{FetchError::Kind::busy, {}}});
}

void RemoteFetcher::work() {
  while (true) {
    Job job;
    {
      std::unique_lock guard(lock_);
      // stopping_ is checked first: once it is set, queued jobs are not run but are answered
      // below.
      wake_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Result result = perform(job.request);
    // The completion runs on this worker thread, outside the lock.
    job.completion(std::move(result));
  }
  // Fetches still waiting when the fetcher ends are answered, never dropped.
  std::deque<Job> left;
  {
    std::lock_guard guard(lock_);
    left.swap(queue_);
  }
  for (auto& job : left) {
    job.completion(Result{std::nullopt, FetchError{FetchError::Kind::connectionFailed,
                                                   "map-remote fetcher stopped"}});
  }
}

RemoteFetcher::Result RemoteFetcher::perform(const Request& request) {
  auto fail = [](FetchError::Kind kind, std::string detail = {}) {
    return Result{std::nullopt, FetchError{kind, std::move(detail)}};
  };
  // A port below 1 is rejected. One above 65535 is clamped, not rejected.
  if (request.port < 1) return fail(FetchError::Kind::badPort);
  int port = std::min(request.port, 65535);
  // Any scheme other than "http", in any case, is fetched as https.
  std::string scheme = text::asciiLowercased(request.scheme) == "http" ? "http" : "https";
  std::string url = scheme + "://" + request.host + ":" + std::to_string(port) + request.uri;

  CurlHandle curl(curl_easy_init());
  if (!curl) return fail(FetchError::Kind::connectionFailed, "no transfer handle");
  Transfer transfer;
  transfer.maxBody = options_.maxBodyBytes;
  transfer.stopping = &abandon_;

  CurlList headers;
  bool hasAccept = false;
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    hasAccept = hasAccept || text::asciiEqualsIgnoringCase(name, "accept");
    hasContentType = hasContentType || text::asciiEqualsIgnoringCase(name, "content-type");
  }
  std::vector<std::string> lines = headerLines(request);
  // libcurl writes Content-Length itself from the body it is given.
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("Content-Length:"); });
  // Headers libcurl would add on its own are switched off unless the request has them.
  if (!hasAccept) lines.push_back("Accept:");
  if (!hasContentType) lines.push_back("Content-Type:");
  // Suppresses Expect: 100-continue so a body is sent without waiting for the server's go-ahead.
  lines.push_back("Expect:");
  for (const auto& line : lines) {
    // On failure, append returns null and leaves the existing list owned by headers.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return fail(FetchError::Kind::connectionFailed, "out of memory");
    (void)headers.release();
    // Releasing first keeps the handle from freeing the list it is handed back, because append
    // returns the head of the same list.
    headers.reset(next);
  }
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // The empty proxy and the NOPROXY "*" make libcurl ignore proxy environment settings and connect
  // directly.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  // Needed for timeouts in a multithreaded process, so libcurl never uses signals.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // Redirects are returned as the answer rather than followed.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // The body stays encoded, matching the Content-Encoding header passed through.
  curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  // Matches the Connection: close line: each fetch uses a fresh connection.
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  // HEAD needs NOBODY so libcurl does not wait for a body. Any other method sends the body, even
  // when it is empty, under the request's own method name.
  if (text::asciiEqualsIgnoringCase(request.method, "HEAD")) {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // Blocks this worker until the transfer completes, times out, fails or is aborted.
  CURLcode code = curl_easy_perform(handle);
  std::string why = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_OK:
      break;
    case CURLE_OPERATION_TIMEDOUT:
      return fail(FetchError::Kind::timedOut);
    case CURLE_GOT_NOTHING:
      return fail(FetchError::Kind::closedBeforeResponse);
    case CURLE_PARTIAL_FILE:
      return fail(FetchError::Kind::cutShort, why);
    // A write error is tooLarge only when onBody hit the cap; a failed append gives
    // connectionFailed.
    case CURLE_WRITE_ERROR:
      if (transfer.tooLarge) {
        return fail(FetchError::Kind::tooLarge, std::to_string(options_.maxBodyBytes) + " bytes");
      }
      return fail(FetchError::Kind::connectionFailed, why);
    case CURLE_RECV_ERROR:
      // A receive error after a status line means the answer started, so it was cut short.
      if (transfer.status) return fail(FetchError::Kind::cutShort, why);
      return fail(FetchError::Kind::connectionFailed, why);
    default:
      return fail(FetchError::Kind::connectionFailed, why);
  }
  // A clean transfer without any final status line counts as no response.
  if (!transfer.status) return fail(FetchError::Kind::closedBeforeResponse);
  MappedResponse response;
  response.statusCode = *transfer.status;
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);
  return Result{std::move(response), std::nullopt};
}

}  // namespace wirelark
