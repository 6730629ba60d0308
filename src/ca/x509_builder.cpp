/*
 * Helpers that assemble X.509 certificates through OpenSSL: random serials, validity times, names,
 * extensions, RSA keys, signing and DER encoding. newCertificate sets the version, serial, names,
 * validity and public key; callers then add extensions and call sign last. Every OpenSSL failure
 * becomes a CryptoError, through raise or a direct throw.
 */
#include "ca/x509_builder.h"

#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <chrono>

#include "ca/crypto_error.h"

namespace wirelark::x509 {

namespace {

template <typename Encoder, typename Object>
Bytes encode(Encoder encoder, Object* object, const char* what) {
  // First call of the two-call i2d convention: with no output buffer it only returns the encoded
  // length.
  int length = encoder(object, nullptr);
  if (length <= 0) CryptoError::raise(what);
  Bytes out(static_cast<size_t>(length));
  unsigned char* cursor = out.data();
  // The second call writes into the buffer and advances cursor; any length other than the first
  // one is treated as a failure.
  if (encoder(object, &cursor) != length) CryptoError::raise(what);
  return out;
}

}  // namespace

std::optional<Bytes> serialFromRandom(const std::array<std::uint8_t, 20>& random) {
  Bytes serial(random.begin(), random.end());
  // Clearing the top bit keeps the DER INTEGER positive without a leading pad octet, so it fits in
  // 20 octets.
  serial[0] &= 0x7F;
  // Leading zero octets are stripped for a minimal encoding; for example 00 00 3A followed by 17
  // more octets leaves 18 octets.
  size_t zeros = 0;
  while (zeros < serial.size() && serial[zeros] == 0) ++zeros;
  // All twenty octets zero would give a zero serial, so no serial is returned and drawSerial draws
  // again.
  if (zeros == serial.size()) return std::nullopt;
  serial.erase(serial.begin(), serial.begin() + static_cast<std::ptrdiff_t>(zeros));
  return serial;
}

ASN1IntegerPtr drawSerial() {
  std::optional<Bytes> serial;
  while (!serial) {
    std::array<std::uint8_t, 20> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
      CryptoError::raise("drawing a serial number");
    }
    serial = serialFromRandom(random);
  }
  BIGNUMPtr number(BN_bin2bn(serial->data(), static_cast<int>(serial->size()), nullptr));
  if (!number) CryptoError::raise("serial number");
  ASN1IntegerPtr integer(BN_to_ASN1_INTEGER(number.get(), nullptr));
  if (!integer) CryptoError::raise("serial number");
  return integer;
}

std::int64_t nowRounded() {
  using namespace std::chrono;
  // Rounds to the nearest second, halves away from zero: 12,499 ms gives 12, 12,500 ms gives 13,
  // and -1,500 ms gives -2.
  auto millis = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  auto seconds = millis / 1000;
  auto rest = millis % 1000;
  if (rest >= 500) ++seconds;
  if (rest <= -500) --seconds;
  return seconds;
}

void setValidity(X509* certificate, std::int64_t notBefore, std::int64_t notAfter) {
  // GeneralizedTime has four year digits: 0000-01-01T00:00:00Z to 9999-12-31T23:59:59Z. The library
  // would write a five-digit year rather than fail.
  constexpr std::int64_t earliest = -62'167'219'200;
  constexpr std::int64_t latest = 253'402'300'799;
  // The two bounds are the epoch seconds of the first and last instants with a four-digit year.
  for (auto bound : {notBefore, notAfter}) {
    if (bound < earliest || bound > latest) {
      throw CryptoError("validity outside what a certificate can carry");
    }
  }
  // ASN1_TIME_set writes UTCTime for years 1950 to 2049 and GeneralizedTime otherwise.
  ASN1TimePtr before(ASN1_TIME_set(nullptr, static_cast<time_t>(notBefore)));
  ASN1TimePtr after(ASN1_TIME_set(nullptr, static_cast<time_t>(notAfter)));
  if (!before || !after) CryptoError::raise("validity outside what a certificate can carry");
  if (X509_set1_notBefore(certificate, before.get()) != 1 ||
      X509_set1_notAfter(certificate, after.get()) != 1) {
    CryptoError::raise("validity");
  }
}

X509Ptr newCertificate(const X509_NAME* issuer, const X509_NAME* subject, std::int64_t notBefore,
                       std::int64_t notAfter, EVP_PKEY* key) {
  X509Ptr certificate(X509_new());
  if (!certificate) CryptoError::raise("certificate");
  X509* cert = certificate.get();
  if (X509_set_version(cert, X509_VERSION_3) != 1) CryptoError::raise("version");
  if (X509_set_serialNumber(cert, drawSerial().get()) != 1) CryptoError::raise("serial");
  if (X509_set_issuer_name(cert, issuer) != 1 || X509_set_subject_name(cert, subject) != 1) {
    CryptoError::raise("name");
  }
  setValidity(cert, notBefore, notAfter);
  if (X509_set_pubkey(cert, key) != 1) CryptoError::raise("public key");
  return certificate;
}

void addUTF8Entry(X509_NAME* name, int nid, std::string_view value) {
  // A plain string type (not an MBSTRING_ flag) stores the bytes as that type, unconverted.
  if (X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    // Position -1 with set 0 appends the attribute as a new RDN at the end of the name.
    CryptoError::raise("name attribute");
  }
}

void addExtension(X509* certificate, int nid, void* value, bool critical) {
  // X509V3_ADD_APPEND adds the extension even when one with this NID is already present.
  if (X509_add1_ext_i2d(certificate, nid, value, critical ? 1 : 0, X509V3_ADD_APPEND) != 1) {
    CryptoError::raise(std::string("extension ") + OBJ_nid2sn(nid));
  }
}

void addKeyUsage(X509* certificate, std::initializer_list<int> bits, bool critical) {
  ASN1BitStringPtr usage(ASN1_BIT_STRING_new());
  if (!usage) CryptoError::raise("key usage");
  for (int bit : bits) {
    // ASN1_BIT_STRING_set_bit grows the string as needed; for example bits 5 and 6 fit in one
    // octet.
    if (ASN1_BIT_STRING_set_bit(usage.get(), bit, 1) != 1) CryptoError::raise("key usage");
  }
  addExtension(certificate, NID_key_usage, usage.get(), critical);
}

EVPKeyPtr generateRSAKey() {
  // 2048-bit modulus with OpenSSL's default public exponent of 65537.
  EVPKeyPtr key(EVP_RSA_gen(2048));
  if (!key) CryptoError::raise("RSA key generation");
  return key;
}

void sign(X509* certificate, EVP_PKEY* key) {
  // X509_sign returns the signature length, so zero or less means failure.
  if (X509_sign(certificate, key, EVP_sha256()) <= 0) CryptoError::raise("signing");
}

Bytes der(const X509* certificate) { return encode(i2d_X509, certificate, "certificate encoding"); }

Bytes publicKeyInfoDER(const EVP_PKEY* key) {
  return encode(i2d_PUBKEY, key, "public key encoding");
}

Bytes publicKeyInfoDER(const X509* certificate) {
  // The returned pointer belongs to the certificate and is not freed here.
  const X509_PUBKEY* info = X509_get_X509_PUBKEY(certificate);
  if (!info) throw CryptoError("certificate holds no public key");
  return encode(i2d_X509_PUBKEY, info, "public key encoding");
}

// i2d_PrivateKey writes the type-specific form, which for an RSA key is PKCS #1 RSAPrivateKey.
Bytes rsaPrivateKeyDER(const EVP_PKEY* key) {
  // The type-specific form of an RSA key is PKCS #1 RSAPrivateKey.
  return encode(i2d_PrivateKey, key, "private key encoding");
}

}  // namespace wirelark::x509
