#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "persistence/sql/database_writer.h"
#include "persistence/sql/write_gate.h"

namespace wirelark {

// One writing connection plus up to `maxReaders` query-only connections that read concurrently,
// each inside its own snapshot. Its writes take their turn at the file's WriteGate.
class DatabasePool final : public DatabaseWriter {
 public:
  static constexpr size_t maxReaders = 5;

  explicit DatabasePool(const std::filesystem::path& path);

  void withWriterConnection(const std::function<void(Connection&)>& body) override;

 protected:
  void readInTransaction(const std::function<void(Connection&)>& body) override;
  void writeInTransaction(const std::function<void(Connection&)>& body) override;

 private:
  std::unique_ptr<Connection> takeReader();
  void giveBack(std::unique_ptr<Connection> reader);

  std::filesystem::path path_;
  std::mutex writerLock_;
  std::unique_ptr<Connection> writer_;
  std::shared_ptr<WriteGate> gate_;

  std::mutex readersLock_;
  std::condition_variable readerAvailable_;
  std::vector<std::unique_ptr<Connection>> idleReaders_;
  size_t openReaders_ = 0;
};

}  // namespace wirelark
