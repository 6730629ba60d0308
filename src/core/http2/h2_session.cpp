/*
 * Wraps an nghttp2 session as a sans-IO HTTP/2 endpoint for either role. Peer bytes go in through
 * `feed`, frames leave through `takeOutput`, and the C callbacks turn what nghttp2 reports into
 * `H2Event`s that `takeEvents` hands out in arrival order. Outgoing bodies wait in per-stream
 * `Outbound` queues that `readData` drains during `takeOutput`; an empty queue defers the stream
 * until `sendData` or `endData` resumes it. Stream windows are returned by hand through `consume`,
 * and token buckets cap stream errors and, for servers, peer resets. `fail` records the first
 * failure, and `feed` reports it from then on.
 */
#include "core/http2/h2_session.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace wirelark {

namespace {

using OptionPtr = CHandle<nghttp2_option, nghttp2_option_del>;
using CallbacksPtr = CHandle<nghttp2_session_callbacks, nghttp2_session_callbacks_del>;

// Each session is created with `this` as its user data, so every callback gets its `H2Session`
// back this way.
H2Session& sessionOf(void* self) { return *static_cast<H2Session*>(self); }

// The entries borrow the fields' storage rather than owning it, so the list is usable only while
// `fields` stays alive and unchanged. The const_cast is needed only because `nghttp2_nv` has
// non-const pointers.
std::vector<nghttp2_nv> nameValues(const std::vector<H2Field>& fields) {
  std::vector<nghttp2_nv> list;
  list.reserve(fields.size());
  for (const auto& field : fields) {
    list.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(field.name.data())),
                              reinterpret_cast<uint8_t*>(const_cast<char*>(field.value.data())),
                              field.name.size(), field.value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return list;
}

// The first `:status` field decides: a value starting with '1', such as "103", is informational.
// No `:status` field, or an empty value, counts as final.
bool isInterimResponse(const std::vector<H2Field>& fields) {
  for (const auto& field : fields) {
    if (field.name == ":status") return !field.value.empty() && field.value[0] == '1';
  }
  return false;
}

}  // namespace

// Both buckets start full, at their burst, and both refill clocks start now. Any nghttp2
// allocation failure throws `std::bad_alloc`, and the handles free the callbacks and option when
// the constructor leaves, including on a throw.
H2Session::H2Session(Role role, Options options)
    : role_(role),
      options_(options),
      streamErrorTokens_(static_cast<double>(options.streamErrorBurst)),
      streamErrorRefill_(std::chrono::steady_clock::now()),
      resetTokens_(static_cast<double>(options.resetBurst)),
      resetRefill_(streamErrorRefill_) {
  nghttp2_session_callbacks* rawCallbacks = nullptr;
  if (nghttp2_session_callbacks_new(&rawCallbacks) != 0) throw std::bad_alloc();
  CallbacksPtr callbacks(rawCallbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(rawCallbacks, &H2Session::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(rawCallbacks, &H2Session::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(rawCallbacks, &H2Session::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(rawCallbacks, &H2Session::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(rawCallbacks, &H2Session::onStreamClose);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(rawCallbacks,
                                                               &H2Session::onInvalidFrame);
  nghttp2_session_callbacks_set_on_invalid_header_callback(rawCallbacks,
                                                           &H2Session::onInvalidHeader);

  nghttp2_option* rawOption = nullptr;
  if (nghttp2_option_new(&rawOption) != 0) throw std::bad_alloc();
  OptionPtr option(rawOption);
  // Windows go back to the peer only once its bytes were passed on (see consume()).
  nghttp2_option_set_no_auto_window_update(rawOption, 1);
  nghttp2_option_set_max_outbound_ack(rawOption, options_.maxOutboundAcks);
  nghttp2_option_set_max_continuations(rawOption, options_.maxContinuations);
  nghttp2_option_set_no_closed_streams(rawOption, 1);
  if (role_ == Role::server) {
    // The resets are counted here (onFrameRecv), ending the connection with ENHANCE_YOUR_CALM;
    // nghttp2's own bucket, which would end it as an INTERNAL_ERROR, is only a backstop twice
    // as large.
    nghttp2_option_set_stream_reset_rate_limit(rawOption, options_.resetBurst * 2,
                                               options_.resetRatePerSecond * 2);
  }

  nghttp2_session* raw = nullptr;
  // `this` becomes the user data that `sessionOf` reads back in every callback.
  int rc = role_ == Role::server ? nghttp2_session_server_new2(&raw, rawCallbacks, this, rawOption)
                                 : nghttp2_session_client_new2(&raw, rawCallbacks, this, rawOption);
  if (rc != 0) throw std::bad_alloc();
  session_.reset(raw);

  // The settings announce the per-stream window and the header list limit, narrowed to the 32-bit
  // values the protocol carries.
  std::vector<nghttp2_settings_entry> settings{
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(options_.streamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(options_.maxHeaderListBytes)},
  };
  if (role_ == Role::server) {
    settings.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.maxConcurrentStreams});
  } else {
    // Pushed streams would have no app stream to go to.
    settings.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  }
  nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // Stream 0's local window is set separately, because SETTINGS only carry the per-stream initial
  // window.
  nghttp2_session_set_local_window_size(raw, NGHTTP2_FLAG_NONE, 0, options_.connectionWindow);
}

H2Session::~H2Session() = default;

// --- nghttp2 callbacks (C frames: nothing may throw through them) ------------------------------

int H2Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) noexcept {
  try {
    // `operator[]` creates the stream's state on first sight. Clearing here makes each header
    // block, whether a head or a trailer section, start from no fields.
    Inbound& stream = sessionOf(self).inbound_[frame->hd.stream_id];
    stream.fields.clear();
    stream.headerBytes = 0;
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int H2Session::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                        void* self) noexcept {
  H2Session& session = sessionOf(self);
  try {
    Inbound& stream = session.inbound_[frame->hd.stream_id];
    // Only name and value bytes count, with no per-field overhead. With a field limit of 2, two
    // fields are kept and the third sees size 2 >= 2, so at most `maxHeaderFields` fields are ever
    // stored.
    stream.headerBytes += nameLength + valueLength;
    if (stream.headerBytes > session.options_.maxHeaderListBytes ||
        stream.fields.size() >= session.options_.maxHeaderFields) {
      nghttp2_session_terminate_session(session.session_.get(), NGHTTP2_ENHANCE_YOUR_CALM);
      session.fail("header list over the limit");
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    stream.fields.push_back({std::string(reinterpret_cast<const char*>(name), nameLength),
                             std::string(reinterpret_cast<const char*>(value), valueLength)});
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int H2Session::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) noexcept {
  H2Session& session = sessionOf(self);
  try {
    // END_STREAM on a DATA frame becomes an `end` event with no fields. A GOAWAY only records its
    // code for later reading.
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        return session.headersReceived(*frame);
      case NGHTTP2_DATA:
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          H2Event event;
          event.kind = H2Event::Kind::end;
          event.stream = frame->hd.stream_id;
          session.events_.push_back(std::move(event));
        }
        return 0;
      case NGHTTP2_GOAWAY:
        session.goAwayCode_ = frame->goaway.error_code;
        return 0;
      case NGHTTP2_RST_STREAM:
        // Only a server counts peer resets; once its bucket is empty, the whole connection ends
        // rather than just the stream.
        if (session.role_ == Role::server &&
            !takeToken(session.resetTokens_, session.resetRefill_,
                       static_cast<double>(session.options_.resetBurst),
                       static_cast<double>(session.options_.resetRatePerSecond))) {
          nghttp2_session_terminate_session(session.session_.get(), NGHTTP2_ENHANCE_YOUR_CALM);
          session.fail("too many stream resets");
        }
        return 0;
      default:
        return 0;
    }
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int H2Session::headersReceived(const nghttp2_frame& frame) {
  std::int32_t id = frame.hd.stream_id;
  auto found = inbound_.find(id);
  // The stream's state can already be gone, because `onStreamClose` erases it; the block is then
  // ignored.
  if (found == inbound_.end()) return 0;
  Inbound& stream = found->second;
  bool ends = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  // A client drops each 1xx head and keeps waiting for the final one; a server never treats a
  // block as interim.
  bool interim = role_ == Role::client && isInterimResponse(stream.fields);
  if (interim) {
    stream.fields.clear();
    return 0;
  }
  H2Event event;
  event.stream = id;
  // The first block becomes `headers`. A later block with END_STREAM becomes `end` carrying the
  // trailers. A later block without it is dropped.
  if (!stream.sawHead) {
    stream.sawHead = true;
    event.kind = H2Event::Kind::headers;
    event.fields = std::move(stream.fields);
    event.endStream = ends;
  } else if (ends) {
    event.kind = H2Event::Kind::end;
    event.fields = std::move(stream.fields);  // the trailer section
  } else {
    stream.fields.clear();
    return 0;
  }
  stream.fields.clear();
  // The fields are freed, not just emptied, so an idle stream holds no header memory.
  stream.fields.shrink_to_fit();
  events_.push_back(std::move(event));
  return 0;
}

int H2Session::onDataChunk(nghttp2_session* raw, uint8_t, int32_t stream, const uint8_t* data,
                           size_t length, void* self) noexcept {
  H2Session& session = sessionOf(self);
  try {
    // The connection window comes back at once; the stream's only when the bytes moved on.
    nghttp2_session_consume_connection(raw, length);
    // Chunks that follow each other on one stream are appended to the last `data` event, so a
    // burst of DATA frames yields one event. Any event in between starts a new one.
    if (!session.events_.empty()) {
      H2Event& last = session.events_.back();
      if (last.kind == H2Event::Kind::data && last.stream == stream) {
        last.bytes.append(reinterpret_cast<const char*>(data), length);
        return 0;
      }
    }
    H2Event event;
    event.kind = H2Event::Kind::data;
    event.stream = stream;
    event.bytes.assign(reinterpret_cast<const char*>(data), length);
    session.events_.push_back(std::move(event));
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int H2Session::onStreamClose(nghttp2_session*, int32_t stream, uint32_t errorCode,
                             void* self) noexcept {
  H2Session& session = sessionOf(self);
  try {
    // With both maps cleared, later `sendData` and `endData` on this id do nothing, and `readData`
    // finds no entry.
    session.inbound_.erase(stream);
    session.outbound_.erase(stream);
    H2Event event;
    event.kind = H2Event::Kind::closed;
    event.stream = stream;
    event.errorCode = errorCode;
    session.events_.push_back(std::move(event));
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int H2Session::onInvalidFrame(nghttp2_session*, const nghttp2_frame*, int, void* self) noexcept {
  H2Session& session = sessionOf(self);
  // The frame is still handled by nghttp2 in its own way, because 0 is returned. Only an empty
  // error bucket ends the connection.
  if (!session.countStreamError()) {
    nghttp2_session_terminate_session(session.session_.get(), NGHTTP2_ENHANCE_YOUR_CALM);
    session.fail("too many stream errors");
  }
  return 0;
}

int H2Session::onInvalidHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                               const uint8_t*, size_t, uint8_t, void* self) noexcept {
  H2Session& session = sessionOf(self);
  if (!session.countStreamError()) {
    nghttp2_session_terminate_session(session.session_.get(), NGHTTP2_ENHANCE_YOUR_CALM);
    session.fail("too many stream errors");
  }
  // The stream is reset; the connection goes on.
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

// Copies from the front of the chunk queue, with `offset` marking how far into the front chunk the
// copying got. With length 10 and chunks "abcdef" and "ghijkl" at offset 0, the whole first chunk
// goes and is popped, then 4 bytes of the second, leaving offset 4 and 10 bytes fewer queued.
ssize_t H2Session::readData(nghttp2_session* raw, int32_t stream, uint8_t* buffer, size_t length,
                            uint32_t* dataFlags, nghttp2_data_source*, void* self) noexcept {
  H2Session& session = sessionOf(self);
  auto found = session.outbound_.find(stream);
  // A stream with no queue left, such as one reset by `resetStream`, ends its data at once.
  if (found == session.outbound_.end()) {
    *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  Outbound& out = found->second;
  std::size_t copied = 0;
  while (copied < length && !out.chunks.empty()) {
    std::string& front = out.chunks.front();
    std::size_t piece = std::min(length - copied, front.size() - out.offset);
    std::memcpy(buffer + copied, front.data() + out.offset, piece);
    copied += piece;
    out.offset += piece;
    if (out.offset == front.size()) {
      out.chunks.pop_front();
      out.offset = 0;
    }
  }
  out.bytes -= copied;
  // `dataTaken` tells the owner how many queued bytes left the queue, whatever the owner does with
  // that count.
  if (copied > 0) {
    try {
      H2Event event;
      event.kind = H2Event::Kind::dataTaken;
      event.stream = stream;
      event.taken = copied;
      session.events_.push_back(std::move(event));
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  // When the queue is drained and nothing more is coming, the data ends here. When nothing was
  // copied and more is due, the stream is deferred, and the `deferred` flag tells `sendData` and
  // `endData` to resume it. Copied bytes with an empty queue are returned as they are, and the
  // next call defers.
  if (out.chunks.empty()) {
    if (out.ended) {
      *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
      if (!out.trailers.empty()) {
        // The stream ends on the trailer section instead of on this frame.
        auto list = nameValues(out.trailers);
        if (nghttp2_submit_trailer(raw, stream, list.data(), list.size()) == 0) {
          *dataFlags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
      }
    } else if (copied == 0) {
      out.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(copied);
}

// --- limits ------------------------------------------------------------------------------------

bool H2Session::takeToken(double& tokens, std::chrono::steady_clock::time_point& refill,
                          double burst, double ratePerSecond) {
  // A continuous token bucket. With burst 10, rate 5, 0.4 tokens and 0.2 s elapsed, tokens become
  // min(10, 0.4 + 1.0) = 1.4, the call is allowed and 0.4 remain. The clock moves forward even
  // when a call is refused.
  auto now = std::chrono::steady_clock::now();
  double elapsed = std::chrono::duration<double>(now - refill).count();
  refill = now;
  tokens = std::min(burst, tokens + elapsed * ratePerSecond);
  if (tokens < 1.0) return false;
  tokens -= 1.0;
  return true;
}

// Returns false once the stream-error bucket is empty; callers then end the connection.
bool H2Session::countStreamError() {
  return takeToken(streamErrorTokens_, streamErrorRefill_,
                   static_cast<double>(options_.streamErrorBurst),
                   options_.streamErrorRatePerSecond);
}

void H2Session::fail(std::string message) {
  // Only the first failure is kept, so a later, derived error does not hide its cause.
  if (!failure_) failure_ = std::move(message);
}

// --- feeding and draining ----------------------------------------------------------------------

H2Session::FeedResult H2Session::feed(std::string_view bytes) {
  FeedResult result;
  // Once failed, the session reads nothing more and just repeats the stored error.
  if (failure_) {
    result.error = failure_;
    return result;
  }
  ssize_t rc = nghttp2_session_mem_recv(
      session_.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (rc < 0) {
    // Floods and broken framing end the session; the peer is still told why, with GOAWAY.
    fail(nghttp2_strerror(static_cast<int>(rc)));
    nghttp2_session_terminate_session(session_.get(), rc == NGHTTP2_ERR_BAD_CLIENT_MAGIC
                                                          ? NGHTTP2_PROTOCOL_ERROR
                                                          : NGHTTP2_ENHANCE_YOUR_CALM);
    result.error = failure_;
    return result;
  }
  result.consumed = static_cast<std::size_t>(rc);
  // Callbacks can record a failure while nghttp2 still reports success, so the failure is checked
  // again here.
  if (failure_) result.error = failure_;
  return result;
}

std::string H2Session::takeOutput(std::size_t maxBytes) {
  std::string out;
  // `maxBytes` is checked only before each chunk, so the result can go past it by up to one chunk.
  // Each chunk is copied at once, since the pointer from `nghttp2_session_mem_send` stays valid
  // only until the next call.
  while (out.size() < maxBytes) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) {
      fail(nghttp2_strerror(static_cast<int>(n)));
      break;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return out;
}

std::vector<H2Event> H2Session::takeEvents() {
  std::vector<H2Event> taken;
  taken.swap(events_);
  return taken;
}

bool H2Session::finished() const {
  // True once nghttp2 wants neither to read nor to write, and not before.
  return !nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get());
}

bool H2Session::wantsWrite() const { return nghttp2_session_want_write(session_.get()) != 0; }

// --- submitting --------------------------------------------------------------------------------

nghttp2_data_provider H2Session::dataProvider() {
  nghttp2_data_provider provider{};
  // No source pointer is needed, because `readData` finds a stream's queue by its id.
  provider.source.ptr = nullptr;
  provider.read_callback = &H2Session::readData;
  return provider;
}

std::optional<std::int32_t> H2Session::submitRequest(const std::vector<H2Field>& fields,
                                                     bool endStream) {
  assert(role_ == Role::client);
  auto list = nameValues(fields);
  nghttp2_data_provider provider = dataProvider();
  int32_t id = nghttp2_submit_request(session_.get(), nullptr, list.data(), list.size(),
                                      endStream ? nullptr : &provider, nullptr);
  if (id < 0) return std::nullopt;
  // A queue exists only when a body follows. `readData` runs only from `takeOutput`, so creating
  // the entry after submitting is early enough.
  if (!endStream) outbound_[id];
  return id;
}

bool H2Session::submitResponse(std::int32_t stream, const std::vector<H2Field>& fields,
                               bool endStream) {
  assert(role_ == Role::server);
  auto list = nameValues(fields);
  nghttp2_data_provider provider = dataProvider();
  // Here the queue is made before submitting and erased if the submit fails, so no queue is left
  // for a stream that was never opened.
  if (!endStream) outbound_[stream];
  int rc = nghttp2_submit_response(session_.get(), stream, list.data(), list.size(),
                                   endStream ? nullptr : &provider);
  if (rc != 0) {
    outbound_.erase(stream);
    return false;
  }
  return true;
}

void H2Session::sendData(std::int32_t stream, std::string bytes) {
  auto found = outbound_.find(stream);
  // Unknown or ended streams and empty input are ignored. Empty input would otherwise resume a
  // deferred stream that has nothing to send.
  if (found == outbound_.end() || found->second.ended || bytes.empty()) return;
  Outbound& out = found->second;
  out.bytes += bytes.size();
  out.chunks.push_back(std::move(bytes));
  if (out.deferred) {
    out.deferred = false;
    nghttp2_session_resume_data(session_.get(), stream);
  }
}

// Marks the end and stores the trailers. A deferred stream is resumed so `readData` can set EOF
// and submit the trailers.
void H2Session::endData(std::int32_t stream, std::vector<H2Field> trailers) {
  auto found = outbound_.find(stream);
  if (found == outbound_.end() || found->second.ended) return;
  found->second.ended = true;
  found->second.trailers = std::move(trailers);
  if (found->second.deferred) {
    found->second.deferred = false;
    nghttp2_session_resume_data(session_.get(), stream);
  }
}

std::size_t H2Session::queuedBytes(std::int32_t stream) const {
  auto found = outbound_.find(stream);
  // An unknown or closed stream reports 0 queued bytes.
  return found == outbound_.end() ? 0 : found->second.bytes;
}

void H2Session::resetStream(std::int32_t stream, std::uint32_t errorCode) {
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream, errorCode);
  // Dropping the queue makes any later `readData` call for this stream end its data at once.
  outbound_.erase(stream);
}

// This returns the stream window after the owner has passed the bytes on. The connection window
// was already returned in `onDataChunk`.
void H2Session::consume(std::int32_t stream, std::size_t bytes) {
  if (bytes == 0) return;
  // Fails only for a stream that is gone, whose window no longer matters.
  nghttp2_session_consume_stream(session_.get(), stream, bytes);
}

void H2Session::terminate(std::uint32_t errorCode) {
  nghttp2_session_terminate_session(session_.get(), errorCode);
}

void H2Session::goAwayGracefully() {
  // The last stream id nghttp2 processed is sent, so streams up to that id are not refused by the
  // GOAWAY.
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

}  // namespace wirelark
