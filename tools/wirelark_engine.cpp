// The proxy engine in the foreground, until the window exists: `wirelark-engine [--port N]
// [--no-capture]`. Prints where the root's PEM file and the capture database are, then
// "listening on 127.0.0.1:<port>" once it listens, reloads the rules
// whenever "config.json" is saved (the config-changed notification), and on SIGINT or SIGTERM
// stops cleanly: relays get their grace, the capture sink flushes, the session ends, exit 0.
// SIGUSR1 prints the capture sink's counters
// ("capture: written N dropped N unindexed N pending N busy_ms N failed N busy_cpu_ms N
// body_waits N", the last the times a relay waited for the body-file writer),
// as does the stop; the engine benchmark reads them.

#include <sys/resource.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ca/cert_store.h"
#include "ca/root_ca.h"
#include "core/capture_sink.h"
#include "core/proxy_engine.h"
#include "shared/base/app_constants.h"
#include "shared/base/darwin_notify.h"
#include "shared/base/shared_storage.h"

namespace {

struct Arguments {
  std::uint16_t port = wirelark::ProxyEngine::defaultPort;
  bool capture = true;
  bool allowRemote = false;
};

constexpr std::string_view usage =
    "usage: wirelark-engine [--port N] [--no-capture] [--allow-remote-clients]\n";

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--port" && i + 1 < argc) {
      std::string_view value = argv[++i];
      unsigned port = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error != std::errc() || end != value.data() + value.size() || port > 65535) {
        return std::nullopt;
      }
      arguments.port = static_cast<std::uint16_t>(port);
    } else if (argument == "--no-capture") {
      arguments.capture = false;
    } else if (argument == "--allow-remote-clients") {
      arguments.allowRemote = true;
    } else {
      return std::nullopt;
    }
  }
  return arguments;
}

void printCaptureCounters(const std::shared_ptr<wirelark::CaptureSink>& sink, std::mutex& lock) {
  if (!sink) return;
  std::lock_guard guard(lock);
  std::printf(
      "capture: written %llu dropped %llu unindexed %llu pending %zu busy_ms %lld failed %llu "
      "busy_cpu_ms %lld body_waits %llu numbered %lld shed %llu\n",
      static_cast<unsigned long long>(sink->writtenCount()),
      static_cast<unsigned long long>(sink->droppedCount()),
      static_cast<unsigned long long>(sink->unindexedCount()), sink->pendingCount(),
      static_cast<long long>(sink->busyTime().count() / 1000),
      static_cast<unsigned long long>(sink->failedFlushCount()),
      static_cast<long long>(sink->busyCpuTime().count() / 1000),
      static_cast<unsigned long long>(sink->bodyFiles().roomWaits()),
      static_cast<long long>(sink->numberedCount()),
      static_cast<unsigned long long>(sink->shedBodyCount()));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wirelark;
  auto arguments = parse(argc, argv);
  if (!arguments) {
    std::fputs(usage.data(), stderr);
    return 64;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Browsers open hundreds of connections, and each proxied one costs two descriptors: take all
  // the descriptors the system lets this process have.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  auto root = SharedStorage::prepareDefaultRoot();
  if (!root) {
    std::fputs("wirelark-engine: cannot prepare the shared directory\n", stderr);
    return 1;
  }
  SharedStorage::setRoot(*root);
  try {
    RootCA::loadOrCreate();
    // Whoever runs the engine by hand needs these to trust the root and to read the capture.
    if (auto file = CertStore::url()) std::printf("root certificate: %s\n", file->c_str());
  } catch (const std::exception& error) {
    // The engine still relays and records; it only cannot decrypt or serve the portal.
    std::fprintf(stderr, "wirelark-engine: root CA unavailable: %s\n", error.what());
  }
  if (arguments->capture) {
    std::printf("capture database: %s\n",
                (*root / std::string(AppConstants::Storage::databaseFile)).c_str());
  }

  asio::io_context main;
  std::mutex outputLock;
  int exitCode = 0;

  ProxyEngine engine;
  engine.onListening = [&](std::uint16_t port) {
    std::lock_guard guard(outputLock);
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  };
  engine.onFailure = [&](const std::exception& error) {
    {
      std::lock_guard guard(outputLock);
      std::fprintf(stderr, "wirelark-engine: %s\n", error.what());
    }
    // A listener that cannot listen leaves nothing to run.
    asio::post(main, [&] {
      exitCode = 1;
      main.stop();
    });
  };
  engine.setCaptureEnabled(arguments->capture);

  auto configToken = DarwinNotify::observe(AppConstants::Notify::configDidChange,
                                           [&engine] { engine.reloadRules(); });
  try {
    engine.start(arguments->port, arguments->allowRemote);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "wirelark-engine: %s\n", error.what());
    return 1;
  }

  asio::signal_set signals(main, SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code& error, int) {
    if (!error) main.stop();
  });
  asio::signal_set counters(main, SIGUSR1);
  std::function<void()> awaitCounters = [&] {
    counters.async_wait([&](const std::error_code& error, int) {
      if (error) return;
      printCaptureCounters(engine.router().captureSink(), outputLock);
      awaitCounters();
    });
  };
  awaitCounters();
  auto work = asio::make_work_guard(main);
  main.run();

  DarwinNotify::stop(configToken);
  auto sink = engine.router().captureSink();
  engine.stop();
  printCaptureCounters(sink, outputLock);
  {
    std::lock_guard guard(outputLock);
    std::printf("stopped\n");
  }
  return exitCode;
}
