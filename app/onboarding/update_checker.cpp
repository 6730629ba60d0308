/*
 * Checks for a newer release. check() copies the options and runs fetchWithFallback in the
 * background. That asks the primary HTTPS endpoint through libcurl, tries the fallback only after
 * a connectivity failure, and decodes a JSON object with three string members. The result callback
 * adds up the requests sent, and a decoded payload marks the checker as checked. It offers an
 * update only when both URLs are https with a host and the version should be offered. start()
 * begins timer polling once, and never for an unparsable or development version.
 */
#include "app/onboarding/update_checker.h"

#include <curl/curl.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/onboarding/release_info.h"
#include "app/shell/background.h"
#include "shared/base/c_handle.h"
#include "system/release_version.h"

namespace wirelark {

namespace {

using CurlHandle = CHandle<CURL, curl_easy_cleanup>;
using CurlList = CHandle<curl_slist, curl_slist_free_all>;

// The response body, collected up to limit; overflow marks a transfer cut short for size.
struct Answer {
  std::string body;
  size_t limit = 0;
  bool overflow = false;
};

// Called by libcurl on the worker; never throws through it.
size_t collect(char* data, size_t size, size_t count, void* context) noexcept {
  auto* answer = static_cast<Answer*>(context);
  size_t bytes = size * count;
  // With a limit of 1000, a body of 900 and a chunk of 200, overflow is set and returning 0 aborts
  // the transfer.
  if (answer->body.size() + bytes > answer->limit) {
    answer->overflow = true;
    return 0;  // ends the transfer
  }
  try {
    answer->body.append(data, bytes);
  } catch (...) {
    // An allocation failure also aborts the transfer, but leaves overflow false.
    return 0;
  }
  return bytes;
}

bool isHTTPS(const std::string& url) { return url.starts_with("https://"); }

// The transport errors after which the fallback server is asked: the server could not be reached
// or the connection broke, as opposed to a server that answered wrongly (an untrusted
// certificate, for one).
bool isConnectivityError(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

// body is set only for a complete, in-limit transfer; connectivityError decides whether the
// fallback is tried.
struct Attempt {
  std::optional<std::string> body;
  bool connectivityError = false;
};

Attempt fetchOnce(const std::string& url, const UpdateChecker::Options& options) {
  Attempt attempt;
  CurlHandle curl(curl_easy_init());
  // Without a curl handle the attempt is empty and counts as no connectivity error, so no fallback
  // is tried.
  if (!curl) return attempt;
  Answer answer;
  answer.limit = options.maxAnswerBytes;
  CurlList headers(curl_slist_append(nullptr, "Accept: application/json"));
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Only https is allowed, for the first request and for up to five redirects.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  // Straight to the server, whatever the desktop's proxy points at (while capturing, that is us).
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(options.timeout).count()));
  // Signals are avoided for timeouts, since the transfer runs on a worker thread.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  // The OpenSSL convention for a private trust store (tests, managed machines).
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, bundle);
  }
  CURLcode code = curl_easy_perform(curl.get());
  // An oversize answer yields neither a body nor a connectivity error, so it does not trigger the
  // fallback.
  if (code == CURLE_OK && !answer.overflow) {
    attempt.body = std::move(answer.body);
  } else if (!answer.overflow) {
    attempt.connectivityError = isConnectivityError(code);
  }
  return attempt;
}

std::optional<std::string> member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  // A missing member or a non-string member gives nullopt.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A URL we may offer and open: https with a host.
std::optional<QUrl> offerableURL(const std::string& text) {
  QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty()) return std::nullopt;
  return url;
}

}  // namespace

UpdateChecker::Options UpdateChecker::Options::forThisBuild() {
  Options options;
  options.endpoint = endpointFor(release::updateHost);
  options.fallback = endpointFor(release::updateFallbackHost);
  options.installedVersion = UpdateChecker::installedVersion();
  return options;
}

std::string UpdateChecker::endpointFor(const std::string& host) {
  if (host.empty()) return {};
  return "https://" + host + "/api/latest/";
}

std::string UpdateChecker::installedVersion() { return release::version; }

std::string UpdateChecker::installedVersionWithBuild() { return installedVersion(); }

UpdateChecker::UpdateChecker(QObject* parent) : UpdateChecker(Options::forThisBuild(), parent) {}

UpdateChecker::UpdateChecker(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  poll_.setInterval(options_.interval);
  connect(&poll_, &QTimer::timeout, this, [this] { check(); });
}

void UpdateChecker::start() {
  if (polling_) return;
  auto installed = ReleaseVersion::parse(options_.installedVersion);
  // An unparsable or development version never polls, and polling_ stays false.
  if (!installed || installed->isDevelopment()) return;
  polling_ = true;
  poll_.start();
  check();
}

UpdateChecker::FetchResult UpdateChecker::fetchWithFallback(const Options& options) {
  FetchResult result;
  auto decode = [](const std::string& body) -> std::optional<Payload> {
    // Parsing without exceptions yields a discarded value on bad JSON, which fails the object
    // test.
    auto document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    auto version = member(document, "version");
    auto download = member(document, "downloadURL");
    auto notes = member(document, "notesURL");
    if (!version || !download || !notes) return std::nullopt;
    return Payload{*version, *download, *notes};
  };
  // A missing or non-https endpoint sends nothing, and the request count stays 0.
  if (options.endpoint.empty() || !isHTTPS(options.endpoint)) return result;
  ++result.requests;
  Attempt primary = fetchOnce(options.endpoint, options);
  if (primary.body) {
    // A primary answer that does not decode still ends the fetch; the fallback is not asked.
    result.payload = decode(*primary.body);
    return result;
  }
  // The fallback is asked only after a connectivity error, and only when it is https.
  if (!primary.connectivityError || options.fallback.empty() || !isHTTPS(options.fallback)) {
    return result;
  }
  ++result.requests;
  Attempt fallback = fetchOnce(options.fallback, options);
  if (fallback.body) result.payload = decode(*fallback.body);
  return result;
}

void UpdateChecker::check(std::function<void()> done) {
  runInBackground(
      this, [options = options_] { return fetchWithFallback(options); },
      [this, done = std::move(done)](FetchResult result) {
        requestsSent_ += result.requests;
        // A failed fetch leaves hasChecked and available unchanged, but checkFinished and done
        // still fire.
        if (result.payload) {
          setHasChecked(true);
          auto download = offerableURL(result.payload->downloadURL);
          auto notes = offerableURL(result.payload->notesURL);
          if (download && notes &&
              ReleaseVersion::shouldOffer(result.payload->version, options_.installedVersion)) {
            setAvailable(
                Update{QString::fromStdString(result.payload->version), *download, *notes});
          } else {
            setAvailable(std::nullopt);
          }
        }
        emit checkFinished();
        if (done) done();
      });
}

void UpdateChecker::setAvailable(std::optional<Update> update) {
  // An equal update emits nothing.
  if (available_ == update) return;
  available_ = std::move(update);
  emit availableChanged();
}

void UpdateChecker::setHasChecked(bool checked) {
  if (hasChecked_ == checked) return;
  hasChecked_ = checked;
  emit hasCheckedChanged();
}

}  // namespace wirelark
