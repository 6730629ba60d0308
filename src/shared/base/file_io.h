#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace wirelark::fileio {

// Replaces `path` in one step: a fresh temporary file beside it (O_EXCL, given mode), fsync,
// rename. The mode is set at creation and never loosened. Throws std::system_error on failure and
// leaves the old file untouched.
void writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// The whole file, or absent when it cannot be opened or read.
std::optional<std::string> read(const std::filesystem::path& path);

// Creates a directory (and missing parents) with the given mode for the last component.
// Returns false when it does not exist afterwards.
bool makeDirectory(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace wirelark::fileio
