#pragma once

#include <string>
#include <vector>

#include "app/targeting/running_applications.h"
#include "app/traffic/traffic_groups.h"

namespace wirelark {

// A client application offered for targeting: from the traffic (with its request count) or only
// running (0 requests).
struct AppCandidate {
  std::string id;
  std::string name;
  int requests = 0;
  // Sent traffic earlier in this window's life that is no longer listed (the capture was
  // cleared): offered again, though it may not run now.
  bool seenEarlier = false;

  bool operator==(const AppCandidate&) const = default;
};

struct AppCandidates {
  // The traffic's applications, then the running ones not seen in the traffic (less this
  // program and the file manager), sorted by name ignoring case and keeping the input order for
  // equal names, traffic first.
  static std::vector<AppCandidate> list(const std::vector<AppGroup>& traffic,
                                        const std::vector<RunningApplication>& running,
                                        const std::vector<std::string>& excluded);
  // `list` with the applications of `earlier` it lacks added as seen earlier, sorted as `list`.
  static std::vector<AppCandidate> withEarlier(std::vector<AppCandidate> list,
                                               const std::vector<AppCandidate>& earlier);
  // The same with the applications running now.
  static std::vector<AppCandidate> list(const std::vector<AppGroup>& traffic,
                                        RunningApplications& running);
};

}  // namespace wirelark
