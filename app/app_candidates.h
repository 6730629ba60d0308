#pragma once

#include <string>
#include <vector>

#include "app/running_applications.h"
#include "app/traffic_groups.h"

namespace wirelark {

// A client application offered for targeting: from the traffic (with its request count) or only
// running (0 requests).
struct AppCandidate {
  std::string id;
  std::string name;
  int requests = 0;

  bool operator==(const AppCandidate&) const = default;
};

struct AppCandidates {
  // The traffic's applications, then the running ones not seen in the traffic (less this
  // program and the file manager), sorted by name ignoring case and keeping the input order for
  // equal names, traffic first.
  static std::vector<AppCandidate> list(const std::vector<AppGroup>& traffic,
                                        const std::vector<RunningApplication>& running,
                                        const std::vector<std::string>& excluded);
  // The same with the applications running now.
  static std::vector<AppCandidate> list(const std::vector<AppGroup>& traffic,
                                        RunningApplications& running);
};

}  // namespace wirelark
