/*
 * Writes HTTP/1 heads as wire text and frames body pieces the way the head declares. requestHead
 * and responseHead each start a message through beginMessage, which records whether it is chunked
 * or bodyless. body() reads that state, and end() writes the closing zero-size chunk with any
 * trailers, then clears the state for the next message. So the calls run head, any number of body
 * calls, then end. The static helpers edit header vectors by case-insensitive name, and frameWhole
 * combines two of them to set whole-body framing.
 */
#include "core/http1/http1_encoder.h"

#include <cstdio>

#include "shared/base/text.h"

namespace wirelark {

namespace {

// Writes each header as "name: value\r\n", then the blank line that closes the block. It serves
// both heads and the trailers after "0\r\n", so an empty vector still yields "\r\n".
void appendHeaders(std::string& out, const std::vector<HeaderPair>& headers) {
  for (const auto& header : headers) {
    // A blank name, as a rule or a script may leave it, would make the head unreadable.
    if (header.name.empty()) continue;
    out += header.name;
    out += ": ";
    out += header.value;
    out += "\r\n";
  }
  out += "\r\n";
}

// Whether the last transfer coding is chunked: only then is the body framed in chunks.
bool isChunked(const std::vector<HeaderPair>& headers) {
  // Every Transfer-Encoding header is checked and the last one decides: "gzip, Chunked" is
  // lowercased, cut after the last comma and trimmed to "chunked", giving true, but a later
  // "Transfer-Encoding: gzip" sets it back to false.
  bool chunked = false;
  for (const auto& header : headers) {
    if (!text::asciiEqualsIgnoringCase(header.name, "transfer-encoding")) continue;
    std::string value = text::asciiLowercased(header.value);
    std::size_t comma = value.rfind(',');
    std::string_view last = comma == std::string::npos ? std::string_view(value)
                                                       : std::string_view(value).substr(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    chunked = last == "chunked";
  }
  return chunked;
}

}  // namespace

void HTTP1Encoder::beginMessage(const std::vector<HeaderPair>& headers, bool bodyless) {
  bodyless_ = bodyless;
  // Bodyless wins over the headers, so body() and end() then write nothing even if the head says
  // chunked.
  chunked_ = !bodyless && isChunked(headers);
}

std::string HTTP1Encoder::requestHead(const RequestHead& head) {
  beginMessage(head.headers, false);
  std::string out;
  out.reserve(64 + head.target.size() + head.headers.size() * 32);
  out += head.method;
  out += ' ';
  out += head.target;
  out += " HTTP/";
  out += std::to_string(head.versionMajor);
  out += '.';
  out += std::to_string(head.versionMinor);
  out += "\r\n";
  appendHeaders(out, head.headers);
  return out;
}

std::string HTTP1Encoder::responseHead(const ResponseHead& head, bool bodyless) {
  beginMessage(head.headers, bodyless);
  std::string out;
  out.reserve(64 + head.headers.size() * 32);
  out += "HTTP/";
  out += std::to_string(head.versionMajor);
  out += '.';
  out += std::to_string(head.versionMinor);
  out += ' ';
  out += std::to_string(head.statusCode);
  out += ' ';
  out += head.reasonPhrase;
  out += "\r\n";
  appendHeaders(out, head.headers);
  return out;
}

std::string HTTP1Encoder::body(std::string_view chunk) const {
  // An empty piece is dropped rather than framed, because in chunked coding a zero-size chunk
  // "0\r\n" is the last chunk and would end the message early.
  if (bodyless_ || chunk.empty()) return {};
  if (!chunked_) return std::string(chunk);
  char size[24];
  // The chunk size goes in hex: a 300-byte piece gets the line "12c\r\n". Twenty-four bytes hold
  // the 16 hex digits of the largest size_t, the CRLF and the terminator.
  int length = std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  std::string out;
  out.reserve(static_cast<std::size_t>(length) + chunk.size() + 2);
  out.append(size, static_cast<std::size_t>(length));
  out.append(chunk);
  out += "\r\n";
  return out;
}

std::string HTTP1Encoder::end(const std::vector<HeaderPair>& trailers) {
  // State is cleared whether or not the message was chunked, so a later head always starts from
  // the defaults.
  bool chunked = chunked_;
  chunked_ = false;
  bodyless_ = false;
  if (!chunked) return {};
  // Last chunk, then the trailers and the closing blank line; with no trailers this is
  // "0\r\n\r\n".
  std::string out = "0\r\n";
  appendHeaders(out, trailers);
  return out;
}

// Returns the first match only, as a pointer into `headers`, which is invalid once that vector is
// changed.
const std::string* HTTP1Encoder::headerValue(const std::vector<HeaderPair>& headers,
                                             std::string_view name) {
  for (const auto& header : headers) {
    if (text::asciiEqualsIgnoringCase(header.name, name)) return &header.value;
  }
  return nullptr;
}

void HTTP1Encoder::removeHeader(std::vector<HeaderPair>& headers, std::string_view name) {
  std::erase_if(headers, [&](const HeaderPair& header) {
    return text::asciiEqualsIgnoringCase(header.name, name);
  });
}

// Builds a new vector: the first match keeps its position and its original spelling of the name
// but gets the new value, later matches are dropped, and with no match the header is appended with
// `name` as given.
void HTTP1Encoder::setHeader(std::vector<HeaderPair>& headers, std::string_view name,
                             std::string value) {
  bool placed = false;
  std::vector<HeaderPair> out;
  out.reserve(headers.size() + 1);
  for (auto& header : headers) {
    if (!text::asciiEqualsIgnoringCase(header.name, name)) {
      out.push_back(std::move(header));
    } else if (!placed) {
      placed = true;
      out.push_back({std::move(header.name), value});
    }
  }
  if (!placed) out.push_back({std::string(name), std::move(value)});
  headers = std::move(out);
}

void HTTP1Encoder::frameWhole(std::vector<HeaderPair>& headers, std::size_t bodyLength) {
  // Both framings must not appear together, so chunking is removed before the length is set.
  removeHeader(headers, "Transfer-Encoding");
  setHeader(headers, "Content-Length", std::to_string(bodyLength));
}

// Unknown codes, such as 299, map to an empty phrase; callers decide what to write then.
std::string_view HTTP1Encoder::reasonPhrase(int statusCode) {
  switch (statusCode) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace wirelark
