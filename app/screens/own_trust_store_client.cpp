/*
 * Answers the setup text for client tools that keep their own certificate store, and finds or
 * creates the root certificate's PEM file that the text points to. Lookup of which client a
 * transaction belongs to is passed straight to OwnTrustStore. pemFile makes the root exist before
 * answering the path, while pemPath only reports where the file would be.
 */
#include "app/screens/own_trust_store_client.h"

#include <filesystem>

#include "ca/cert_store.h"
#include "ca/root_ca.h"

namespace wirelark {

std::optional<OwnTrustStoreClient> OwnTrustStoreClients::of(
    const std::optional<std::string>& appID, const std::optional<std::string>& appName) {
  return OwnTrustStore::clientOf(appID, appName);
}

std::string OwnTrustStoreClients::instructions(OwnTrustStoreClient client,
                                               const std::string& pemPath) {
  // The path is quoted and followed by a period so that most cases end their sentence with it; for
  // "/x/ca.pem" this gives "\"/x/ca.pem\".".
  std::string quoted = "\"" + pemPath + "\".";
  switch (client) {
    case OwnTrustStoreClient::firefox:
      // The Firefox text goes on after the path, so the trailing period of quoted is cut off:
      // "import \"/x/ca.pem\" and trust it…".
      return "Firefox uses its own certificate store. In Settings \u203a Privacy & Security \u203a "
             "View Certificates \u203a Authorities, import " +
             quoted.substr(0, quoted.size() - 1) + " and trust it to identify websites.";
    case OwnTrustStoreClient::node:
      return "Node.js doesn't read the system's certificate database. Start it with "
             "NODE_EXTRA_CA_CERTS=" +
             quoted;
    case OwnTrustStoreClient::python:
      return "Python ships its own CA bundle. Set REQUESTS_CA_BUNDLE and SSL_CERT_FILE to " +
             quoted;
    case OwnTrustStoreClient::curl:
      return "curl reads OpenSSL's CA bundle, not the system's certificate database. Pass "
             "--cacert " +
             quoted;
    case OwnTrustStoreClient::java:
      return "Java has its own trust store. Import the certificate with keytool -importcert "
             "-cacerts -file " +
             quoted;
    case OwnTrustStoreClient::ruby:
      return "Ruby uses OpenSSL's bundle. Set SSL_CERT_FILE=" + quoted;
  }
  // Only a value outside the listed cases reaches here, and it gets an empty string.
  return {};
}

std::optional<std::string> CertificateExport::pemFile() {
  // The root keeps its certificate as this very file, private, beside its key; making sure the
  // root exists makes sure the file does.
  try {
    RootCA::loadOrCreate();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto path = CertStore::url();
  // No path, or a path that is not a regular file after loadOrCreate, also answers none.
  if (!path || !std::filesystem::is_regular_file(*path)) return std::nullopt;
  return path->string();
}

std::string CertificateExport::pemPath() {
  if (auto path = CertStore::url()) return path->string();
  // Without a location from CertStore this falls back to the bare file name.
  return std::string(CertStore::fileName);
}

}  // namespace wirelark
