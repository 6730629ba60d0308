#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/body_file.h"
#include "persistence/body_file_writer.h"
#include "persistence/transaction.h"

namespace wirelark {

// Streams one body into "<id>.<kind>" in the bodies directory, keeping at most `cap` bytes and
// counting the rest. File errors never reach the caller: they show only as `truncated` and a
// stored size below the body's. Not synchronized: one owner drives it.
//
// Without a writer thread every append writes at once on the caller's thread. With one (the
// engine's), the writer counts, applies the cap and keeps the index prefix here, collects the
// bytes into blocks and hands only whole blocks and the body's end to the writer thread; the
// counts then tell what was handed over, and the file's own outcome (file()) settles the
// reference on the writer thread once the file is complete (BodyFile::settle).
class BodyWriter {
 public:
  BodyWriter(const std::filesystem::path& directory, const std::string& id, const std::string& kind,
             int64_t cap, BodyFileWriter* writer = nullptr);
  ~BodyWriter();
  BodyWriter(const BodyWriter&) = delete;
  BodyWriter& operator=(const BodyWriter&) = delete;

  // Offers the next bytes of the body. Without a writer thread the file is created (0600,
  // replacing any file of that name) by the first append that still has room, even an empty
  // one; with one, by the first block.
  void append(std::string_view data);
  // Offers the next `count` bytes, held by the pipe `pages`. With a writer thread they go to the
  // file from the pipe's pages, never through this process's memory (what the index keeps is
  // read); without one, or past the writer's pipe bound, they are read and appended.
  void appendPages(UniqueFd pages, size_t count);

  // Hands every append to the writer thread at once instead of collecting a block: for a file
  // that is read while it grows (the WebSocket frames of an open exchange), where an append is a
  // whole message, not a chunk.
  void handOverEachAppend() { eachAppend_ = true; }
  // The exchange's sequence number, for the writer thread's obsolete check (BodyFile::setRank).
  // Call before the first append.
  void setRank(int64_t rank) { file_->setRank(rank); }

  // Keeps in memory the first `maxBytes` of what is stored, so the search index can take the
  // body text from them instead of reading the file back. Call before the first append.
  void keepPrefix(size_t maxBytes) { keepPrefix_ = maxBytes; }
  // The kept bytes: exactly the first min(storedBytes, maxBytes) bytes of the file (with a writer
  // thread, once settled). Leaves the writer's copy empty.
  std::string takePrefix() { return std::move(prefix_); }

  // Closes the file. Absent (and the file removed) when the body had no byte at all.
  std::optional<BodyRef> finish(const std::optional<std::string>& contentEncoding,
                                const std::optional<std::string>& mediaType);
  // With a writer thread: whether every stored byte is still collected here (none handed over),
  // so finishHeld() can leave them all with the caller, and how many they are.
  bool holdable() const { return writer_ && !handedOver_ && !block_.empty(); }
  size_t collectedBytes() const { return block_.size(); }
  // Pieces of the file went to the writer thread: its outcome (file()) is known only after them.
  bool handedOver() const { return handedOver_; }
  // Ends a holdable() body like finish(), but hands nothing to the writer thread: its stored
  // bytes go to `held`, and whoever takes them writes the file named in the reference, or never
  // names it (the capture sink writes a small body only for a row it keeps).
  std::optional<BodyRef> finishHeld(const std::optional<std::string>& contentEncoding,
                                    const std::optional<std::string>& mediaType, std::string& held);
  // Ends a body that no row will ever name: closes its file and removes it.
  void discard();

  const std::string& fileName() const { return fileName_; }
  std::filesystem::path url() const { return file_->url(); }
  int64_t cap() const { return cap_; }
  int64_t storedBytes() const { return storedBytes_; }
  int64_t totalBytes() const { return totalBytes_; }
  bool truncated() const { return truncated_; }
  // The disk side. With a writer thread, read it only from a task queued after finish()
  // (BodyFileWriter::then).
  std::shared_ptr<const BodyFile> file() const { return file_; }

 private:
  void handOver(BodyFileWriter::End end);
  // Reads `count` bytes the pipe holds and appends them; false (the body cut there) when the pipe
  // gave fewer.
  bool appendRead(int pipe, size_t count);

  std::string fileName_;
  int64_t cap_;
  std::shared_ptr<BodyFile> file_;
  BodyFileWriter* writer_;
  int64_t storedBytes_ = 0;
  int64_t totalBytes_ = 0;
  bool truncated_ = false;
  size_t keepPrefix_ = 0;
  std::string prefix_;
  // With a writer thread: bytes not yet handed over, whether any were, and whether the file's
  // end was.
  std::string block_;
  bool handedOver_ = false;
  bool ended_ = false;
  bool eachAppend_ = false;
};

}  // namespace wirelark
