#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace wirelark {

// Owning handles for the OpenSSL objects the certificate authority builds. Keys and certificates
// that outlive one call are shared (reference counted, never changed after they are made).
template <typename T, void (*Free)(T*)>
struct OpenSSLDeleter {
  void operator()(T* object) const { Free(object); }
};

using BIOPtr = std::unique_ptr<BIO, OpenSSLDeleter<BIO, BIO_free_all>>;
using BIGNUMPtr = std::unique_ptr<BIGNUM, OpenSSLDeleter<BIGNUM, BN_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSSLDeleter<X509, X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSSLDeleter<X509_NAME, X509_NAME_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSSLDeleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr =
    std::unique_ptr<X509_STORE_CTX, OpenSSLDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY, EVP_PKEY_free>>;
using ASN1IntegerPtr =
    std::unique_ptr<ASN1_INTEGER, OpenSSLDeleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using ASN1TimePtr = std::unique_ptr<ASN1_TIME, OpenSSLDeleter<ASN1_TIME, ASN1_TIME_free>>;
using ASN1BitStringPtr =
    std::unique_ptr<ASN1_BIT_STRING, OpenSSLDeleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;
using ASN1OctetStringPtr =
    std::unique_ptr<ASN1_OCTET_STRING, OpenSSLDeleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;

using SharedX509 = std::shared_ptr<X509>;
using SharedKey = std::shared_ptr<EVP_PKEY>;

inline SharedX509 shareCertificate(X509Ptr certificate) {
  return SharedX509(certificate.release(), X509_free);
}
inline SharedKey shareKey(EVPKeyPtr key) { return SharedKey(key.release(), EVP_PKEY_free); }

}  // namespace wirelark
