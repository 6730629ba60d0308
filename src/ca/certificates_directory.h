#pragma once

#include <filesystem>
#include <optional>

namespace wirelark {

// The folder that holds the root's key and certificate, worked out afresh on every use (the
// self-test swaps the shared root): "certificates" in the shared root, else the user's data
// directory ($XDG_DATA_HOME, else ~/.local/share). It is created 0700 when missing. Absent when
// neither can be had: the key never falls back to a shared temporary directory.
struct CertificatesDirectory {
  static std::optional<std::filesystem::path> current();
};

}  // namespace wirelark
