#pragma once

#include "persistence/sql/migrator.h"

namespace wirelark {

// The capture database's schema, as five migrations applied in this order:
// "v1", "v2-websocket", "v3-search", "v4-session-name", "v5-client-app".
struct CaptureSchema {
  static constexpr size_t migrationCount = 5;

  // The first `count` migrations; fewer than all builds a file as an older release left it.
  static Migrator migrator(size_t count = migrationCount);
};

}  // namespace wirelark
