#pragma once

#include <stdexcept>
#include <string>

namespace wirelark {

// A failure reported by the cryptographic library (key generation, encoding, signing, parsing),
// carrying the library's own error text. Thrown unchanged to the callers of the certificate
// authority, which treat it as "no usable root" or "no leaf".
class CryptoError : public std::runtime_error {
 public:
  explicit CryptoError(const std::string& what) : std::runtime_error(what) {}

  // Builds the error from `context` and drains the library's error queue of this thread into it,
  // so a later call never reports a stale reason.
  [[noreturn]] static void raise(const std::string& context);
};

}  // namespace wirelark
