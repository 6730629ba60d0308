#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "persistence/sql/database_writer.h"

namespace wirelark {

// One serial connection: every read and write runs in call order on it.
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
};

}  // namespace wirelark
