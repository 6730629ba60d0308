/*
 * Maps a client's lowercased app ID and name to the certificate store it reads. The ID decides
 * Firefox; the name decides node, bun and deno, python*, curl and ruby. Java matches by name or by
 * "/jdk" or "jvm" in the ID. The checks run in order, and a missing value compares as an empty
 * string.
 */
#include "core/attribution/own_trust_store.h"

#include "shared/base/text.h"

namespace wirelark {

std::optional<OwnTrustStoreClient> OwnTrustStore::clientOf(
    const std::optional<std::string>& appID, const std::optional<std::string>& appName) {
  std::string id = text::lowercased(appID.value_or(""));
  std::string name = text::lowercased(appName.value_or(""));
  if (id.starts_with("org.mozilla.") || id == "firefox" || id == "firefox-esr") {
    return OwnTrustStoreClient::firefox;
  }
  if (name == "node" || name == "bun" || name == "deno") return OwnTrustStoreClient::node;
  if (name.starts_with("python")) return OwnTrustStoreClient::python;
  // Every curl on Linux reads OpenSSL's bundle, wherever it is installed.
  if (name == "curl") return OwnTrustStoreClient::curl;
  if (name == "java" || id.find("/jdk") != std::string::npos ||
      id.find("jvm") != std::string::npos) {
    return OwnTrustStoreClient::java;
  }
  if (name == "ruby") return OwnTrustStoreClient::ruby;
  return std::nullopt;
}

}  // namespace wirelark
