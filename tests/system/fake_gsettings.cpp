/*
 * Imitates the gsettings command over an in-memory map keyed by "schema key" and holding GVariant
 * text. run records each argument vector and answers from the first scripted prefix that matches.
 * Otherwise it serves get and set against the map, checking ports for range and other values for
 * string syntax before storing them. The onSet hook runs outside the lock before a set is carried
 * out, and sharedRunner hands out a second runner over the same store. One mutex guards the map,
 * the scripts, the call log and the hook.
 */
#include "fake_gsettings.h"

#include <algorithm>

#include "system/network_setup.h"

namespace wirelark::testing {

FakeGSettings::FakeGSettings() {
  // The schema's defaults.
  values_["org.gnome.system.proxy mode"] = "'none'";
  values_["org.gnome.system.proxy autoconfig-url"] = "''";
  values_["org.gnome.system.proxy.http host"] = "''";
  values_["org.gnome.system.proxy.http port"] = "8080";
  values_["org.gnome.system.proxy.https host"] = "''";
  values_["org.gnome.system.proxy.https port"] = "0";
}

CommandResult FakeGSettings::run(const std::string& path,
                                 const std::vector<std::string>& arguments) {
  std::function<void(const std::vector<std::string>&)> hook;
  {
    std::lock_guard guard(lock_);
    // Every call is logged, including those answered by a script or refused later, so calls()
    // shows every attempt.
    calls_.push_back(arguments);
    // Prefixes are tried in the order they were scripted; e.g. a script for {"get"} also answers
    // {"get", schema, "mode"}. A scripted answer skips the path check and leaves the map
    // untouched.
    for (const auto& [prefix, result] : scripted_) {
      if (arguments.size() >= prefix.size() &&
          std::equal(prefix.begin(), prefix.end(), arguments.begin())) {
        return result;
      }
    }
    // The hook is copied under the lock and called after the lock is released, so it can call back
    // into this store, such as setValue, without deadlocking on the non-recursive mutex.
    hook = onSet_;
  }
  // Any other path fails with status -1, as a program that cannot start.
  if (path != NetworkSetup::toolPath) return CommandResult{-1, "", path + ": not found"};
  if (arguments.size() == 3 && arguments[0] == "get") {
    std::lock_guard guard(lock_);
    auto it = values_.find(arguments[1] + " " + arguments[2]);
    if (it == values_.end()) return CommandResult{1, "", "No such key\n"};
    // Output ends with a line feed, as the tool prints it.
    return CommandResult{0, it->second + "\n", ""};
  }
  if (arguments.size() == 4 && arguments[0] == "set") {
    // The hook runs before the key and value checks, so it also sees sets that are then refused.
    if (hook) hook(arguments);
    std::lock_guard guard(lock_);
    auto key = arguments[1] + " " + arguments[2];
    if (!values_.count(key)) return CommandResult{1, "", "No such key\n"};
    // Port keys must parse as an integer within 0..65535; e.g. "70000" is refused and the stored
    // value stays as it was.
    if (arguments[2] == "port") {
      auto port = NetworkSetup::parseInteger(arguments[3]);
      if (!port || *port < 0 || *port > 65535) {
        return CommandResult{1, "", "The provided value is outside of the valid range\n"};
      }
    } else if (!NetworkSetup::parseString(arguments[3])) {
      return CommandResult{1, "", "error parsing value\n"};
    }
    // The argument text is stored as given, so a later get prints exactly what was set.
    values_[key] = arguments[3];
    return CommandResult{0, "", ""};
  }
  // A wrong argument count, or any command other than get or set, falls through to a usage error.
  return CommandResult{1, "", "usage\n"};
}

void FakeGSettings::setValue(const std::string& schema, const std::string& key,
                             const std::string& value) {
  std::lock_guard guard(lock_);
  values_[schema + " " + key] = value;
}

std::string FakeGSettings::value(const std::string& schema, const std::string& key) const {
  std::lock_guard guard(lock_);
  auto it = values_.find(schema + " " + key);
  // A missing key reads as an empty string, which differs from a stored empty literal "''".
  return it == values_.end() ? "" : it->second;
}

void FakeGSettings::script(std::vector<std::string> prefix, CommandResult result) {
  std::lock_guard guard(lock_);
  scripted_.emplace_back(std::move(prefix), std::move(result));
}

void FakeGSettings::clearScripts() {
  std::lock_guard guard(lock_);
  scripted_.clear();
}

std::unique_ptr<CommandRunner> FakeGSettings::sharedRunner() {
  // The forwarder holds only a reference, so this store must outlive every runner it hands out.
  class Forwarder final : public CommandRunner {
   public:
    explicit Forwarder(FakeGSettings& store) : store_(store) {}
    CommandResult run(const std::string& path, const std::vector<std::string>& arguments) override {
      return store_.run(path, arguments);
    }

   private:
    FakeGSettings& store_;
  };
  return std::make_unique<Forwarder>(*this);
}

void FakeGSettings::onSet(std::function<void(const std::vector<std::string>&)> hook) {
  std::lock_guard guard(lock_);
  onSet_ = std::move(hook);
}

std::vector<std::vector<std::string>> FakeGSettings::calls() const {
  std::lock_guard guard(lock_);
  return calls_;
}

std::vector<std::vector<std::string>> FakeGSettings::setCalls() const {
  std::lock_guard guard(lock_);
  std::vector<std::vector<std::string>> sets;
  for (const auto& call : calls_) {
    // Filters the log on the first argument; empty calls are skipped.
    if (!call.empty() && call[0] == "set") sets.push_back(call);
  }
  return sets;
}

void FakeGSettings::clearCalls() {
  std::lock_guard guard(lock_);
  calls_.clear();
}

void FakeGSettings::pointAt(const std::string& host, int port) {
  setValue("org.gnome.system.proxy", "mode", "'manual'");
  // Hosts become quoted GVariant literals and ports bare integers; e.g. pointAt("proxy.corp",
  // 3128) stores 'proxy.corp' and 3128 for both proxies.
  setValue("org.gnome.system.proxy.http", "host", NetworkSetup::stringLiteral(host));
  setValue("org.gnome.system.proxy.http", "port", std::to_string(port));
  setValue("org.gnome.system.proxy.https", "host", NetworkSetup::stringLiteral(host));
  setValue("org.gnome.system.proxy.https", "port", std::to_string(port));
}

}  // namespace wirelark::testing
