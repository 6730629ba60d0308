#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/transaction.h"

namespace wirelark {

// Reading and removing body files by the names stored in the database. A name that is not a plain
// file name (empty, holding "/", ".." or NUL) is refused: it must never reach outside the bodies
// directory, whatever the database says.
struct BodyFiles {
  static bool isPlainName(std::string_view name);

  // Deletes each named file in `directory`; missing files, refused names and errors are skipped.
  static void remove(const std::vector<std::string>& names, const std::filesystem::path& directory);

  // The whole file named by `ref`, or absent when it cannot be read or the name is refused.
  static std::optional<std::string> read(const BodyRef& ref,
                                         const std::filesystem::path& directory);

  // Up to `maxBytes` from the start of the named file; absent when it cannot be read.
  static std::optional<std::string> readPrefix(std::string_view name,
                                               const std::filesystem::path& directory,
                                               size_t maxBytes);
};

}  // namespace wirelark
