// HTTPS load for the engine benchmark (bench/engine_bench.sh): keep-alive GETs over N TLS
// connections, directly to an origin or through an HTTP proxy's CONNECT, and the time of a first
// handshake to hosts never seen before.
//
//   https_load load --target 127.0.0.1:PORT --sni NAME --cafile CA [--proxy 127.0.0.1:PORT]
//                   [--connections 32] [--duration 10] [--path /1k]
//       prints "rps <requests per second> p99 <ms>"
//   https_load handshake --target 127.0.0.1:PORT --sni-pattern h%d.bench.test --cafile CA
//                   [--proxy 127.0.0.1:PORT] [--hosts 40] [--first 1] [--path /1k]
//       prints "median <ms> p90 <ms>" of connect, CONNECT, handshake and one GET, each to a new
//       server name (h<first>.bench.test, h<first+1>...)
//   https_load handshake-ab --target 127.0.0.1:PORT --sni-pattern h%d.bench.test --cafile CA
//                   --proxy-a 127.0.0.1:PORT --cafile-a CA --proxy-b 127.0.0.1:PORT --cafile-b CA
//                   [--hosts 40] [--first 1] [--path /1k]
//       the same first handshake directly and through two proxies, taken in turns (a busy
//       machine then weighs on all three alike), each name new to each proxy and then once
//       more, known; prints "direct median <ms> p90 <ms>", then "a new median <ms> p90 <ms>
//       known median <ms> p90 <ms>" and the same for b

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

Endpoint endpoint(const std::string& text) {
  auto colon = text.rfind(':');
  return {text.substr(0, colon), static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)))};
}

struct Settings {
  std::string mode;
  Endpoint target;
  std::optional<Endpoint> proxy;
  std::string sni = "localhost";
  std::string sniPattern = "h%d.bench.test";
  std::string cafile;
  std::string path = "/1k";
  int connections = 32;
  int duration = 10;
  int hosts = 40;
  int first = 1;
  // handshake-ab: the two proxies and the roots they present.
  std::optional<Endpoint> proxyA, proxyB;
  std::string cafileA, cafileB;
};

// One blocking TLS connection (through the proxy when there is one).
class Connection {
 public:
  Connection(SSL_CTX* context, const Settings& settings, const std::string& sni) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const Endpoint& first = settings.proxy ? *settings.proxy : settings.target;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(first.port);
    inet_pton(AF_INET, first.host.c_str(), &address.sin_addr);
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    if (settings.proxy) {
      std::string connect = "CONNECT " + settings.target.host + ":" +
                            std::to_string(settings.target.port) +
                            " HTTP/1.1\r\nHost: " + settings.target.host + "\r\n\r\n";
      if (::send(fd_, connect.data(), connect.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(connect.size())) {
        return;
      }
      // Read as curl and browsers do, not a byte per call: a proxy says nothing after its answer
      // until the client's ClientHello, so a read never takes TLS bytes.
      std::string answer;
      char chunk[512];
      ssize_t got;
      while (answer.find("\r\n\r\n") == std::string::npos &&
             (got = ::recv(fd_, chunk, sizeof chunk, 0)) > 0) {
        answer.append(chunk, static_cast<std::size_t>(got));
      }
      auto end = answer.find("\r\n\r\n");
      if (answer.rfind("HTTP/1.1 200", 0) != 0 || end + 4 != answer.size()) return;
    }
    ssl_ = SSL_new(context);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, sni.c_str());
    SSL_set1_host(ssl_, sni.c_str());
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_set_alpn_protos(ssl_, alpn, sizeof alpn - 1);
    ok_ = SSL_connect(ssl_) == 1;
    if (!ok_) ERR_print_errors_fp(stderr);
  }
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  // One GET, its whole response read (Content-Length framing).
  bool get(const std::string& request) {
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return false;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    std::size_t length = 0;
    auto at = buffer_.find("Content-Length:");
    if (at == std::string::npos) at = buffer_.find("content-length:");
    if (at != std::string::npos && at < end) length = std::stoul(buffer_.substr(at + 15));
    while (buffer_.size() < end + 4 + length) {
      if (!fill()) return false;
    }
    buffer_.erase(0, end + 4 + length);
    return true;
  }

 private:
  bool fill() {
    char chunk[65536];
    int got = SSL_read(ssl_, chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  std::string buffer_;
};

std::string request(const Settings& settings, const std::string& host) {
  return "GET " + settings.path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
}

int load(SSL_CTX* context, const Settings& settings) {
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::mutex lock;
  std::vector<double> latencies;
  std::vector<long> counts(static_cast<std::size_t>(settings.connections), 0);
  std::vector<std::thread> threads;
  auto started = Clock::now();
  for (int i = 0; i < settings.connections; ++i) {
    threads.emplace_back([&, i] {
      std::vector<double> mine;
      std::string get = request(settings, settings.sni);
      while (!stop) {
        Connection connection(context, settings, settings.sni);
        if (!connection.ok()) {
          ++failures;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        while (!stop) {
          auto t0 = Clock::now();
          if (!connection.get(get)) {
            ++failures;
            break;
          }
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          ++counts[static_cast<std::size_t>(i)];
        }
      }
      std::lock_guard guard(lock);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(settings.duration));
  stop = true;
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  for (auto& thread : threads) thread.join();
  long total = 0;
  for (long count : counts) total += count;
  std::printf("rps %.1f p99 %.3f failures %ld\n", total / seconds, percentile(latencies, 0.99),
              failures.load());
  return 0;
}

// One connection's first handshake and GET, in milliseconds (negative when it failed).
double firstHandshake(SSL_CTX* context, const Settings& settings, const std::string& sni) {
  auto t0 = Clock::now();
  Connection connection(context, settings, sni);
  if (!connection.ok() || !connection.get(request(settings, sni))) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int handshakes(SSL_CTX* context, const Settings& settings) {
  std::vector<double> times;
  for (int i = 0; i < settings.hosts; ++i) {
    char sni[256];
    std::snprintf(sni, sizeof sni, settings.sniPattern.c_str(), settings.first + i);
    double ms = firstHandshake(context, settings, sni);
    if (ms < 0) {
      std::fprintf(stderr, "handshake to %s failed\n", sni);
      return 1;
    }
    times.push_back(ms);
  }
  std::printf("median %.3f p90 %.3f\n", percentile(times, 0.5), percentile(times, 0.9));
  return 0;
}

SSL_CTX* clientContext(const std::string& cafile) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(context, cafile.c_str(), nullptr) != 1) {
    std::fprintf(stderr, "cannot read %s\n", cafile.c_str());
    SSL_CTX_free(context);
    return nullptr;
  }
  // Every connection a full handshake: sessions are not resumed, as with new browser tabs.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  return context;
}

int handshakesAB(SSL_CTX* direct, const Settings& settings) {
  SSL_CTX* contextA = clientContext(settings.cafileA);
  SSL_CTX* contextB = clientContext(settings.cafileB);
  if (!contextA || !contextB) return 2;
  Settings viaA = settings, viaB = settings, straight = settings;
  viaA.proxy = settings.proxyA;
  viaB.proxy = settings.proxyB;
  straight.proxy.reset();
  struct Path {
    SSL_CTX* context;
    const Settings* settings;
    std::vector<double> fresh, known;
  } paths[] = {{direct, &straight, {}, {}}, {contextA, &viaA, {}, {}}, {contextB, &viaB, {}, {}}};
  int status = 0;
  for (int pass = 0; pass < 2 && status == 0; ++pass) {
    for (int i = 0; i < settings.hosts && status == 0; ++i) {
      char sni[256];
      std::snprintf(sni, sizeof sni, settings.sniPattern.c_str(), settings.first + i);
      for (int k = 0; k < 3; ++k) {
        Path& path = paths[(i + k) % 3];
        if (pass == 1 && &path == &paths[0]) continue;
        double ms = firstHandshake(path.context, *path.settings, sni);
        if (ms < 0) {
          std::fprintf(stderr, "handshake to %s failed\n", sni);
          status = 1;
          break;
        }
        (pass == 0 ? path.fresh : path.known).push_back(ms);
      }
    }
  }
  if (status == 0) {
    std::printf("direct median %.3f p90 %.3f\n", percentile(paths[0].fresh, 0.5),
                percentile(paths[0].fresh, 0.9));
    for (int k = 1; k < 3; ++k) {
      std::printf("%s new median %.3f p90 %.3f known median %.3f p90 %.3f\n", k == 1 ? "a" : "b",
                  percentile(paths[k].fresh, 0.5), percentile(paths[k].fresh, 0.9),
                  percentile(paths[k].known, 0.5), percentile(paths[k].known, 0.9));
    }
  }
  SSL_CTX_free(contextA);
  SSL_CTX_free(contextB);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: https_load load|handshake|handshake-ab --target H:P --cafile F [...]\n");
    return 64;
  }
  Settings settings;
  settings.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--target")
      settings.target = endpoint(value);
    else if (name == "--proxy")
      settings.proxy = endpoint(value);
    else if (name == "--sni")
      settings.sni = value;
    else if (name == "--sni-pattern")
      settings.sniPattern = value;
    else if (name == "--cafile")
      settings.cafile = value;
    else if (name == "--path")
      settings.path = value;
    else if (name == "--connections")
      settings.connections = std::stoi(value);
    else if (name == "--duration")
      settings.duration = std::stoi(value);
    else if (name == "--hosts")
      settings.hosts = std::stoi(value);
    else if (name == "--first")
      settings.first = std::stoi(value);
    else if (name == "--proxy-a")
      settings.proxyA = endpoint(value);
    else if (name == "--proxy-b")
      settings.proxyB = endpoint(value);
    else if (name == "--cafile-a")
      settings.cafileA = value;
    else if (name == "--cafile-b")
      settings.cafileB = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return 64;
    }
  }
  SSL_CTX* context = clientContext(settings.cafile);
  if (!context) return 2;
  int status;
  if (settings.mode == "load") {
    status = load(context, settings);
  } else if (settings.mode == "handshake-ab") {
    if (!settings.proxyA || !settings.proxyB) {
      std::fprintf(stderr, "handshake-ab needs --proxy-a and --proxy-b\n");
      return 64;
    }
    status = handshakesAB(context, settings);
  } else {
    status = handshakes(context, settings);
  }
  SSL_CTX_free(context);
  return status;
}
