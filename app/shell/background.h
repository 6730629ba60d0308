#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <cassert>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace wirelark {

// Queues `action` on the main thread's event loop; dropped when the application is already gone
// (a worker finishing while the process exits).
template <typename Action>
void queueOnMainThread(Action action) {
  if (QCoreApplication* application = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(application, std::move(action), Qt::QueuedConnection);
  }
}

// Runs `work` on `pool` and hands its result to `done` on the main thread, only while `context`
// still exists. Blocking work (system tools, the engine's stop, database reads) goes through here
// so the window never waits for it.
// QCoreApplication::instance() rather than qApp: with <QApplication> included, qApp casts to
// QApplication, and the self-test runs these under a plain QCoreApplication.
template <typename Work, typename Done>
void runInBackground(QThreadPool& pool, QObject* context, Work work, Done done) {
  assert(QThread::currentThread() == QCoreApplication::instance()->thread());
  QPointer<QObject> guard(context);
  using Result = std::invoke_result_t<Work&>;
  auto shared = std::make_shared<std::pair<Work, Done>>(std::move(work), std::move(done));
  pool.start([guard, shared] {
    if constexpr (std::is_void_v<Result>) {
      shared->first();
      queueOnMainThread([guard, shared] {
        if (guard) shared->second();
      });
    } else {
      auto result = std::make_shared<Result>(shared->first());
      queueOnMainThread([guard, shared, result] {
        if (guard) shared->second(std::move(*result));
      });
    }
  });
}

template <typename Work, typename Done>
void runInBackground(QObject* context, Work work, Done done) {
  runInBackground(*QThreadPool::globalInstance(), context, std::move(work), std::move(done));
}

// Posts `action` to the main thread from any thread; it runs only while `context` still exists.
// For handlers that other threads call (the engine's listener, the notification watcher).
inline void postToMain(const QPointer<QObject>& context, std::function<void()> action) {
  queueOnMainThread([context, action = std::move(action)] {
    if (context) action();
  });
}

// One worker thread that runs its tasks one at a time, in the order they were queued.
class WorkQueue {
 public:
  WorkQueue() {
    pool_.setMaxThreadCount(1);
    pool_.setExpiryTimeout(-1);
  }
  ~WorkQueue() { pool_.waitForDone(); }
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  QThreadPool& pool() { return pool_; }
  void waitForDone() { pool_.waitForDone(); }

 private:
  QThreadPool pool_;
};

}  // namespace wirelark
