#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "persistence/sql/connection.h"

namespace wirelark {

// Copies one database's write-ahead log back into the database on a thread of its own, so that a
// commit never waits for a checkpoint (and its two fsyncs). The attached writing connection no
// longer checkpoints on commit; once a commit leaves the log at `thresholdPages` or more, this
// thread runs a PASSIVE checkpoint on a connection of its own, which never waits for readers or
// the writer. The log restarts from its beginning at the first write after a complete checkpoint.
class WALCheckpointer {
 public:
  struct Options {
    // SQLite's own automatic checkpoint threshold, in log pages.
    int thresholdPages = 1000;
  };

  WALCheckpointer(std::filesystem::path databasePath, Options options);
  explicit WALCheckpointer(std::filesystem::path databasePath)
      : WALCheckpointer(std::move(databasePath), Options{}) {}
  // Detaches from the writer and stops the thread. The writer must still be open.
  ~WALCheckpointer();
  WALCheckpointer(const WALCheckpointer&) = delete;
  WALCheckpointer& operator=(const WALCheckpointer&) = delete;

  // Takes over the checkpoints of `writer`, which must outlive this object (or be detached by its
  // destruction first). Only one writer per checkpointer.
  void attach(Connection& writer);

  // Checkpoints run so far (complete or partial); for tests and benchmarks.
  int checkpointsRun() const;

 private:
  static int onCommit(void* self, sqlite3* db, const char* schema, int logPages) noexcept;
  void run();

  std::filesystem::path databasePath_;
  Options options_;
  Connection* writer_ = nullptr;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stopping_ = false;
  int checkpointsRun_ = 0;
  std::thread thread_;
};

}  // namespace wirelark
