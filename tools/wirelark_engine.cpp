// The proxy engine in the foreground, until the window exists: `wirelark-engine [--port N]
// [--no-capture]`. `wirelark-engine --install-trust` and `--remove-trust` instead do what the
// window's "Install & Trust" and "Remove Certificate" do for this user's root (made first when
// there is none), print one line naming the certificate stores changed and exit 0, or print the
// reason and exit 1; for users without a display. Otherwise it prints where the root's PEM file
// and the capture database are, then "listening on 127.0.0.1:<port>" once it listens, reloads the
// rules whenever "config.json" is saved (the config-changed notification), and on SIGINT or
// SIGTERM stops cleanly: relays get their grace, the capture sink flushes, the session ends, exit
// 0. SIGUSR1 prints the capture sink's counters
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
#include <vector>

#include "ca/cert_store.h"
#include "ca/root_ca.h"
#include "core/capture/capture_sink.h"
#include "core/proxy_engine.h"
#include "shared/base/app_constants.h"
#include "shared/base/darwin_notify.h"
#include "shared/base/shared_storage.h"
#include "system/ca_trust_manager.h"

namespace {

struct Arguments {
  std::uint16_t port = wirelark::ProxyEngine::defaultPort;
  bool capture = true;
  bool allowRemote = false;
  enum class TrustChange { none, install, remove } trustChange = TrustChange::none;
};

constexpr std::string_view usage =
    "usage: wirelark-engine [--port N] [--no-capture] [--allow-remote-clients]\n"
    "       wirelark-engine --install-trust | --remove-trust\n";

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
    } else if (argument == "--install-trust" && argc == 2) {
      arguments.trustChange = Arguments::TrustChange::install;
    } else if (argument == "--remove-trust" && argc == 2) {
      arguments.trustChange = Arguments::TrustChange::remove;
    } else {
      return std::nullopt;
    }
  }
  return arguments;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The window's trust buttons without the window. One line either way.
int changeTrust(Arguments::TrustChange change) {
  using namespace wirelark;
  bool install = change == Arguments::TrustChange::install;
  try {
    auto root = RootCA::loadOrCreate();
    auto outcome = install ? CATrustManager::install(root.certificateDER())
                           : CATrustManager::uninstall(root.certificateDER());
    if (install) {
      std::printf("trusted the root in %s\n", joined(outcome.changed).c_str());
    } else if (outcome.changed.empty()) {
      std::printf("removed the root from no store: none held it\n");
    } else {
      std::printf("removed the root from %s\n", joined(outcome.changed).c_str());
    }
    return 0;
  } catch (const CATrustManager::Failure& failure) {
    std::string done = failure.changedStores().empty()
                           ? std::string()
                           : " (done in " + joined(failure.changedStores()) + ")";
    std::fprintf(stderr, "wirelark-engine: could not %s the root: %s%s\n",
                 install ? "trust" : "remove", failure.errorDescription().c_str(), done.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "wirelark-engine: could not %s the root: %s\n",
                 install ? "trust" : "remove", error.what());
  }
  return 1;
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
  if (arguments->trustChange != Arguments::TrustChange::none) {
    return changeTrust(arguments->trustChange);
  }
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
