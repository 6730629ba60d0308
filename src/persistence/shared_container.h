#pragma once

#include <filesystem>
#include <stdexcept>

#include "shared/base/shared_storage.h"

namespace wirelark {

// Where the capture store keeps its files inside the shared root. Building one makes sure the
// "bodies" and "certificates" directories exist (0700).
class SharedContainer {
 public:
  class Failure : public std::runtime_error {
   public:
    enum class Case { appGroupUnavailable };

    explicit Failure(Case failureCase);
    Case failureCase() const { return case_; }
    bool operator==(const Failure& other) const { return case_ == other.case_; }

   private:
    Case case_;
  };

  // Throws Failure (appGroupUnavailable) when no shared root is set, or std::system_error when a
  // directory cannot be created (the first one stays when the second fails).
  explicit SharedContainer(const FileManager& fileManager = FileManager{});

  static bool isAvailable();

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& bodiesDirectory() const { return bodiesDirectory_; }
  const std::filesystem::path& certificatesDirectory() const { return certificatesDirectory_; }
  const std::filesystem::path& databaseURL() const { return databaseURL_; }
  const std::filesystem::path& configURL() const { return configURL_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path bodiesDirectory_;
  std::filesystem::path certificatesDirectory_;
  std::filesystem::path databaseURL_;
  std::filesystem::path configURL_;
};

}  // namespace wirelark
