#include "persistence/body_writer.h"

#include <algorithm>

namespace wirelark {

BodyWriter::BodyWriter(const std::filesystem::path& directory, const std::string& id,
                       const std::string& kind, int64_t cap, BodyFileWriter* writer)
    : fileName_(id + "." + kind),
      cap_(cap),
      file_(std::make_shared<BodyFile>(directory, fileName_)),
      writer_(writer) {}

BodyWriter::~BodyWriter() {
  // A body left without finish() (a replaced response head): what it offered still reaches its
  // file, and the file is closed on the writer thread, after its other pieces.
  if (writer_ && !ended_ && (handedOver_ || !block_.empty())) handOver(BodyFileWriter::End::close);
}

void BodyWriter::append(std::string_view data) {
  totalBytes_ += static_cast<int64_t>(data.size());
  if (storedBytes_ >= cap_) {
    truncated_ = true;
    return;
  }
  int64_t room = cap_ - storedBytes_;
  if (static_cast<int64_t>(data.size()) > room) {
    data = data.substr(0, static_cast<size_t>(room));
    truncated_ = true;
  }
  if (!writer_) {
    if (!file_->write(data)) {
      truncated_ = true;
      return;
    }
  } else if (!data.empty()) {
    if (block_.empty()) {
      // A small body never holds a whole block's allocation; a body that comes in large chunks
      // gets its block at once (with room for the chunk that crosses the block's end), from a
      // buffer already written when there is one, rather than faulting in fresh pages or
      // copying the block along as it grows.
      bool large = data.size() >= 16384;
      if (large && block_.capacity() < writer_->options().blockBytes) {
        block_ = writer_->spareBuffer();
      }
      block_.reserve(large ? writer_->options().blockBytes + data.size()
                           : std::max<size_t>(data.size(), 4096));
    }
    block_.append(data);
    if (eachAppend_ || block_.size() >= writer_->options().blockBytes) {
      handOver(BodyFileWriter::End::keepOpen);
    }
  }
  storedBytes_ += static_cast<int64_t>(data.size());
  // Only bytes stored (or, with a writer thread, handed over): the copy mirrors the file from its
  // first byte.
  if (prefix_.size() < keepPrefix_) {
    prefix_.append(data.substr(0, std::min(data.size(), keepPrefix_ - prefix_.size())));
  }
}

void BodyWriter::appendPages(UniqueFd pages, size_t count) {
  // The bytes the index keeps are read out of the pipe first; the rest stays there.
  size_t read = 0;
  if (!writer_) {
    read = count;
  } else if (prefix_.size() < keepPrefix_ && storedBytes_ < cap_) {
    read = std::min(count, keepPrefix_ - prefix_.size());
  }
  if (read > 0 && !appendRead(pages.get(), read)) {
    totalBytes_ += static_cast<int64_t>(count - read);
    return;
  }
  size_t rest = count - read;
  size_t room = storedBytes_ < cap_ ? static_cast<size_t>(cap_ - storedBytes_) : 0;
  size_t stored = std::min(rest, room);
  if (stored < rest) truncated_ = true;
  // What lies past the cap is only counted.
  totalBytes_ += static_cast<int64_t>(rest - stored);
  if (stored == 0) return;
  // What was collected goes first, so the pieces land in order.
  if (!block_.empty()) handOver(BodyFileWriter::End::keepOpen);
  if (writer_->writePages(file_, pages, stored)) {
    handedOver_ = true;
    totalBytes_ += static_cast<int64_t>(stored);
    storedBytes_ += static_cast<int64_t>(stored);
    return;
  }
  appendRead(pages.get(), stored);
}

bool BodyWriter::appendRead(int pipe, size_t count) {
  std::string bytes(count, '\0');
  if (readHeldBytes(pipe, bytes.data(), count)) {
    append(bytes);
    return true;
  }
  // The pipe lost bytes: nothing after them could be stored in order, so the body ends here.
  totalBytes_ += static_cast<int64_t>(count);
  truncated_ = true;
  cap_ = storedBytes_;
  return false;
}

void BodyWriter::handOver(BodyFileWriter::End end) {
  handedOver_ = true;
  ended_ = end != BodyFileWriter::End::keepOpen;
  block_ = writer_->write(file_, std::move(block_), end);
}

std::optional<BodyRef> BodyWriter::finish(const std::optional<std::string>& contentEncoding,
                                          const std::optional<std::string>& mediaType) {
  if (!writer_) {
    file_->close();
    if (totalBytes_ == 0) file_->remove();
  } else if (handedOver_ || !block_.empty()) {
    handOver(totalBytes_ == 0 ? BodyFileWriter::End::remove : BodyFileWriter::End::close);
  }
  ended_ = true;
  if (totalBytes_ == 0) return std::nullopt;
  return BodyRef{fileName_, storedBytes_, contentEncoding, truncated_, mediaType};
}

std::optional<BodyRef> BodyWriter::finishHeld(const std::optional<std::string>& contentEncoding,
                                              const std::optional<std::string>& mediaType,
                                              std::string& held) {
  if (!holdable()) return finish(contentEncoding, mediaType);
  // A copy of the body's own size, not the collecting block (at least a page): the held body waits
  // seconds for the sink in a flood, thousands of them at a time, while the block is freed here
  // and its memory, still mapped and warm, collects the next exchange's body.
  held.assign(block_.data(), block_.size());
  block_.clear();
  ended_ = true;
  return BodyRef{fileName_, storedBytes_, contentEncoding, truncated_, mediaType};
}

void BodyWriter::discard() {
  if (!writer_) {
    file_->remove();
  } else if (handedOver_) {
    block_.clear();
    handOver(BodyFileWriter::End::remove);
  }
  block_.clear();
  ended_ = true;
}

}  // namespace wirelark
