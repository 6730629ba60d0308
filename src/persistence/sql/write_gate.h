#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

namespace wirelark {

// Where the writers of one database file inside this process take turns, first come first
// served, before they begin a write transaction. SQLite's own lock is no queue: its busy handler
// polls with sleeps, so a writer that commits and begins again at once (the engine flushing back
// to back) takes the lock again before a waiting writer (the window renaming a session) wakes up,
// and the waiting one fails after the whole busy time-out. Writers in other processes still meet
// at SQLite's lock and its busy time-out.
class WriteGate {
 public:
  // The gate of the database file at `path`, shared by every handle on that file in this process
  // (the file is named by its device and inode, so every path to it finds the same gate).
  static std::shared_ptr<WriteGate> forFile(const std::filesystem::path& path);

  // One writer's turn; the next waiting writer's turn begins when it ends.
  class Turn {
   public:
    explicit Turn(WriteGate& gate) : gate_(&gate) {}
    ~Turn();
    Turn(Turn&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;

   private:
    WriteGate* gate_;
  };

  // Waits for the caller's turn. Throws DatabaseError with SQLITE_BUSY ("database is locked", as
  // SQLite's own lock would) when it has not come within `timeout`. Not reentrant: a thread that
  // holds a turn must not ask for another on the same file.
  Turn enter(std::chrono::milliseconds timeout);

 private:
  void leave();

  std::mutex lock_;
  std::condition_variable turnChanged_;
  std::deque<uint64_t> waiting_;
  uint64_t nextTicket_ = 0;
  bool held_ = false;
};

}  // namespace wirelark
