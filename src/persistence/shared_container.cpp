/*
 * Finds the app group's shared root and derives the bodies, certificates, database and
 * configuration paths from it. The constructor throws Failure when there is no root and
 * std::system_error when a directory cannot be made. It creates the root and any missing
 * ancestors, then the two subdirectories, each with mode 0700.
 */
#include "persistence/shared_container.h"

#include <cerrno>
#include <system_error>

#include "shared/base/app_constants.h"
#include "shared/base/file_io.h"

namespace wirelark {

// The same message for every case; case_ tells callers which failure it was.
SharedContainer::Failure::Failure(Case failureCase)
    : std::runtime_error("The shared directory is not available."), case_(failureCase) {}

namespace {

void makeDirectory(const std::filesystem::path& path) {
  if (fileio::makeDirectory(path, 0700)) return;
  // When errno was not set, ENOTDIR is reported so the thrown error still carries a code.
  int error = errno != 0 ? errno : ENOTDIR;
  std::error_code ec;
  // Something other than a directory at the path always reports ENOTDIR.
  if (std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec)) {
    error = ENOTDIR;
  }
  throw std::system_error(error, std::generic_category(),
                          "cannot create directory " + path.string());
}

// The shared root itself may be missing (a fresh profile, a removed folder): it and any missing
// folder above it are created private like the rest, never with the process's umask.
void makePrivateDirectories(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return;
  // Recursion ends at an existing directory, or at a path that is its own parent such as "/".
  if (path.has_parent_path() && path.parent_path() != path) {
    makePrivateDirectories(path.parent_path());
  }
  makeDirectory(path);
}

}  // namespace

SharedContainer::SharedContainer(const FileManager&) {
  auto root = FileManager::appGroupContainerURL();
  if (!root) throw Failure(Failure::Case::appGroupUnavailable);
  root_ = *root;
  bodiesDirectory_ = root_ / std::string(AppConstants::Storage::bodiesDirectory);
  certificatesDirectory_ = root_ / std::string(AppConstants::Storage::certificatesDirectory);
  databaseURL_ = root_ / std::string(AppConstants::Storage::databaseFile);
  configURL_ = root_ / std::string(AppConstants::Storage::configFile);
  // The root must exist before the two subdirectories can be made inside it.
  makePrivateDirectories(root_);
  makeDirectory(bodiesDirectory_);
  makeDirectory(certificatesDirectory_);
}

// Only asks for the root, creating nothing and never throwing Failure.
bool SharedContainer::isAvailable() { return FileManager::appGroupContainerURL().has_value(); }

}  // namespace wirelark
