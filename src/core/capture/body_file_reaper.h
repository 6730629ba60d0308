#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wirelark {

// Deletes the body files of rows the capture sink pruned or dropped, on a thread of its own: under
// load the sink prunes as many rows as it writes, and each removal is a directory lookup and an
// inode release in the file system, which took more of the sink's time than the database writes.
// The sink hands the names over and goes on writing.
//
// Bounded: past `maxQueued` names waiting, `remove` deletes the files itself, on the caller's
// thread, so a disk that deletes slower than the store prunes slows the sink instead of growing
// the list. Destruction deletes what is still queued first.
class BodyFileReaper {
 public:
  BodyFileReaper(std::filesystem::path directory, std::size_t maxQueued);
  ~BodyFileReaper();
  BodyFileReaper(const BodyFileReaper&) = delete;
  BodyFileReaper& operator=(const BodyFileReaper&) = delete;

  // Queues the files for deletion (names that are not plain file names are skipped).
  void remove(std::vector<std::string> names);
  // Returns once every file queued before the call is deleted.
  void drain();

 private:
  void run();

  const std::filesystem::path directory_;
  const std::size_t maxQueued_;

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<std::string> queued_;
  bool working_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace wirelark
