#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/tls/memory_tls.h"
#include "core/tls/server_tls_context.h"

namespace wirelark {

// The client-facing end of an intercepted connection: a TLS server session over memory buffers,
// with the leaf context of the host. The owner feeds it the client's ciphertext, takes the
// ciphertext it produces and sends it to the client; decrypted client bytes, the completed
// handshake (with the negotiated ALPN protocol) and failures come back as callbacks. A failure
// before the handshake completed is how a client that rejects our certificate shows itself.
//
// The HTTP/1.1 path hands the plaintext to the HTTP tap; the HTTP/2 path hands the same plaintext
// to the HTTP/2 server session, so one type serves both (and the blocked-TLS responder).
class TLSBridge final : public MemoryTLS {
 public:
  struct Handlers {
    std::function<void(std::string_view plaintext)> onPlaintextFromApp;
    std::function<void(const std::optional<std::string>& protocol)> onHandshakeDone;
    // True when the handshake had not completed; the reason is OpenSSL's (an alert the client
    // sent, a malformed record).
    std::function<void(bool beforeHandshake, const std::string& reason)> onFailure;
    std::function<void()> onPeerClosed;
  };

  // Throws ServerTLSContext::TLSContextError when no session can be made.
  TLSBridge(ServerTLSContext context, Handlers handlers);

  // Feeds the client's bytes (the ClientHello first); false once the session has failed.
  bool feedFromApp(std::string_view ciphertext) { return feed(ciphertext); }

 private:
  // Keeps the context (and its ALPN callback's data) alive as long as the session.
  ServerTLSContext context_;
};

}  // namespace wirelark
