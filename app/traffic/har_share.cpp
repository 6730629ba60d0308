/*
 * Links HARBuilder to the save flow: present puts the transactions, body provider and version into
 * a closure that Platform::saveData runs to produce the bytes.
 */
#include "app/traffic/har_share.h"

#include <exception>

#include "app/onboarding/release_info.h"

namespace wirelark {

QFileDialog* HARShare::present(std::vector<Transaction> transactions, Bodies bodies,
                               QWidget* parent, Platform::Done done) {
  // The version is read here on the calling thread, so the closure carries a plain string.
  auto version = creatorVersion();
  return Platform::saveData(
      parent, fileName,
      [transactions = std::move(transactions), bodies = std::move(bodies), version] {
        return build(transactions, bodies, version);
      },
      std::move(done));
}

std::optional<QByteArray> HARShare::build(const std::vector<Transaction>& transactions,
                                          const Bodies& bodies, const std::string& version) {
  try {
    auto document = HARBuilder::data(transactions, bodies, "Wirelark", version);
    return QByteArray::fromStdString(document);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string HARShare::creatorVersion(const std::string& releaseVersion) {
  // An empty release string becomes "1.0"; any other string is used as it is.
  return releaseVersion.empty() ? "1.0" : releaseVersion;
}

std::string HARShare::creatorVersion() { return creatorVersion(release::version); }

}  // namespace wirelark
