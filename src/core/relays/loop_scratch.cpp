/*
 * Defines the static service id by which asio locates LoopScratch.
 */
#include "core/relays/loop_scratch.h"

namespace wirelark {

asio::execution_context::id LoopScratch::id;

}  // namespace wirelark
