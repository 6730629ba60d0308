#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

#include "persistence/sql/connection.h"

namespace wirelark {

// Copies one database's write-ahead log back into the database on a thread of its own, so that a
// commit never waits for a checkpoint (and its two fsyncs). The attached writing connection no
// longer checkpoints on commit; once a commit leaves the log at `thresholdPages` or more, this
// thread runs a PASSIVE checkpoint on a connection of its own, which never waits for readers or
// the writer. The log starts again from its beginning at the first write after a complete
// checkpoint.
//
// A writer that commits back to back never leaves a gap for a checkpoint to complete in, and the
// log would grow without end. So once it holds `maxLogPages`, the writer's next write first waits
// (at most `maxWait`) for a checkpoint that starts after it asked: writes slow down to what the
// disk absorbs instead of the log filling it.
class WALCheckpointer {
 public:
  struct Options {
    // SQLite's own automatic checkpoint threshold, in log pages.
    int thresholdPages = 1000;
    // A writer that never pauses cannot fill the disk with its log (16 MiB of 4 KiB pages).
    int maxLogPages = 4000;
    // A reader that holds an old snapshot keeps a checkpoint from completing; the writer waits
    // no longer than this for one, then writes on.
    std::chrono::milliseconds maxWait{2000};
  };

  WALCheckpointer(std::filesystem::path databasePath, Options options);
  explicit WALCheckpointer(std::filesystem::path databasePath)
      : WALCheckpointer(std::move(databasePath), Options{}) {}
  // Detaches from the writer and stops the thread. The writer must still be open.
  ~WALCheckpointer();
  WALCheckpointer(const WALCheckpointer&) = delete;
  WALCheckpointer& operator=(const WALCheckpointer&) = delete;

  // Takes over the checkpoints of `writer`, which must outlive this object. One writer only.
  void attach(Connection& writer);

  // Called by the writer before each write transaction: returns at once unless the log has
  // reached `maxLogPages`; then waits for a checkpoint as described above.
  void waitIfLogIsFull();

  // Checkpoints run so far (complete or not); for tests.
  uint64_t checkpointsRun() const;

 private:
  static int onCommit(void* self, sqlite3* db, const char* schema, int logPages) noexcept;
  void run();

  std::filesystem::path databasePath_;
  Options options_;
  Connection* writer_ = nullptr;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable checkpointDone_;
  int logPages_ = 0;
  // Requests are numbered; a checkpoint answers every request made before it started.
  uint64_t requested_ = 0;
  uint64_t answered_ = 0;
  uint64_t checkpointsRun_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace wirelark
