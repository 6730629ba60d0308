#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "persistence/sql/database_writer.h"
#include "persistence/sql/wal_checkpointer.h"
#include "persistence/sql/write_gate.h"

namespace wirelark {

// One serial connection: every read and write runs in call order on it. Its writes take their
// turn at the file's WriteGate; its commits never run a checkpoint: a WALCheckpointer of its own
// does that on another thread.
class DatabaseQueue final : public DatabaseWriter {
 public:
  explicit DatabaseQueue(const std::filesystem::path& path);

  void withWriterConnection(const std::function<void(Connection&)>& body) override;

 protected:
  void readInTransaction(const std::function<void(Connection&)>& body) override;
  void writeInTransaction(const std::function<void(Connection&)>& body) override;

 private:
  std::mutex lock_;
  std::unique_ptr<Connection> connection_;
  std::shared_ptr<WriteGate> gate_;
  // Declared after the connection: it detaches from it before the connection closes.
  std::unique_ptr<WALCheckpointer> checkpointer_;
};

}  // namespace wirelark
