#include "core/tap/websocket_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "shared/base/text.h"

namespace wirelark {

namespace {

constexpr std::string_view extensionsHeader = "Sec-WebSocket-Extensions";
constexpr int widestWindowBits = 15;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits at `separator` outside quoted strings (a parameter value may be quoted).
std::vector<std::string_view> splitOutsideQuotes(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(std::min(start, text.size())));
  return parts;
}

int windowBits(std::string_view value) {
  value = trimmed(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  int bits = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bits);
  if (error != std::errc() || end != value.data() + value.size() || bits < 8 || bits > 15) {
    return widestWindowBits;
  }
  return bits;
}

WSDeflateNegotiation readParameters(const std::vector<std::string_view>& parameters) {
  WSDeflateNegotiation negotiation;
  for (std::string_view parameter : parameters) {
    std::size_t equals = parameter.find('=');
    std::string_view name = trimmed(parameter.substr(0, equals));
    std::string_view value =
        equals == std::string_view::npos ? std::string_view() : parameter.substr(equals + 1);
    if (text::asciiEqualsIgnoringCase(name, "server_no_context_takeover")) {
      negotiation.server.noContextTakeover = true;
    } else if (text::asciiEqualsIgnoringCase(name, "client_no_context_takeover")) {
      negotiation.client.noContextTakeover = true;
    } else if (text::asciiEqualsIgnoringCase(name, "server_max_window_bits")) {
      negotiation.server.maxWindowBits = windowBits(value);
    } else if (text::asciiEqualsIgnoringCase(name, "client_max_window_bits")) {
      negotiation.client.maxWindowBits = windowBits(value);
    }
  }
  return negotiation;
}

}  // namespace

std::optional<WSDeflateNegotiation> WSDeflateNegotiation::fromResponseHeaders(
    const std::vector<HeaderPair>& headers) {
  for (const HeaderPair& header : headers) {
    if (!text::asciiEqualsIgnoringCase(header.name, extensionsHeader)) continue;
    for (std::string_view extension : splitOutsideQuotes(header.value, ',')) {
      std::vector<std::string_view> parts = splitOutsideQuotes(extension, ';');
      if (!text::asciiEqualsIgnoringCase(trimmed(parts.front()), "permessage-deflate")) continue;
      parts.erase(parts.begin());
      return readParameters(parts);
    }
  }
  return std::nullopt;
}

// One raw-deflate zlib stream, ended by its owner on every way out.
struct WSMessageInflater::Stream {
  z_stream z{};
  bool ready = false;

  explicit Stream(int windowBits) { ready = inflateInit2(&z, -windowBits) == Z_OK; }
  ~Stream() {
    if (ready) inflateEnd(&z);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
};

WSMessageInflater::WSMessageInflater(WSDeflateParameters parameters, Limits limits)
    : parameters_(parameters), limits_(limits) {}

WSMessageInflater::~WSMessageInflater() = default;

void WSMessageInflater::feed(std::string_view compressed) {
  if (!usable_ || messageFailed_ || streamEnded_ || compressed.empty()) return;
  inflateInto(compressed);
}

WSMessageInflater::Message WSMessageInflater::finishMessage() {
  // The sender drops the final empty stored block's tail (00 00 ff ff) from every message.
  static constexpr std::array<char, 4> tail = {'\x00', '\x00', '\xff', '\xff'};
  if (usable_ && !messageFailed_ && !streamEnded_)
    inflateInto(std::string_view(tail.data(), tail.size()));
  Message message = std::move(current_);
  endMessage();
  return message;
}

void WSMessageInflater::abandonMessage() {
  // Half a message in a shared context leaves the context unknown.
  if (!parameters_.noContextTakeover && stream_) usable_ = false;
  stream_.reset();
  current_ = Message{};
  messageFailed_ = false;
  streamEnded_ = false;
}

void WSMessageInflater::inflateInto(std::string_view compressed) {
  auto stop = [this] {
    messageFailed_ = true;
    current_.truncated = true;
    if (!parameters_.noContextTakeover) usable_ = false;
    stream_.reset();
  };
  if (!stream_) {
    // Always the widest window, whatever the sender agreed to. zlib checks a back-reference
    // against the bytes written by the current inflate() call plus its window, so with a window
    // narrower than deflate's 32 KiB reach the same reference passes when the bytes arrive in one
    // read and fails when they arrive in several: the record would depend on how the network cut
    // the message. With 32 KiB every reference that deflate can encode is judged by the stream
    // alone. It also takes what zlib peers write for an agreed 8-bit window (they use 9 bits).
    stream_ = std::make_unique<Stream>(widestWindowBits);
    if (!stream_->ready) return stop();
  }
  z_stream& z = stream_->z;
  std::array<unsigned char, 16384> scratch;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  while (true) {
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    int rc = inflate(&z, Z_SYNC_FLUSH);
    std::size_t produced = scratch.size() - z.avail_out;
    current_.size += produced;
    std::size_t room =
        limits_.maxKeptBytes - std::min(limits_.maxKeptBytes, current_.payload.size());
    current_.payload.append(reinterpret_cast<const char*>(scratch.data()),
                            std::min(room, produced));
    if (produced > room) current_.truncated = true;
    if (current_.size > limits_.maxInflatedBytes) return stop();
    if (rc == Z_STREAM_END) {
      // The sender closed its deflate stream (a final block): the rest of the message is not
      // deflate data, and the next message opens a new stream.
      streamEnded_ = true;
      return;
    }
    if (rc == Z_BUF_ERROR) break;  // every input byte taken, nothing more to write out
    if (rc != Z_OK) return stop();
    if (z.avail_in == 0 && z.avail_out != 0) break;
  }
  z.next_in = nullptr;
  z.avail_in = 0;
}

void WSMessageInflater::endMessage() {
  current_ = Message{};
  messageFailed_ = false;
  if (streamEnded_) {
    streamEnded_ = false;
    if (stream_ && !parameters_.noContextTakeover) {
      // A new deflate stream still sees the old window when the sender keeps its context.
      std::array<Bytef, 32768> window;
      uInt length = static_cast<uInt>(window.size());
      bool kept = inflateGetDictionary(&stream_->z, window.data(), &length) == Z_OK &&
                  inflateReset(&stream_->z) == Z_OK &&
                  (length == 0 || inflateSetDictionary(&stream_->z, window.data(), length) == Z_OK);
      if (!kept) {
        usable_ = false;
        stream_.reset();
      }
      return;
    }
    stream_.reset();
  }
  if (parameters_.noContextTakeover) stream_.reset();
}

}  // namespace wirelark
