#include "persistence/har_builder.h"

#include <arpa/inet.h>

#include "persistence/record_coding.h"
#include "shared/base/base64.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

// "text" (and "encoding" for bytes that are not UTF-8) of a body that is present and not empty.
void addBodyText(json::Value& object, const std::string& bytes) {
  if (text::isValidUTF8(bytes)) {
    object["text"] = bytes;
  } else {
    object["text"] = base64::encode(bytes);
    object["encoding"] = "base64";
  }
}

// Splits at the first separator that ends a non-empty piece, dropping empty pieces before it;
// absent when there are fewer than two pieces.
std::optional<std::pair<std::string, std::string>> splitOnce(const std::string& text,
                                                             char separator) {
  size_t start = 0;
  while (start < text.size() && text[start] == separator) ++start;
  size_t at = text.find(separator, start);
  if (at == std::string::npos) return std::nullopt;
  std::string first = text.substr(start, at - start);
  std::string second = text.substr(at + 1);
  if (second.empty()) return std::nullopt;
  return std::pair{first, second};
}

double milliseconds(double seconds) { return seconds * 1000.0; }

// An IP address literal (IPv6 possibly in brackets), written without brackets; absent for host
// names and for addresses with a port.
std::optional<std::string> ipAddressLiteral(const std::string& address) {
  std::string candidate = address;
  if (candidate.size() > 2 && candidate.front() == '[' && candidate.back() == ']') {
    candidate = candidate.substr(1, candidate.size() - 2);
  }
  unsigned char buffer[16];
  if (inet_pton(AF_INET, candidate.c_str(), buffer) == 1) return candidate;
  if (inet_pton(AF_INET6, candidate.c_str(), buffer) == 1) return candidate;
  return std::nullopt;
}

// Texts of a record are kept as they came off the wire (a request target, a reason phrase) and
// need not be UTF-8; a document holding such bytes would not be JSON at all. Body texts are already
// valid: bytes that are not UTF-8 go in as Base64.
void repairTexts(json::Value& value) {
  if (value.is_string()) {
    auto& bytes = value.get_ref<std::string&>();
    if (!text::isValidUTF8(bytes)) bytes = text::repairUTF8(bytes);
  } else if (value.is_structured()) {
    for (auto& element : value) repairTexts(element);
  }
}

}  // namespace

std::string HARBuilder::data(const std::vector<Transaction>& transactions, const BodyProvider& body,
                             const std::string& creatorName, const std::string& creatorVersion) {
  json::Value entries = json::Value::array();
  for (const auto& t : transactions) entries.push_back(entry(t, body));
  json::Value log = json::Value::object();
  log["version"] = "1.2";
  log["creator"] = {{"name", creatorName}, {"version", creatorVersion}};
  log["entries"] = std::move(entries);
  json::Value document = json::Value::object();
  document["log"] = std::move(log);
  repairTexts(document);
  json::WriteOptions options;
  options.pretty = true;
  options.sortedKeys = true;
  options.escapeSlashes = false;
  return json::write(document, options);
}

json::Value HARBuilder::entry(const Transaction& t, const BodyProvider& body) {
  std::optional<std::string> requestBody;
  std::optional<std::string> responseBody;
  if (t.requestBody && body) requestBody = body(*t.requestBody);
  if (t.responseBody && body) responseBody = body(*t.responseBody);

  double total = t.endedAt ? milliseconds((*t.endedAt - t.startedAt).count()) : 0.0;
  std::optional<TimePoint> waitBase = t.firstByteAt ? t.firstByteAt : t.endedAt;
  double wait = waitBase ? milliseconds((*waitBase - t.startedAt).count()) : 0.0;
  // NaN fails every comparison, so it counts as below 0.
  double receive = total - wait;
  json::Value timings = json::Value::object();
  timings["send"] = 0;
  timings["wait"] = wait >= 0 ? wait : 0.0;
  timings["receive"] = receive >= 0 ? receive : 0.0;

  json::Value result = json::Value::object();
  result["startedDateTime"] = RecordCoding::encodeISODate(t.startedAt);
  result["time"] = total;
  result["request"] = request(t, requestBody);
  result["response"] = response(t, responseBody);
  result["cache"] = json::Value::object();
  result["timings"] = std::move(timings);
  extras(t, result);
  return result;
}

json::Value HARBuilder::request(const Transaction& t, const std::optional<std::string>& body) {
  json::Value result = json::Value::object();
  // A connection that never carried a request (passed through unread, refused, a handshake that
  // failed) is stored with "-" for its method and target, which would give a URL no reader
  // accepts ("https://host:8443-"). It stays in the document as what it was: a CONNECT to the
  // root of its authority.
  if (t.state == Transaction::State::tunnelled || t.method == "-") {
    result["method"] = "CONNECT";
    result["url"] = t.scheme + "://" + (t.authority.empty() ? t.host : t.authority) + "/";
  } else {
    result["method"] = t.method;
    result["url"] = t.url();
  }
  result["httpVersion"] = "HTTP/" + t.httpVersion;
  result["cookies"] = json::Value::array();
  result["headers"] = headers(t.requestHeaders);
  result["queryString"] = queryString(t.path);
  result["headersSize"] = -1;
  result["bodySize"] = t.requestBodySize;
  if (body && !body->empty()) {
    json::Value postData = json::Value::object();
    postData["mimeType"] = mimeType(t.requestBody, t.requestHeaders);
    addBodyText(postData, *body);
    result["postData"] = std::move(postData);
  }
  return result;
}

json::Value HARBuilder::response(const Transaction& t, const std::optional<std::string>& body) {
  json::Value content = json::Value::object();
  content["size"] = t.responseBodySize;
  content["mimeType"] = mimeType(t.responseBody, t.responseHeaders);
  if (body && !body->empty()) addBodyText(content, *body);

  json::Value result = json::Value::object();
  result["status"] = t.statusCode.value_or(0);
  result["statusText"] = t.reasonPhrase.value_or("");
  result["httpVersion"] = "HTTP/" + t.httpVersion;
  result["cookies"] = json::Value::array();
  result["headers"] = headers(t.responseHeaders);
  result["content"] = std::move(content);
  result["redirectURL"] = "";
  result["headersSize"] = -1;
  result["bodySize"] = t.responseBodySize;
  return result;
}

json::Value HARBuilder::headers(const std::vector<HeaderPair>& list) {
  json::Value result = json::Value::array();
  for (const auto& pair : list) result.push_back({{"name", pair.name}, {"value", pair.value}});
  return result;
}

std::optional<std::string> HARBuilder::header(const std::vector<HeaderPair>& list,
                                              const std::string& lowercasedName) {
  for (const auto& pair : list) {
    if (text::asciiEqualsIgnoringCase(pair.name, lowercasedName)) return pair.value;
  }
  return std::nullopt;
}

std::string HARBuilder::mimeType(const std::optional<BodyRef>& body,
                                 const std::vector<HeaderPair>& headers) {
  if (body && body->mediaType) return *body->mediaType;
  return header(headers, "content-type").value_or("application/octet-stream");
}

json::Value HARBuilder::queryString(const std::string& path) {
  json::Value result = json::Value::array();
  auto pieces = splitOnce(path, '?');
  if (!pieces) return result;
  const std::string& query = pieces->second;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    size_t nameStart = piece.find_first_not_of('=');
    if (nameStart == std::string::npos) continue;  // only "=" signs
    std::string name, value;
    if (auto split = splitOnce(piece, '=')) {
      name = split->first;
      value = split->second;
    } else {
      // One piece: the name, with a trailing "=" (and an empty value) dropped.
      size_t at = piece.find('=', nameStart);
      name = piece.substr(nameStart, at == std::string::npos ? std::string::npos : at - nameStart);
    }
    result.push_back({{"name", name}, {"value", value}});
  }
  return result;
}

void HARBuilder::extras(const Transaction& t, json::Value& entry) {
  // HAR readers expect an IP address here; a host name (what is stored when the origin was
  // reached by name) would make the whole document invalid, so it is left out.
  if (t.serverAddress) {
    if (auto address = ipAddressLiteral(*t.serverAddress)) entry["serverIPAddress"] = *address;
  }
  if (t.note) entry["comment"] = *t.note;
}

}  // namespace wirelark
