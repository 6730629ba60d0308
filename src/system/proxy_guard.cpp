#include "system/proxy_guard.h"

#include <pthread.h>
#include <unistd.h>

#include <string>

#include "shared/base/text.h"

namespace wirelark {

ProxyGuard::ProxyGuard(std::shared_ptr<SystemProxyManager> systemProxy)
    : systemProxy_(std::move(systemProxy)) {}

ProxyGuard::~ProxyGuard() {
  if (!context_) return;
  context_->stop();
  if (thread_.joinable()) thread_.join();
}

SystemProxyManager::Outcome ProxyGuard::repairAtLaunch() {
  if (!systemProxy_->hasStaleBackup()) return {};
  log_.notice("a proxy backup was left behind; checking whether the system still points at us");
  auto outcome = systemProxy_->repairAfterCrash();
  if (!outcome.failed.empty())
    log_.error("could not repair: " + text::joined(outcome.failed, ", "));
  return outcome;
}

SystemProxyManager::Outcome ProxyGuard::restoreNow() { return systemProxy_->restore(); }

void ProxyGuard::installSignalHandlers() {
  std::lock_guard lock(lock_);
  if (signalSources_) return;
  // A peer that closes its socket must give EPIPE on write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  context_ = std::make_unique<asio::io_context>(1);
  // Asio catches the signals with its own handler and hands them to this thread as ordinary code,
  // so the restore may run tools, take locks and allocate.
  signalSources_ = std::make_unique<asio::signal_set>(*context_);
  for (int signalNumber : handledSignals) signalSources_->add(signalNumber);
  // One wait only: a second signal during the restore stays queued and the process ends first.
  signalSources_->async_wait([this](const std::error_code& error, int signalNumber) {
    if (!error) handle(signalNumber);
  });
  thread_ = std::thread([context = context_.get()] {
    pthread_setname_np(pthread_self(), "proxyguard");
    context->run();
  });
}

bool ProxyGuard::handlersInstalled() const {
  std::lock_guard lock(lock_);
  return signalSources_ != nullptr;
}

void ProxyGuard::handle(int signalNumber) {
  log_.notice("signal " + std::to_string(signalNumber) +
              " — restoring the system proxy before exiting");
  systemProxy_->restore();
  // _exit, not exit: other threads are still running, and static destructors must not pull
  // their state away under them.
  ::_exit(128 + signalNumber);
}

}  // namespace wirelark
