#include "persistence/body_writer.h"

#include <algorithm>

namespace wirelark {

BodyWriter::BodyWriter(std::filesystem::path directory, const std::string& id,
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
