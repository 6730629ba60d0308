/*
 * Builds and signs per-host leaf certificates under the root. Each issue() fills in a subject and
 * validity, adds basic constraints, key usage, a server-auth extended usage and one subject
 * alternative name, then signs with the root's private key. The alternative name is an iPAddress
 * entry when the host parses as an IPv4 or IPv6 literal, and a dNSName otherwise. Leaves share the
 * issuer's key and hold their own reference to the root certificate; their accessors encode to DER
 * or PEM on each call.
 */
#include "ca/leaf_issuer.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <optional>

#include "ca/crypto_error.h"
#include "ca/pem.h"
#include "ca/x509_builder.h"

namespace wirelark {

namespace {

// Validity is counted in seconds, so 30 days ends at now + 2,592,000.
constexpr std::int64_t oneDay = 86'400;

using GeneralNamesPtr = CHandle<GENERAL_NAMES, GENERAL_NAMES_free>;

void freeUsages(EXTENDED_KEY_USAGE* usages) { sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free); }
using ExtendedKeyUsagePtr = CHandle<EXTENDED_KEY_USAGE, freeUsages>;
using IA5StringPtr = CHandle<ASN1_IA5STRING, ASN1_IA5STRING_free>;

// The address bytes when the host is an IPv4 or IPv6 literal (an IPv6 one possibly in brackets).
std::optional<std::vector<unsigned char>> ipLiteral(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  }
  std::string text(host);
  // Sized for IPv6; an IPv4 parse fills only the first four bytes, and only those four are copied
  // out.
  std::array<unsigned char, 16> address{};
  if (inet_pton(AF_INET, text.c_str(), address.data()) == 1) {
    return std::vector<unsigned char>(address.begin(), address.begin() + 4);
  }
  if (inet_pton(AF_INET6, text.c_str(), address.data()) == 1) {
    return std::vector<unsigned char>(address.begin(), address.end());
  }
  return std::nullopt;
}

GeneralNamesPtr alternativeNames(std::string_view host) {
  GeneralNamesPtr names(GENERAL_NAMES_new());
  GeneralNamePtr name(GENERAL_NAME_new());
  if (!names || !name) CryptoError::raise("subject alternative name");
  // Verifiers match an IP host against iPAddress entries only; a dNSName would never match it.
  if (auto address = ipLiteral(host)) {
    ASN1OctetStringPtr octets(ASN1_OCTET_STRING_new());
    if (!octets || ASN1_OCTET_STRING_set(octets.get(), address->data(),
                                         static_cast<int>(address->size())) != 1) {
      CryptoError::raise("subject alternative name");
    }
    // set0 hands the octet string to the name, so the handle releases it rather than freeing it.
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, octets.release());
  } else {
    IA5StringPtr dns(ASN1_IA5STRING_new());
    if (!dns || ASN1_STRING_set(dns.get(), host.data(), static_cast<int>(host.size())) != 1) {
      CryptoError::raise("subject alternative name");
    }
    GENERAL_NAME_set0_value(name.get(), GEN_DNS, dns.release());
  }
  if (sk_GENERAL_NAME_push(names.get(), name.get()) <= 0) {
    CryptoError::raise("subject alternative name");
  }
  // The stack owns the name from here on.
  name.release();
  return names;
}

}  // namespace

LeafIssuer::LeafIssuer(const RootCA& ca) : ca_(ca), key_(shareKey(x509::generateRSAKey())) {}

LeafIssuer::Leaf LeafIssuer::issue(std::string_view host, int days) const {
  std::int64_t now = x509::nowRounded();
  // A dNSName is an IA5String: a host beyond ASCII (an IDN not in its A-label form) has none.
  if (std::any_of(host.begin(), host.end(), [](char c) { return (c & 0x80) != 0; })) {
    throw CryptoError("host is not ASCII and cannot be a dNSName");
  }
  X509NamePtr subject(X509_NAME_new());
  if (!subject) CryptoError::raise("name");
  x509::addUTF8Entry(subject.get(), NID_commonName, host);

  // The root's subject, encoding and all, so verifiers chain the leaf to the root byte for byte.
  X509Ptr certificate =
      x509::newCertificate(X509_get_subject_name(ca_.certificate()), subject.get(), now - oneDay,
                           now + static_cast<std::int64_t>(days) * oneDay, key_.get());
  X509* cert = certificate.get();

  // Zero-initialised, so cA stays false and the leaf is marked as no authority.
  BASIC_CONSTRAINTS constraints{};
  x509::addExtension(cert, NID_basic_constraints, &constraints, false);

  x509::addKeyUsage(cert, {0, 2}, false);  // digitalSignature, keyEncipherment

  ExtendedKeyUsagePtr extendedUsage(sk_ASN1_OBJECT_new_null());
  if (!extendedUsage ||
      sk_ASN1_OBJECT_push(extendedUsage.get(), OBJ_nid2obj(NID_server_auth)) <= 0) {
    CryptoError::raise("extended key usage");
  }
  x509::addExtension(cert, NID_ext_key_usage, extendedUsage.get(), false);

  x509::addExtension(cert, NID_subject_alt_name, alternativeNames(host).get(), false);

  x509::sign(cert, ca_.privateKey());
  // The extra reference is the one the second handle takes over, so the leaf and the issuer each
  // own one.
  X509_up_ref(ca_.certificate());
  return Leaf(shareCertificate(std::move(certificate)),
              shareCertificate(X509Ptr(ca_.certificate())), key_);
}

// Encoded afresh on each call; the leaf caches nothing.
LeafIssuer::Bytes LeafIssuer::Leaf::certificateDER() const { return x509::der(certificate_.get()); }

LeafIssuer::Bytes LeafIssuer::Leaf::caCertificateDER() const {
  return x509::der(caCertificate_.get());
}

std::string LeafIssuer::Leaf::certificatePEM() const { return pem::certificate(certificateDER()); }

std::string LeafIssuer::Leaf::privateKeyPEM() const {
  return pem::rsaPrivateKey(x509::rsaPrivateKeyDER(key_.get()));
}

}  // namespace wirelark
