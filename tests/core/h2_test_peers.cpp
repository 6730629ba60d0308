/*
 * Builds an in-memory HTTP/2 harness around real nghttp2 sessions. H2Peer drains its session's
 * events into one StreamRecord per stream. H2Conversation links an app peer, the relay under test
 * and an origin peer, and pump moves bytes among them round by round, answering each ended request
 * through `respond`. The free functions and RawHeaderEncoder build raw frames and HPACK blocks by
 * hand, and findGoAway scans raw server bytes for a GOAWAY error code.
 */
#include "h2_test_peers.h"

#include <stdexcept>

namespace wirelark::testing {

// Returns the first field with that exact name, or "" when there is none. An empty value looks the
// same as a missing field, which is what hasField tells apart.
std::string StreamRecord::field(const std::string& name) const {
  for (const auto& f : head) {
    if (f.name == name) return f.value;
  }
  return "";
}

bool StreamRecord::hasField(const std::string& name) const {
  for (const auto& f : head) {
    if (f.name == name) return true;
  }
  return false;
}

H2Peer::H2Peer(H2Session::Role role, H2Session::Options options) : session(role, options) {}

// streams[event.stream] creates a record the first time a stream is seen. A later headers event
// replaces the head. Data is appended and, while `reads` is on, passed to consume so the session
// can reopen its flow-control window; with it off the sender can stall. Trailers arrive with the
// end event.
void H2Peer::absorb() {
  for (auto& event : session.takeEvents()) {
    StreamRecord& stream = streams[event.stream];
    switch (event.kind) {
      case H2Event::Kind::headers:
        stream.head = event.fields;
        if (event.endStream) stream.ended = true;
        break;
      case H2Event::Kind::data:
        stream.body += event.bytes;
        if (reads) session.consume(event.stream, event.bytes.size());
        break;
      case H2Event::Kind::end:
        stream.ended = true;
        stream.trailers = event.fields;
        break;
      case H2Event::Kind::closed:
        stream.closedCode = event.errorCode;
        break;
      case H2Event::Kind::dataTaken:
        break;
    }
  }
}

H2Conversation::H2Conversation(H2ConnectionRelay::Hooks hooks, H2ConnectionRelay::Options options)
    : relay(std::make_unique<H2ConnectionRelay>(H2ConnectionRelay::OriginProtocol::http2,
                                                std::move(hooks), 7, options)) {}

// The pseudo-headers are fixed to https and origin.test. Without a body, the headers end the
// stream; with one, the body and then the trailers follow. Throws if the session assigns no stream
// id.
std::int32_t H2Conversation::request(const std::string& method, const std::string& path,
                                     std::vector<H2Field> extra, std::optional<std::string> body,
                                     std::vector<H2Field> trailers) {
  std::vector<H2Field> fields{
      {":method", method}, {":scheme", "https"}, {":authority", "origin.test"}, {":path", path}};
  for (auto& field : extra) fields.push_back(std::move(field));
  auto id = app.session.submitRequest(fields, !body.has_value());
  if (!id) throw std::runtime_error("request refused");
  if (body) {
    app.session.sendData(*id, *body);
    app.session.endData(*id, std::move(trailers));
  }
  return *id;
}

// Each round: app output goes to the relay, relay output to the origin, the origin answers, origin
// output goes back through the relay, and at most `appTakes` bytes reach the app. It returns on
// the first round in which nothing moved, or after 100000 rounds.
void H2Conversation::pump(std::size_t appTakes) {
  for (int round = 0; round < 100000; ++round) {
    bool moved = false;
    if (auto bytes = app.session.takeOutput(1 << 20); !bytes.empty()) {
      moved = true;
      relay->feedApp(bytes);
    }
    if (auto bytes = relay->takeToOrigin(1 << 20); !bytes.empty()) {
      moved = true;
      origin.session.feed(bytes);
    }
    origin.absorb();
    for (auto& [id, stream] : origin.streams) {
      // Only a stream that has ended, was not reset, carries a head and has not been answered yet
      // gets a response, so each request is answered once.
      if (!stream.ended || stream.answered || stream.closedCode || stream.head.empty()) continue;
      stream.answered = true;
      OriginAnswer answer = respond(stream);
      std::vector<H2Field> fields{{":status", std::to_string(answer.status)}};
      for (auto& field : answer.headers) fields.push_back(field);
      // The headers are sent without ending the stream, and the answer's body and responseTrailers
      // follow. Even an empty body is sent through sendData and endData.
      origin.session.submitResponse(id, fields, false);
      origin.session.sendData(id, answer.body);
      origin.session.endData(id, responseTrailers);
    }
    if (auto bytes = origin.session.takeOutput(1 << 20); !bytes.empty()) {
      moved = true;
      relay->feedOrigin(bytes);
    }
    if (auto bytes = relay->takeToApp(appTakes); !bytes.empty()) {
      moved = true;
      app.session.feed(bytes);
    }
    app.absorb();
    if (!moved) return;
  }
}

// The fixed client connection preface, followed by an empty SETTINGS frame on stream 0.
std::string clientPreface() {
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + rawFrame(NGHTTP2_SETTINGS, 0, 0, "");
}

// Writes the 9-byte frame header: a 24-bit big-endian length, type, flags, and a 31-bit stream id
// whose reserved top bit is masked off. A 5-byte payload on stream 1 gives 00 00 05, type, flags,
// 00 00 00 01.
std::string rawFrame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                     const std::string& payload) {
  std::string frame;
  std::size_t length = payload.size();
  frame += static_cast<char>((length >> 16) & 0xff);
  frame += static_cast<char>((length >> 8) & 0xff);
  frame += static_cast<char>(length & 0xff);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  frame += static_cast<char>((stream >> 24) & 0x7f);
  frame += static_cast<char>((stream >> 16) & 0xff);
  frame += static_cast<char>((stream >> 8) & 0xff);
  frame += static_cast<char>(stream & 0xff);
  return frame + payload;
}

// 4096 is the default HPACK dynamic table size. The deflater keeps its table across encode calls,
// so later blocks can refer to earlier ones.
RawHeaderEncoder::RawHeaderEncoder() {
  nghttp2_hd_deflater* raw = nullptr;
  if (nghttp2_hd_deflate_new(&raw, 4096) != 0) throw std::bad_alloc();
  deflater_.reset(raw);
}

// Each nghttp2_nv points into the fields' own strings, so `fields` must outlive the call. The
// buffer is sized to nghttp2's bound and then shrunk to the bytes actually written.
std::string RawHeaderEncoder::encode(const std::vector<H2Field>& fields) {
  std::vector<nghttp2_nv> list;
  for (const auto& field : fields) {
    list.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(field.name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(field.value.data())),
                    field.name.size(), field.value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  std::string out(nghttp2_hd_deflate_bound(deflater_.get(), list.data(), list.size()), '\0');
  auto written = nghttp2_hd_deflate_hd(deflater_.get(), reinterpret_cast<uint8_t*>(out.data()),
                                       out.size(), list.data(), list.size());
  if (written < 0) throw std::runtime_error("deflate failed");
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Walks frame by frame using each header's length and stops at a frame that is cut short. A GOAWAY
// payload is a 4-byte last stream id followed by the 4-byte error code, so the code is read 13
// bytes into the frame, and only when the payload holds at least 8 bytes.
std::optional<std::uint32_t> findGoAway(const std::string& frames) {
  std::size_t at = 0;
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(frames[i]));
  };
  while (at + 9 <= frames.size()) {
    std::size_t length = (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2);
    std::uint8_t type = static_cast<std::uint8_t>(byte(at + 3));
    if (at + 9 + length > frames.size()) break;
    if (type == NGHTTP2_GOAWAY && length >= 8) {
      std::size_t code = at + 9 + 4;
      return (byte(code) << 24) | (byte(code + 1) << 16) | (byte(code + 2) << 8) | byte(code + 3);
    }
    at += 9 + length;
  }
  return std::nullopt;
}

}  // namespace wirelark::testing
