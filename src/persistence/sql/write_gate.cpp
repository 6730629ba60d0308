#include "persistence/sql/write_gate.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>

#include "persistence/sql/database_error.h"

namespace wirelark {

namespace {

// The one piece of process-wide state here: the engine and the window open their handles on the
// same file independently, and only a table keyed by the file can hand them the same gate.
struct GateTable {
  std::mutex lock;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<WriteGate>> gates;
};

GateTable& gateTable() {
  static GateTable table;
  return table;
}

}  // namespace

std::shared_ptr<WriteGate> WriteGate::forFile(const std::filesystem::path& path) {
  struct stat info {};
  // A file that cannot be named has no other handle to share a gate with.
  if (::stat(path.c_str(), &info) != 0) return std::make_shared<WriteGate>();
  auto& table = gateTable();
  std::lock_guard guard(table.lock);
  std::erase_if(table.gates, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = table.gates[{info.st_dev, info.st_ino}];
  auto gate = slot.lock();
  if (!gate) {
    gate = std::make_shared<WriteGate>();
    slot = gate;
  }
  return gate;
}

WriteGate::Turn WriteGate::enter(std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  uint64_t ticket = nextTicket_++;
  waiting_.push_back(ticket);
  bool mine =
      turnChanged_.wait_for(guard, timeout, [&] { return !held_ && waiting_.front() == ticket; });
  if (!mine) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    // The writer behind this one may be first now.
    turnChanged_.notify_all();
    throw DatabaseError(SQLITE_BUSY, "database is locked");
  }
  waiting_.pop_front();
  held_ = true;
  return Turn(*this);
}

void WriteGate::leave() {
  {
    std::lock_guard guard(lock_);
    held_ = false;
  }
  turnChanged_.notify_all();
}

WriteGate::Turn::~Turn() {
  if (gate_) gate_->leave();
}

}  // namespace wirelark
