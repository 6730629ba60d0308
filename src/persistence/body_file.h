#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/transaction.h"
#include "shared/base/unique_fd.h"

namespace wirelark {

// The disk side of one stored body: creates "<id>.<kind>" (0600, replacing any file of that name)
// on the first write, writes each piece at the end of what was stored, closes, and removes the
// file again for a body that turned out empty. Errors are absorbed: they show as `failed()` and a
// stored count below what was offered. Not synchronized: one thread drives it at a time (the
// body's owner, or the body-file writer thread once the owner hands it pieces).
class BodyFile {
 public:
  // `fileName` is the name inside `directory`; a name that is not plain is never opened.
  BodyFile(const std::filesystem::path& directory, const std::string& fileName);
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  // Writes `bytes` at the end of what was stored, opening the file first when it is not open.
  // True when every byte was stored. After a piece failed, nothing more is written: the file
  // keeps exactly the body's first `storedBytes()`.
  bool write(std::string_view bytes);
  // The same for `count` bytes that a pipe holds: the kernel moves them into the file from the
  // pipe's pages. The pipe is left at the first byte not stored.
  bool writeFrom(int pipe, size_t count);
  // Counts `bytes` as offered but not stored, without touching the disk.
  void skip() { failed_ = true; }
  // Where the body's exchange ranks among the capture's (its sequence number; 0: unranked), so
  // the writer can tell a body whose row the retention will delete (BodyFileWriter's obsolete).
  void setRank(int64_t rank) { rank_ = rank; }
  int64_t rank() const { return rank_; }
  // Closes the file; after a failed write its partial tail is cut off, so the file holds exactly
  // `storedBytes()`.
  void close();
  // Closes and deletes the file, if this object created it.
  void remove();

  std::filesystem::path url() const { return url_; }
  int64_t storedBytes() const { return storedBytes_; }
  // Some offered bytes were not stored (the file could not be opened, a write failed, or the
  // writer skipped them).
  bool failed() const { return failed_; }

  // A reference made before the writes happened (BodyWriter::finish with a writer thread) told
  // what was offered; this makes it tell what the file holds. The kept prefix goes when the file
  // lost bytes (it may hold more than the file), so the index reads the file instead.
  void settle(std::optional<BodyRef>& ref, std::optional<std::string>& keptPrefix) const;

 private:
  bool open();
  // Stores `count` bytes at the end of the file, one `step` (a write at `at` of the bytes from
  // `written` on, returning what it wrote or -1 with errno) after another.
  bool writeAtEnd(size_t count, const std::function<ssize_t(size_t written, int64_t at)>& step);

  // Kept as text: a path object splits itself into a list of its components, a few allocations
  // per component, and a body file is made for every captured exchange on the relay's loop.
  std::string url_;
  bool plainName_;
  UniqueFd handle_;
  int64_t storedBytes_ = 0;
  bool failed_ = false;
  bool writeFailed_ = false;
  // Only a file this object created is removed: an empty body normally never had one, and
  // removing a name that is not there still locks the directory.
  bool created_ = false;
  int64_t rank_ = 0;
};

}  // namespace wirelark
