/*
 * Turns numbers into display strings with std::to_chars, which always writes a point as the
 * decimal mark. decimal() and fixed() are the building blocks that durationLabel() and byteCount()
 * use; reasonPhrase() is a table lookup with a per-class fallback, and counted() builds its plural
 * directly as a QString.
 */
#include "app/kit/display_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

namespace wirelark {

std::string DisplayFormat::decimal(int64_t value) {
  // 24 characters hold any int64_t, whose longest form with its sign is 20, so this conversion
  // cannot fail.
  std::array<char, 24> buffer;
  auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
  return std::string(buffer.data(), end);
}

std::string DisplayFormat::fixed(double value, int digits) {
  std::array<char, 64> buffer;
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                              std::chars_format::fixed, digits);
  // to_chars fails when the digits don't fit in 64 characters, as for 1e100 in fixed notation; an
  // em dash is shown instead.
  if (result.ec != std::errc{}) return "\u2014";
  return std::string(buffer.data(), result.ptr);
}

std::string DisplayFormat::durationLabel(double seconds) {
  if (seconds < 1.0) {
    // Truncation toward zero never rounds up to "1000 ms": 0.9996 s gives 999 ms. Negative
    // durations also take this branch, -0.5 giving "-500 ms".
    return decimal(static_cast<int64_t>(std::trunc(seconds * 1000))) + " ms";
  }
  return fixed(seconds, 2) + " s";
}

std::string DisplayFormat::byteCount(int64_t bytes) {
  // Only exactly one or minus one is singular.
  if (bytes == 1 || bytes == -1) return decimal(bytes) + " byte";
  if (bytes > -1024 && bytes < 1024) return decimal(bytes) + " bytes";
  // The number is each unit's count of fraction digits. Six units suffice, since int64_t tops out
  // below 8 EB.
  static constexpr std::pair<const char*, int> units[] = {{"KB", 0}, {"MB", 1}, {"GB", 2},
                                                          {"TB", 2}, {"PB", 2}, {"EB", 2}};
  // Worked: 1,572,864 bytes gives 1536.0 here, divided again to 1.5 in MB and written "1.5 MB";
  // 1,048,576 bytes gives "1.0", trimmed to "1 MB".
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // fabs lets negative sizes climb the units like positive ones; the loop stops at EB however
  // large the value.
  while (std::fabs(value) >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  std::string text = fixed(value, units[unit].second);
  // Trims only after a point, so a whole "10" keeps its zero; KB, with no fraction digits, never
  // has one.
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text + " " + units[unit].first;
}

std::string DisplayFormat::reasonPhrase(int64_t code) {
  switch (code) {
    case 100:
      return "continue";
    case 101:
      return "switching protocols";
    case 102:
      return "processing";
    case 103:
      return "early hints";
    case 200:
      return "no error";
    case 201:
      return "created";
    case 202:
      return "accepted";
    case 203:
      return "non-authoritative information";
    case 204:
      return "no content";
    case 205:
      return "reset content";
    case 206:
      return "partial content";
    case 207:
      return "multi-status";
    case 208:
      return "already reported";
    case 226:
      return "IM used";
    case 300:
      return "multiple choices";
    case 301:
      return "moved permanently";
    case 302:
      return "found";
    case 303:
      return "see other";
    case 304:
      return "not modified";
    case 305:
      return "use proxy";
    case 307:
      return "temporary redirect";
    case 308:
      return "permanent redirect";
    case 400:
      return "bad request";
    case 401:
      return "unauthorized";
    case 402:
      return "payment required";
    case 403:
      return "forbidden";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 406:
      return "unacceptable";
    case 407:
      return "proxy authentication required";
    case 408:
      return "request timed out";
    case 409:
      return "conflict";
    case 410:
      return "no longer exists";
    case 411:
      return "length required";
    case 412:
      return "precondition failed";
    case 413:
      return "request too large";
    case 414:
      return "requested URL too long";
    case 415:
      return "unsupported media type";
    case 416:
      return "requested range not satisfiable";
    case 417:
      return "expectation failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "misdirected request";
    case 422:
      return "unprocessable entity";
    case 423:
      return "locked";
    case 424:
      return "failed dependency";
    case 425:
      return "too early";
    case 426:
      return "upgrade required";
    case 428:
      return "precondition required";
    case 429:
      return "too many requests";
    case 431:
      return "request header fields too large";
    case 451:
      return "unavailable for legal reasons";
    case 500:
      return "internal server error";
    case 501:
      return "unimplemented";
    case 502:
      return "bad gateway";
    case 503:
      return "service unavailable";
    case 504:
      return "gateway timed out";
    case 505:
      return "HTTP version not supported";
    case 506:
      return "variant also negotiates";
    case 507:
      return "insufficient storage";
    case 508:
      return "loop detected";
    case 510:
      return "not extended";
    case 511:
      return "network authentication required";
    default:
      break;
  }
  // Fallback for codes outside the table: 299 gives "success", 306 "redirected", and 600 or any
  // negative code "unknown".
  if (code >= 100 && code < 200) return "informational";
  if (code >= 200 && code < 300) return "success";
  if (code >= 300 && code < 400) return "redirected";
  if (code >= 400 && code < 500) return "client error";
  if (code >= 500 && code < 600) return "server error";
  return "unknown";
}

QString DisplayFormat::counted(int64_t count, const char* noun) {
  // Only exactly one is singular, so -1 gives "-1 requests"; the plural is always the noun plus
  // "s".
  return QString::number(count) + " " + QString::fromUtf8(noun) + (count == 1 ? "" : "s");
}

}  // namespace wirelark
