/*
 * Shared helpers for the certificate tests: hex and byte conversions, reading one extension from
 * an OpenSSL certificate, and a root CA and leaf issuer that are built once per process and
 * reused. The issuer is constructed from the shared root.
 */
#include "ca_test_support.h"

namespace wirelark::testing {

// Writes each byte as two lowercase digits, high nibble first; for example, the bytes 0x0A 0xFF
// become "0aff".
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
  }
  return out;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

ExtensionValue extension(X509* certificate, int nid) {
  ExtensionValue value;
  // Searching from -1 finds the first extension with this NID; if there is none, `present` stays
  // false and `der` stays empty.
  int index = X509_get_ext_by_NID(certificate, nid, -1);
  if (index < 0) return value;
  X509_EXTENSION* ext = X509_get_ext(certificate, index);
  value.present = true;
  value.critical = X509_EXTENSION_get_critical(ext) != 0;
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  // Copies the octet string's content, which is the extension value without its outer wrapper.
  value.der.assign(ASN1_STRING_get0_data(data),
                   ASN1_STRING_get0_data(data) + ASN1_STRING_length(data));
  return value;
}

const RootCA& sharedRoot() {
  // A function-local static, so the root is generated once, on first use, and reused by every
  // test.
  static const RootCA root = RootCA::generate();
  return root;
}

const LeafIssuer& sharedIssuer() {
  static const LeafIssuer issuer(sharedRoot());
  return issuer;
}

}  // namespace wirelark::testing
