/*
 * Turns this thread's pending library errors into one exception message, appending each queued
 * reason after the context, separated by colons.
 */
#include "ca/crypto_error.h"

#include <openssl/err.h>

namespace wirelark {

void CryptoError::raise(const std::string& context) {
  std::string message = context;
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  throw CryptoError(message);
}

}  // namespace wirelark
