#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/attribution/own_trust_store.h"

namespace wirelark {

// The client tools with a certificate store of their own (OwnTrustStoreClient), with what makes
// each of them trust the root's PEM file.
class OwnTrustStoreClients {
 public:
  OwnTrustStoreClients() = delete;

  // From a transaction's client application identifier and name; none for other clients.
  static std::optional<OwnTrustStoreClient> of(const std::optional<std::string>& appID,
                                               const std::optional<std::string>& appName);
  static std::string instructions(OwnTrustStoreClient client, const std::string& pemPath);
};

// The root certificate's PEM file, for the tools above: the root's own certificate file beside its
// key ("wirelark-ca.pem", private to the user), the same file the portal serves.
class CertificateExport {
 public:
  CertificateExport() = delete;

  // Makes sure the root, and so the file, exists and answers its path; none on any failure.
  static std::optional<std::string> pemFile();
  // Where that file is, without creating the root.
  static std::string pemPath();
};

}  // namespace wirelark
