// Room http1/: HTTP/1 on the wire, without I/O. Request and response heads, the first request's
// classification, a proxy connection's request stream and the encoder that writes heads back.
#pragma once

#include <string>
#include <vector>

#include "persistence/transaction.h"

namespace wirelark {

// An HTTP/1 request head as the codecs, the tap and the rule hooks pass it. Headers stay in wire
// order with repeated names kept.
struct RequestHead {
  std::string method;
  std::string target;
  int versionMajor = 1;
  int versionMinor = 1;
  std::vector<HeaderPair> headers;

  bool operator==(const RequestHead&) const = default;
};

// An HTTP/1 response head.
struct ResponseHead {
  int versionMajor = 1;
  int versionMinor = 1;
  int statusCode = 200;
  std::string reasonPhrase;
  std::vector<HeaderPair> headers;

  bool operator==(const ResponseHead&) const = default;
};

}  // namespace wirelark
