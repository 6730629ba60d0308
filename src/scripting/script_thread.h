#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scripting/js_value.h"

namespace wirelark {

class ScriptContext;

// One run thread of a script runtime, with the JavaScript state that lives on it. Tasks run there
// one at a time, in the order queued.
//
// A task that never returns (a script the engine could not stop) must not take its owner down with
// it: the owner abandons the thread, takes back the tasks that had not started and goes on with a
// new thread. The abandoned thread keeps alive what it uses, logs nothing more, and ends by itself
// should its task ever return.
class ScriptThread {
 public:
  using Clock = std::chrono::steady_clock;
  using LogSink = std::function<void(const std::string& line)>;

  // The hooks a rule's source gave, kept while the source stays the same.
  struct LoadedScript {
    std::string source;
    ProtectedValue hooks;
  };

  // What the thread keeps between tasks, handed to each of them. Its JavaScript state is used on
  // the thread only.
  class Session {
   public:
    Session(double timeout, LogSink logSink);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The context, created on first use; absent when the engine cannot create one. A context in
    // which the engine ended a script is replaced first.
    ScriptContext* context();
    // Drops the loaded scripts and the context.
    void reset();
    std::map<std::string, LoadedScript>& loaded() { return loaded_; }
    // True once after spoil(): a time-out left the context in doubt.
    bool takeSpoiled();

    double timeout() const { return timeout_; }
    // To the log sink, unless the thread was abandoned: its owner, and the sink's, may be gone.
    void log(const std::string& line);

   private:
    friend class ScriptThread;

    const double timeout_;
    const LogSink logSink_;

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void(Session&)>> tasks_;
    std::optional<Clock::time_point> busySince_;
    bool spoiled_ = false;
    bool finishing_ = false;
    bool abandoned_ = false;
    bool ended_ = false;

    std::mutex logLock_;
    bool silenced_ = false;  // guarded by logLock_: set when the thread is abandoned

    // Thread only. The scripts hold values of the context, so they go first.
    std::unique_ptr<ScriptContext> context_;
    std::map<std::string, LoadedScript> loaded_;
  };
  using Task = std::function<void(Session&)>;

  // `name` names the thread (at most 15 bytes are kept).
  ScriptThread(std::string name, double timeout, LogSink logSink);
  // Joins the thread when it has ended; otherwise abandons it and lets it go.
  ~ScriptThread();
  ScriptThread(const ScriptThread&) = delete;
  ScriptThread& operator=(const ScriptThread&) = delete;

  void async(Task task);
  // The next run drops the context before it starts (see Session::takeSpoiled).
  void spoil();
  // How long the task now running has been at it; absent when none is.
  std::optional<Clock::duration> busyFor();
  // The thread ends once the tasks already queued have run, dropping its context on the way out.
  void finish();
  // After finish(): true once the thread has ended (it is joined), false when `until` came first.
  bool waitUntilEnded(Clock::time_point until);
  // Gives up on the thread: the tasks that have not started come back, and the thread ends when
  // its current task returns.
  std::vector<Task> abandon();

 private:
  static void loop(std::shared_ptr<Session> session, std::string name);

  std::shared_ptr<Session> session_;
  std::thread thread_;
};

}  // namespace wirelark
