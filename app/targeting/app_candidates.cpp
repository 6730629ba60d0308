/*
 * Builds the sorted list of applications the user can target. Applications seen in traffic come
 * first with their counts; running applications not already listed and not excluded are added with
 * a count of 0. withEarlier adds earlier candidates that are missing from a list, with true in the
 * fourth field. Both sort by a case-insensitive collated name, and equal names keep their order.
 */
#include "app/targeting/app_candidates.h"

#include <QCollator>
#include <QString>
#include <algorithm>
#include <set>

namespace wirelark {

namespace {

// By name, ignoring case; equal names keep their order.
void sortByName(std::vector<AppCandidate>& candidates) {
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  std::stable_sort(
      candidates.begin(), candidates.end(), [&](const AppCandidate& a, const AppCandidate& b) {
        return collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
      });
}

}  // namespace

std::vector<AppCandidate> AppCandidates::list(const std::vector<AppGroup>& traffic,
                                              const std::vector<RunningApplication>& running,
                                              const std::vector<std::string>& excluded) {
  std::vector<AppCandidate> candidates;
  std::set<std::string> seen;
  for (const auto& group : traffic) {
    // Exclusions are not applied to traffic groups; they only filter running applications below.
    candidates.push_back({group.id, group.name, group.count});
    seen.insert(group.id);
  }
  std::set<std::string> exclusions(excluded.begin(), excluded.end());
  for (const auto& app : running) {
    // A running app is skipped when its ID is empty, when traffic already listed it, or when it is
    // excluded.
    if (app.id.empty() || seen.count(app.id) || exclusions.count(app.id)) continue;
    // An empty name falls back to the ID, so an unnamed app with ID "x" is listed as "x".
    candidates.push_back({app.id, app.name.empty() ? app.id : app.name, 0});
  }
  sortByName(candidates);
  return candidates;
}

std::vector<AppCandidate> AppCandidates::withEarlier(std::vector<AppCandidate> list,
                                                     const std::vector<AppCandidate>& earlier) {
  std::set<std::string> listed;
  for (const auto& candidate : list) listed.insert(candidate.id);
  bool added = false;
  for (const auto& candidate : earlier) {
    // insert reports false for an ID already present, which also drops repeats within earlier.
    if (!listed.insert(candidate.id).second) continue;
    list.push_back({candidate.id, candidate.name, 0, true});
    added = true;
  }
  // With nothing added the list keeps the order it was passed in.
  if (added) sortByName(list);
  return list;
}

std::vector<AppCandidate> AppCandidates::list(const std::vector<AppGroup>& traffic,
                                              RunningApplications& running) {
  return list(traffic, running.list(), running.excluded());
}

}  // namespace wirelark
