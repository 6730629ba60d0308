#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "persistence/sql/connection.h"

namespace wirelark {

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
  // How long a write waits for its turn before it fails busy: the connections' busy time-out.
  static std::chrono::milliseconds writeWait() {
    return std::chrono::milliseconds(Connection::Options{}.busyTimeoutMilliseconds);
  }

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

}  // namespace wirelark
