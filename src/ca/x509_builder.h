#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "ca/openssl_handles.h"

namespace wirelark::x509 {

using Bytes = std::vector<std::uint8_t>;

// Serial numbers: 20 random octets with the top bit cleared and leading zero octets removed, so the
// DER INTEGER is positive and never longer than the 20 octets RFC 5280 allows (a 21st octet breaks
// strict verifiers). A draw of all zeros is no serial at all (RFC 5280 wants it non-zero).
std::optional<Bytes> serialFromRandom(const std::array<std::uint8_t, 20>& random);
ASN1IntegerPtr drawSerial();

// Seconds since the epoch, to the nearest whole second (halves away from zero).
std::int64_t nowRounded();

// UTCTime for 1950 to 2049, GeneralizedTime otherwise; throws CryptoError for a bound that neither
// can carry.
void setValidity(X509* certificate, std::int64_t notBefore, std::int64_t notAfter);

// A version 3 certificate with a fresh serial, the two names, the validity and the public half of
// `key`: no extension yet, not signed.
X509Ptr newCertificate(const X509_NAME* issuer, const X509_NAME* subject, std::int64_t notBefore,
                       std::int64_t notAfter, EVP_PKEY* key);

// An attribute whose value is a UTF8String, whatever characters it holds.
void addUTF8Entry(X509_NAME* name, int nid, std::string_view value);

// Adds the DER of `value` (an OpenSSL extension structure of `nid`) as the next extension; the
// critical flag is written only when true.
void addExtension(X509* certificate, int nid, void* value, bool critical);

// Adds a key usage extension with the named bits set (0 digitalSignature ... 6 cRLSign).
void addKeyUsage(X509* certificate, std::initializer_list<int> bits, bool critical);

// A fresh RSA-2048 key with public exponent 65537.
EVPKeyPtr generateRSAKey();

// SHA-256 with RSA (PKCS #1 v1.5) over the to-be-signed part.
void sign(X509* certificate, EVP_PKEY* key);

Bytes der(const X509* certificate);
Bytes publicKeyInfoDER(const EVP_PKEY* key);
Bytes publicKeyInfoDER(const X509* certificate);
// PKCS #1 RSAPrivateKey DER.
Bytes rsaPrivateKeyDER(const EVP_PKEY* key);

}  // namespace wirelark::x509
