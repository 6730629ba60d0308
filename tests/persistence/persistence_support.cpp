/*
 * Builds fixtures shared by the persistence tests: compressed byte strings in the three zlib
 * framings, and transaction records with fixed, predictable values. All three compressors go
 * through one helper that differs only in the window-bits argument. The gzip form can also carry
 * optional header fields.
 */
#include "persistence_support.h"

#include <zlib.h>

#include <stdexcept>

namespace wirelark::testing {

namespace {

// Compresses in a single Z_FINISH pass, so the output buffer is sized up front from deflateBound
// plus 1024 bytes of slack. Any result other than Z_STREAM_END throws.
std::string deflateWith(const std::string& plain, int windowBits, const GzipHeaderFields* fields) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  gz_header header{};
  // zlib reads the header pointers while deflating, so the texts are copied into locals that
  // outlive that call. std::string data() is NUL-terminated, which the name and comment fields
  // need.
  std::string name, comment, extra;
  if (fields) {
    if (fields->fileName) name = *fields->fileName;
    if (fields->comment) comment = *fields->comment;
    if (fields->extra) extra = *fields->extra;
    header.name = fields->fileName ? reinterpret_cast<Bytef*>(name.data()) : Z_NULL;
    header.comment = fields->comment ? reinterpret_cast<Bytef*>(comment.data()) : Z_NULL;
    header.extra = fields->extra ? reinterpret_cast<Bytef*>(extra.data()) : Z_NULL;
    header.extra_len = static_cast<uInt>(extra.size());
    header.hcrc = fields->headerCRC ? 1 : 0;
    header.os = 3;
    deflateSetHeader(&stream, &header);
  }
  std::string out(deflateBound(&stream, plain.size()) + 1024, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

std::string gzip(const std::string& plain, const GzipHeaderFields& fields) {
  // Adding 16 to the window bits asks zlib for a gzip wrapper. Plain MAX_WBITS gives the zlib
  // wrapper, and a negative value gives raw deflate with no wrapper.
  return deflateWith(plain, 16 + MAX_WBITS, &fields);
}

std::string zlibWrapped(const std::string& plain) { return deflateWith(plain, MAX_WBITS, nullptr); }

std::string rawDeflate(const std::string& plain) { return deflateWith(plain, -MAX_WBITS, nullptr); }

TimePoint at(double secondsSince1970) { return timePointFromSeconds(secondsSince1970); }

Transaction makeTransaction(const std::string& id, const std::string& sessionId, int64_t seq,
                            Transaction::State state) {
  // Start times lie seq seconds past 1'700'000'000, so seq 3 starts at 1'700'000'003 with path
  // /items/3, and records order by seq.
  Transaction t(id, sessionId, seq, at(1'700'000'000.0 + static_cast<double>(seq)), "https", "GET",
                "api.example.com", "api.example.com", "/items/" + std::to_string(seq), "1.1",
                "127.0.0.1:50000");
  t.requestHeaders = {{"Host", "api.example.com"}, {"Accept", "*/*"}};
  // Only non-active states get a response: 200 OK, a JSON content type, and an end 0.25 s after
  // the start. An active record keeps these empty.
  if (state != Transaction::State::active) {
    t.statusCode = 200;
    t.reasonPhrase = "OK";
    t.responseHeaders = {{"Content-Type", "application/json"}};
    t.endedAt = t.startedAt + std::chrono::duration<double>(0.25);
  }
  // The constructor leaves the record active, so the requested state is set last.
  t.state = state;
  return t;
}

}  // namespace wirelark::testing
