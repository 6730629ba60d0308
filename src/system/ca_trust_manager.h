#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/base/command_runner.h"

namespace wirelark {

// Makes the proxy's root trusted for this user and takes that trust back, in every NSS database
// of the user that a browser reads (see BrowserTrustStores): the shared one (~/.pki/nssdb, read by
// Chromium and other NSS clients) and each Firefox profile's. Trust is limited to TLS server
// authentication ("C,,"). Works on DER bytes and names only; stateless. Runs certutil through the
// given runner (the real tool by default), always with argument vectors: profile paths come from
// a file the user's programs may write.
class CATrustManager {
 public:
  using Bytes = std::vector<std::uint8_t>;

  class Failure : public std::exception {
   public:
    enum class Kind { keychain, trustSettings, notACertificate, cancelledByUser };
    // `status` is the tool's exit status (-1 when it did not run or what it reported did not
    // hold), `systemMessage` its own words.
    Failure(Kind kind, std::int32_t status = 0, std::string systemMessage = {});

    // The failures of several stores as one: the first one's case and status, every store named
    // in the description ("<store>: <its description>; …").
    static Failure inStores(const std::vector<std::pair<std::string, Failure>>& failures,
                            std::vector<std::string> changedStores);

    Kind kind() const { return kind_; }
    // The stores that failed and those that were changed nonetheless; empty for a failure that
    // stopped everything before any store was tried.
    const std::vector<std::string>& failedStores() const { return failedStores_; }
    const std::vector<std::string>& changedStores() const { return changedStores_; }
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
    std::vector<std::string> failedStores_;
    std::vector<std::string> changedStores_;
  };

  // The stores a change went through, by name (TrustStore::name).
  struct Outcome {
    std::vector<std::string> changed;
    // Those that needed nothing: for a removal, the stores that did not hold the root.
    std::vector<std::string> unchanged;
  };

  static CommandRunner& defaultRunner();

  // In each store: adds the certificate to the database (an existing copy counts as added; a
  // profile without a database yet gets one), trusts it for TLS servers, then deletes older roots
  // of the same common name. Certificates are told apart by their bytes, never by nickname alone,
  // and the outcome is read back: a certificate that is not stored and trusted afterwards is a
  // failure (status -1), whatever certutil said. A store that fails does not stop the others; the
  // failure thrown at the end names each store that failed.
  static Outcome install(const Bytes& certificateDER, CommandRunner& runner = defaultRunner());
  // In each store: removes the certificate's trust and the certificate; other roots stay. A
  // certificate still stored afterwards is a failure. Stores without a database are left alone.
  static Outcome uninstall(const Bytes& certificateDER, CommandRunner& runner = defaultRunner());
  // Covers the stores made since the user trusted the root (a Firefox profile created later): when
  // at least one store trusts the certificate, installs it into those that do not. Never trusts a
  // root the user has not trusted anywhere. Throws like install.
  static Outcome extendToNewStores(const Bytes& certificateDER,
                                   CommandRunner& runner = defaultRunner());
  // Certificates whose subject common name is `commonName` but whose bytes differ from `keeping`,
  // counted over all stores.
  static int staleRootCount(const Bytes& keeping, std::string_view commonName,
                            CommandRunner& runner = defaultRunner());
  static int removeStaleRoots(const Bytes& keeping, std::string_view commonName,
                              CommandRunner& runner = defaultRunner());
  // Whether every store holds the certificate with any trust flags at all.
  static bool hasTrustSettings(const Bytes& certificateDER,
                               CommandRunner& runner = defaultRunner());
  // Whether every store holds the certificate.
  static bool isInKeychain(const Bytes& certificateDER, CommandRunner& runner = defaultRunner());
  // The stores that hold the certificate at all, by name.
  static std::vector<std::string> storesHolding(const Bytes& certificateDER,
                                                CommandRunner& runner = defaultRunner());
};

}  // namespace wirelark
