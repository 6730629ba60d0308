/*
 * TempDir makes a unique directory under the build tree with mkdtemp and deletes it, with all its
 * contents, on destruction; ScopedEnv swaps one environment variable and restores it; readFile and
 * writeFile move whole files as raw bytes.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/build_paths.h"

namespace wirelark::testing {

namespace {

// Called by each TempDir; create_directories is given no error code here, so a failure throws
// before mkdtemp runs.
std::filesystem::path tempBase() {
  // The build tree is private to this checkout.
  std::filesystem::path base = std::filesystem::path(binaryDirectory()) / "test-tmp";
  std::filesystem::create_directories(base);
  return base;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp fills in the six X's in place, so the pattern string itself is the buffer it writes.
  std::string pattern = (tempBase() / "t-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// All errors go into ec, so the destructor never throws.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // An old value is kept only if one was set; otherwise the destructor unsets the variable rather
  // than setting it empty.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

}  // namespace wirelark::testing
