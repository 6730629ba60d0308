#pragma once

#include <openssl/ssl.h>

#include "shared/base/c_handle.h"

namespace wirelark {

// Owners of the OpenSSL TLS objects of the engine.
using SSLCtxPtr = CHandle<SSL_CTX, SSL_CTX_free>;
using SSLPtr = CHandle<SSL, SSL_free>;

}  // namespace wirelark
