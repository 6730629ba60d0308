#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "persistence/transaction.h"
#include "shared/base/json.h"

namespace wirelark {

// Builds one HAR 1.2 document (pretty JSON, members sorted by name) from captured exchanges. Reads
// nothing itself: body bytes come from the caller's callback, as stored (still content-encoded).
struct HARBuilder {
  using BodyProvider = std::function<std::optional<std::string>(const BodyRef&)>;

  // Throws json::WriteError only when the writer refuses the tree.
  static std::string data(const std::vector<Transaction>& transactions, const BodyProvider& body,
                          const std::string& creatorName, const std::string& creatorVersion);

  // The query list of a request target: raw text, nothing percent-decoded.
  static json::Value queryString(const std::string& path);

 private:
  static json::Value entry(const Transaction& t, const BodyProvider& body);
  static json::Value request(const Transaction& t, const std::optional<std::string>& body);
  static json::Value response(const Transaction& t, const std::optional<std::string>& body);
  static json::Value headers(const std::vector<HeaderPair>& list);
  static std::optional<std::string> header(const std::vector<HeaderPair>& list,
                                           const std::string& lowercasedName);
  // The body's stored media type, else the message's Content-Type, else a generic binary type.
  static std::string mimeType(const std::optional<BodyRef>& body,
                              const std::vector<HeaderPair>& headers);
  static void extras(const Transaction& t, json::Value& entry);
};

}  // namespace wirelark
