// A second process that saves the rules, as another Wirelark window or tool would: adds one host
// to the no-cache list of the stored document and saves it (which posts the config notification).
//   app_rules_writer <shared root> <host>
#include <cstdio>

#include "shared/base/shared_storage.h"
#include "shared/rules/rules_store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <shared root> <host>\n", argv[0]);
    return 64;
  }
  wirelark::SharedStorage::setRoot(std::filesystem::path(argv[1]));
  auto rules = wirelark::RulesStore::load();
  rules.noCacheList.push_back(argv[2]);
  try {
    wirelark::RulesStore::save(rules);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "cannot save: %s\n", error.what());
    return 1;
  }
  return 0;
}
