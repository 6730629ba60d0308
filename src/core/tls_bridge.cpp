/*
 * Creates a server-side OpenSSL session from a ServerTLSContext and hands it, with the caller's
 * handlers, to MemoryTLS, keeping the context as a member.
 */
#include "core/tls_bridge.h"

namespace wirelark {

namespace {

SSLPtr newServerSession(const ServerTLSContext& context) {
  SSLPtr ssl(SSL_new(context.handle()));
  if (!ssl) throw ServerTLSContext::TLSContextError("SSL_new failed");
  SSL_set_accept_state(ssl.get());
  return ssl;
}

}  // namespace

// MemoryTLS is built before context_, so the session is made from context before context is moved.
TLSBridge::TLSBridge(ServerTLSContext context, Handlers handlers)
    : MemoryTLS(
          newServerSession(context),
          Callbacks{std::move(handlers.onPlaintextFromApp), std::move(handlers.onHandshakeDone),
                    std::move(handlers.onFailure), std::move(handlers.onPeerClosed)}),
      context_(std::move(context)) {}

}  // namespace wirelark
