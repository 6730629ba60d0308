#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/command_runner.h"

namespace wirelark {

// Makes the proxy's root trusted for this user and takes that trust back, in the user's NSS
// database (~/.pki/nssdb), which Chromium and other NSS clients read. Trust is limited to TLS
// server authentication ("C,,"). Works on DER bytes and names only; stateless. Runs certutil
// through the given runner (the real tool by default).
class CATrustManager {
 public:
  using Bytes = std::vector<std::uint8_t>;

  class Failure : public std::exception {
   public:
    enum class Kind { keychain, trustSettings, notACertificate, cancelledByUser };
    // `status` is the tool's exit status (-1 when it did not run or what it reported did not
    // hold), `systemMessage` its own words.
    Failure(Kind kind, std::int32_t status = 0, std::string systemMessage = {});

    Kind kind() const { return kind_; }
    std::int32_t status() const { return status_; }
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    // Equal when the cases and the statuses are.
    bool operator==(const Failure& other) const {
      return kind_ == other.kind_ && status_ == other.status_;
    }

   private:
    Kind kind_;
    std::int32_t status_;
    std::string description_;
  };

  static CommandRunner& defaultRunner();

  // Adds the certificate to the database (an existing copy counts as added), trusts it for TLS
  // servers, then deletes older roots of the same common name. Certificates are told apart by
  // their bytes, never by nickname alone, and the outcome is read back: a certificate that is not
  // stored and trusted afterwards is a failure (status -1), whatever certutil said.
  static void install(const Bytes& certificateDER, CommandRunner& runner = defaultRunner());
  // Removes the certificate's trust and the certificate; other roots stay. A certificate still
  // stored afterwards is a failure.
  static void uninstall(const Bytes& certificateDER, CommandRunner& runner = defaultRunner());
  // Certificates whose subject common name is `commonName` but whose bytes differ from `keeping`.
  static int staleRootCount(const Bytes& keeping, std::string_view commonName,
                            CommandRunner& runner = defaultRunner());
  static int removeStaleRoots(const Bytes& keeping, std::string_view commonName,
                              CommandRunner& runner = defaultRunner());
  // Whether the database holds the certificate with any trust flags at all.
  static bool hasTrustSettings(const Bytes& certificateDER,
                               CommandRunner& runner = defaultRunner());
  static bool isInKeychain(const Bytes& certificateDER, CommandRunner& runner = defaultRunner());
};

}  // namespace wirelark
