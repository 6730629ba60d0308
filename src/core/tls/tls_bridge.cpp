/*
 * Builds the server session from the given context before that context is moved into the member,
 * since the base class is initialized first.
 */
#include "core/tls/tls_bridge.h"

namespace wirelark {

TLSBridge::TLSBridge(ServerTLSContext context, Handlers handlers)
    : MemoryTLS(
          context.newSession(),
          Callbacks{std::move(handlers.onPlaintextFromApp), std::move(handlers.onHandshakeDone),
                    std::move(handlers.onFailure), std::move(handlers.onPeerClosed)}),
      context_(std::move(context)) {}

}  // namespace wirelark
