#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/base/c_handle.h"

namespace wirelark {

// Owning handles for the OpenSSL objects the certificate authority builds. Keys and certificates
// that outlive one call are shared (reference counted, never changed after they are made).
using BIOPtr = CHandle<BIO, BIO_free_all>;
using BIGNUMPtr = CHandle<BIGNUM, BN_free>;
using X509Ptr = CHandle<X509, X509_free>;
using X509NamePtr = CHandle<X509_NAME, X509_NAME_free>;
using X509StorePtr = CHandle<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = CHandle<X509_STORE_CTX, X509_STORE_CTX_free>;
using EVPKeyPtr = CHandle<EVP_PKEY, EVP_PKEY_free>;
using ASN1IntegerPtr = CHandle<ASN1_INTEGER, ASN1_INTEGER_free>;
using ASN1TimePtr = CHandle<ASN1_TIME, ASN1_TIME_free>;
using ASN1BitStringPtr = CHandle<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using ASN1OctetStringPtr = CHandle<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;

// Memory OpenSSL allocated for us (DER encodings, UTF-8 copies): OPENSSL_free is a macro.
inline void freeOpenSSLMemory(void* memory) { OPENSSL_free(memory); }
using OpenSSLBytes = CHandle<unsigned char, freeOpenSSLMemory>;
using OpenSSLChars = CHandle<char, freeOpenSSLMemory>;
// A stack of certificates that owns only the stack, not the certificates on it.
inline void freeX509Stack(STACK_OF(X509) * stack) { sk_X509_free(stack); }
using X509StackPtr = CHandle<STACK_OF(X509), freeX509Stack>;
using GeneralNamePtr = CHandle<GENERAL_NAME, GENERAL_NAME_free>;

using SharedX509 = std::shared_ptr<X509>;
using SharedKey = std::shared_ptr<EVP_PKEY>;

inline SharedX509 shareCertificate(X509Ptr certificate) {
  return SharedX509(certificate.release(), X509_free);
}
inline SharedKey shareKey(EVPKeyPtr key) { return SharedKey(key.release(), EVP_PKEY_free); }

}  // namespace wirelark
