/*
 * Sets SharedStorage's process-wide root while a ScopedSharedRoot lives, and unsets it when it
 * dies.
 */
#include "support/shared_root.h"

#include "shared/base/shared_storage.h"

namespace wirelark::testing {

ScopedSharedRoot::ScopedSharedRoot(const std::optional<std::filesystem::path>& root) {
  SharedStorage::setRoot(root);
}

ScopedSharedRoot::~ScopedSharedRoot() { SharedStorage::setRoot(std::nullopt); }

}  // namespace wirelark::testing
