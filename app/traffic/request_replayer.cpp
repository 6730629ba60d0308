/*
 * Replays a captured request with libcurl. prepare drops the headers curl computes, send runs
 * perform on a background worker, and perform sends once, discards the response body and returns
 * curl's error text or none. The CHandle aliases own the curl and OpenSSL objects, so every early
 * return frees them.
 */
#include "app/traffic/request_replayer.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "app/shell/background.h"
#include "ca/root_ca.h"
#include "shared/base/c_handle.h"
#include "shared/base/command_runner.h"
#include "system/network_setup.h"

namespace wirelark {

namespace {

using CurlHandle = CHandle<CURL, curl_easy_cleanup>;
using CurlList = CHandle<curl_slist, curl_slist_free_all>;
using X509Handle = CHandle<X509, X509_free>;
using BioHandle = CHandle<BIO, BIO_free>;

std::string lowercased(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool hasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// Accepts every byte and keeps none, so the response is read off the wire but not stored;
// returning less than size × count would make curl stop with an error.
size_t discard(char*, size_t size, size_t count, void*) noexcept { return size * count; }

// Adds our root to the verification store, beside the system's: a decrypted replay is answered
// with our leaf, and nothing else about verification changes.
CURLcode addRoot(CURL*, void* sslContext, void* pem) noexcept {
  // pem points to the string in perform's `root`, which lives until curl_easy_perform returns. A
  // PEM that can't be read leaves the store as it was, and the handshake goes on.
  const auto* text = static_cast<const std::string*>(pem);
  BioHandle bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  if (!bio) return CURLE_OK;
  X509Handle root(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (root)
    X509_STORE_add_cert(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext)), root.get());
  return CURLE_OK;
}

// If the root is missing or fails to load with an exception, this returns none and the replay
// verifies against the system store alone.
std::optional<std::string> rootPEM() {
  try {
    if (!RootCA::exists()) return std::nullopt;
    return RootCA::load().certificatePEM();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Turns a desktop proxy setting into curl's "host:port" and brackets an IPv6 address: server "::1"
// with port 8080 gives "[::1]:8080". A disabled setting, an empty server or port 0 gives none.
std::optional<std::string> proxyText(const std::optional<ProxySetting>& setting) {
  if (!setting || !setting->enabled || setting->server.empty() || setting->port == 0) {
    return std::nullopt;
  }
  std::string host = setting->server;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + ":" + std::to_string(setting->port);
}

}  // namespace

RequestReplayer::Prepared RequestReplayer::prepare(const std::string& method,
                                                   const std::vector<HeaderPair>& headers,
                                                   const std::optional<std::string>& body) {
  Prepared prepared;
  for (const auto& header : headers) {
    auto name = lowercased(header.name);
    // Comparing in lower case drops "Host" and "HOST" alike, so curl derives both values from the
    // URL and body.
    if (name == "host" || name == "content-length") continue;
    prepared.headers.push_back(header);
  }
  if (body && !body->empty() && method != "GET" && method != "HEAD") prepared.body = body;
  return prepared;
}

RequestReplayer::Proxies RequestReplayer::desktopProxies() {
  NetworkSetup setup(std::make_unique<ProcessRunner>());
  std::string service(NetworkSetup::desktopService);
  return {proxyText(setup.webProxy(service)), proxyText(setup.secureWebProxy(service))};
}

RequestReplayer::Outcome RequestReplayer::perform(const std::string& method, const std::string& url,
                                                  const Prepared& request, const Proxies& proxies,
                                                  std::chrono::milliseconds timeout) {
  CurlHandle curl(curl_easy_init());
  if (!curl) return std::string("could not create a request");
  CurlList headers;
  for (const auto& header : request.headers) {
    // A line break in a stored header would write headers of its own: never sent.
    if (hasLineBreak(header.name) || hasLineBreak(header.value) || header.name.empty()) continue;
    // An empty value is written as "Name;", which is curl's form for sending the header with
    // nothing after the colon; a plain "Name:" would remove it instead.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (!appended) return std::string("out of memory");
    // release then reset passes ownership to the returned head without freeing the list already
    // held. On failure the handle still owns the old list, so the early return frees it.
    headers.release();
    headers.reset(appended);
  }
  // Only the stored headers: no "Expect: 100-continue" of curl's own.
  if (curl_slist* appended = curl_slist_append(headers.get(), "Expect:")) {
    headers.release();
    headers.reset(appended);
  }
  auto* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Only http and https URLs are fetched; any other scheme ends with curl's error text.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  // HEAD also needs NOBODY, or curl would wait for a body the response never sends.
  if (method == "HEAD") curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  if (request.body) {
    // With the size given, curl sends exactly body->size() bytes instead of stopping at the first
    // zero byte. The data stays in `request` until perform returns.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  bool secure = url.rfind("https:", 0) == 0 || url.rfind("HTTPS:", 0) == 0;
  const auto& proxy = secure ? proxies.https : proxies.http;
  // The desktop's proxy or none; never one from the environment.
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  // With a proxy set, an empty NOPROXY list sends every host, local ones included, through it and
  // overrides NO_PROXY from the environment.
  if (proxy) curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // NOSIGNAL keeps curl from using signals for its timeout, which a worker thread requires.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
  // A non-empty SSL_CERT_FILE replaces curl's default trust bundle.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
  }
  // The root is loaded only for https and kept in this local, since addRoot reads it through a
  // pointer during the handshake.
  auto root = secure ? rootPEM() : std::nullopt;
  if (root) {
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, addRoot);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &*root);
  }
  CURLcode code = curl_easy_perform(handle);
  // Every HTTP status, 404 and 500 included, counts as CURLE_OK here, so only transport failures
  // produce text.
  if (code != CURLE_OK) return std::string(curl_easy_strerror(code));
  return std::nullopt;
}

void RequestReplayer::send(QObject* context, const std::string& method, const std::string& url,
                           const std::vector<HeaderPair>& headers,
                           const std::optional<std::string>& body,
                           std::function<void(const Outcome&)> done, Options options) {
  // Headers and body are prepared on the calling thread, and the lambda keeps its own copies of
  // method and url, so the worker holds no references to the caller's strings.
  auto prepared = prepare(method, headers, body);
  runInBackground(
      context,
      [method, url, prepared = std::move(prepared), options = std::move(options)] {
        // A proxies callback, when given, runs on the worker in place of reading the desktop's
        // settings.
        Proxies proxies = options.proxies ? options.proxies() : desktopProxies();
        return perform(method, url, prepared, proxies, options.timeout);
      },
      [done = std::move(done)](Outcome outcome) {
        // If done is empty, the outcome is dropped.
        if (done) done(outcome);
      });
}

}  // namespace wirelark
