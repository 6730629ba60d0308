#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/transaction.h"
#include "shared/base/unique_fd.h"

namespace wirelark {

// Streams one body into "<id>.<kind>" in the bodies directory, keeping at most `cap` bytes and
// counting the rest. File errors never reach the caller: they show only as `truncated` and a
// stored size below the body's. Not synchronized: one owner drives it.
class BodyWriter {
 public:
  BodyWriter(std::filesystem::path directory, const std::string& id, const std::string& kind,
             int64_t cap);
  ~BodyWriter();
  BodyWriter(const BodyWriter&) = delete;
  BodyWriter& operator=(const BodyWriter&) = delete;

  // Offers the next bytes of the body. The file is created (0600, replacing any file of that
  // name) by the first append that still has room, even an empty one.
  void append(std::string_view data);

  // Keeps in memory the first `maxBytes` of what is stored, so the search index can take the
  // body text from them instead of reading the file back. Call before the first append.
  void keepPrefix(size_t maxBytes) { keepPrefix_ = maxBytes; }
  // The kept bytes: exactly the first min(storedBytes, maxBytes) bytes of the file. Leaves the
  // writer's copy empty.
  std::string takePrefix() { return std::move(prefix_); }

  // Closes the file. Absent (and the file removed) when the body had no byte at all.
  std::optional<BodyRef> finish(const std::optional<std::string>& contentEncoding,
                                const std::optional<std::string>& mediaType);

  const std::string& fileName() const { return fileName_; }
  const std::filesystem::path& url() const { return url_; }
  int64_t cap() const { return cap_; }
  int64_t storedBytes() const { return storedBytes_; }
  int64_t totalBytes() const { return totalBytes_; }
  bool truncated() const { return truncated_; }

 private:
  bool openFile();
  void closeFile();

  std::string fileName_;
  std::filesystem::path url_;
  int64_t cap_;
  UniqueFd handle_;
  int64_t storedBytes_ = 0;
  int64_t totalBytes_ = 0;
  bool truncated_ = false;
  bool writeFailed_ = false;
  // Whether this writer created its file: only then has an empty body a file to remove (a GET's
  // request body never does, and removing a name that is not there still locks the directory).
  bool createdFile_ = false;
  size_t keepPrefix_ = 0;
  std::string prefix_;
};

}  // namespace wirelark
