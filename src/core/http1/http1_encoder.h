#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/http1/http_head.h"

namespace wirelark {

// Serialises HTTP/1 messages part by part, sans-IO: a head, then body chunks, then the end, each
// returned as the bytes to send. A streamed message keeps the framing its head declares: chunked
// transfer coding is written chunk by chunk, anything else passes the body as it is. One encoder
// per direction of a connection; it remembers the framing of the message in progress.
class HTTP1Encoder {
 public:
  std::string requestHead(const RequestHead& head);
  // `bodyless`: the message has no body whatever its headers say (an answer to HEAD, 1xx, 204,
  // 304), so its end writes nothing.
  std::string responseHead(const ResponseHead& head, bool bodyless);
  std::string body(std::string_view chunk) const;
  // body() returns every chunk as it is: the message has a body and is not chunked.
  bool passesBodyAsIs() const { return !chunked_ && !bodyless_; }
  // The end of the message; a chunked one carries `trailers` after its last chunk (a message
  // framed otherwise has no place for them).
  std::string end(const std::vector<HeaderPair>& trailers = {});

  // Header helpers shared by the tap and the rule code. Names compare ignoring ASCII case.
  static const std::string* headerValue(const std::vector<HeaderPair>& headers,
                                        std::string_view name);
  static void removeHeader(std::vector<HeaderPair>& headers, std::string_view name);
  // Leaves one header of that name: in place of the first, or appended.
  static void setHeader(std::vector<HeaderPair>& headers, std::string_view name, std::string value);
  // Removes "Transfer-Encoding" and sets "Content-Length": how a message held whole is framed.
  static void frameWhole(std::vector<HeaderPair>& headers, std::size_t bodyLength);
  // The standard reason phrase of a status code; empty for a code without one.
  static std::string_view reasonPhrase(int statusCode);

 private:
  void beginMessage(const std::vector<HeaderPair>& headers, bool bodyless);

  bool chunked_ = false;
  bool bodyless_ = false;
};

}  // namespace wirelark
