#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "persistence/sql/database_connection.h"

namespace wirelark {

// One SQL transaction on a connection: committed by commit(), rolled back when left without it.
class SQLTransaction {
 public:
  enum class Kind { deferred, immediate };

  SQLTransaction(Connection& connection, Kind kind);
  ~SQLTransaction();
  SQLTransaction(const SQLTransaction&) = delete;
  SQLTransaction& operator=(const SQLTransaction&) = delete;

  void commit();

 private:
  Connection& connection_;
  bool open_ = true;
};

// The open database as its users see it: snapshot reads and serialized write transactions.
// Writes always begin IMMEDIATE, so a write that has to wait for another writer waits (up to the
// busy time-out) before it reads anything, and never fails half-way on a lock upgrade.
class DatabaseWriter {
 public:
  virtual ~DatabaseWriter() = default;

  // Runs `body` inside one read transaction: every statement sees the same snapshot.
  template <typename F>
  auto read(F&& body) -> std::invoke_result_t<F, Connection&> {
    return run(&DatabaseWriter::readInTransaction, std::forward<F>(body));
  }

  // Runs `body` inside one write transaction: all of it is committed, or none when it throws.
  template <typename F>
  auto write(F&& body) -> std::invoke_result_t<F, Connection&> {
    return run(&DatabaseWriter::writeInTransaction, std::forward<F>(body));
  }

  // Runs `body` on the writing connection outside any transaction (migrations manage their own).
  virtual void withWriterConnection(const std::function<void(Connection&)>& body) = 0;

 protected:
  virtual void readInTransaction(const std::function<void(Connection&)>& body) = 0;
  virtual void writeInTransaction(const std::function<void(Connection&)>& body) = 0;

 private:
  template <typename F>
  auto run(void (DatabaseWriter::*entry)(const std::function<void(Connection&)>&), F&& body)
      -> std::invoke_result_t<F, Connection&> {
    using Result = std::invoke_result_t<F, Connection&>;
    if constexpr (std::is_void_v<Result>) {
      (this->*entry)([&](Connection& connection) { body(connection); });
    } else {
      std::optional<Result> result;
      (this->*entry)([&](Connection& connection) { result.emplace(body(connection)); });
      return std::move(*result);
    }
  }
};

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

// One writing connection plus up to `maxReaders` query-only connections that read concurrently,
// each inside its own snapshot.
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

  std::mutex readersLock_;
  std::condition_variable readerAvailable_;
  std::vector<std::unique_ptr<Connection>> idleReaders_;
  size_t openReaders_ = 0;
};

// Connection settings every capture connection shares: WAL with synchronous NORMAL.
void configureWAL(Connection& connection);

}  // namespace wirelark
