#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "persistence/transaction.h"

namespace wirelark {

// One client application seen in the traffic.
struct AppGroup {
  std::string id;    // Transaction::clientAppID
  std::string name;  // the first row's clientApp, else the identifier
  int count = 0;
  int64_t latestSeq = 0;

  bool operator==(const AppGroup&) const = default;
};

// One host seen in the traffic, exactly as stored (no case folding, no port handling).
struct DomainGroup {
  std::string host;
  int count = 0;
  int errorCount = 0;  // failed, or a status of 400 and above
  int64_t bytes = 0;   // response bodies
  int64_t latestSeq = 0;
  bool httpsOnly = true;
  bool hasSSLBypass = false;  // some connection was relayed without decryption
  bool hasPinned = false;     // some client refused our certificate

  bool operator==(const DomainGroup&) const = default;
};

// The sidebar's applications and domains, most recently active first. One pass and one sort;
// rows without an application identifier belong to no application but still to their domain.
std::vector<AppGroup> appGroups(const std::vector<Transaction>& rows);
std::vector<AppGroup> appGroups(const std::vector<const Transaction*>& rows);
std::vector<DomainGroup> domainGroups(const std::vector<Transaction>& rows);

}  // namespace wirelark
