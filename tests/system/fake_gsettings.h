#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/command_runner.h"

namespace wirelark::testing {

// A scripted stand-in for `gsettings` over an in-memory GNOME proxy store. Every call is recorded;
// a call whose argument vector starts with a scripted prefix answers the scripted result instead
// and changes nothing.
class FakeGSettings final : public CommandRunner {
 public:
  FakeGSettings();

  CommandResult run(const std::string& path, const std::vector<std::string>& arguments) override;

  // "schema key" → GVariant text, as gsettings prints it.
  void setValue(const std::string& schema, const std::string& key, const std::string& value);
  std::string value(const std::string& schema, const std::string& key) const;

  // Answers `result` for calls whose arguments begin with `prefix` (the first match wins).
  void script(std::vector<std::string> prefix, CommandResult result);
  void clearScripts();
  // Called before each "set" is carried out.
  void onSet(std::function<void(const std::vector<std::string>&)> hook);

  std::vector<std::vector<std::string>> calls() const;
  std::vector<std::vector<std::string>> setCalls() const;
  void clearCalls();

  // Another runner on this same store, for a second manager (a relaunched process, say).
  std::unique_ptr<CommandRunner> sharedRunner();

  // A store pointing both proxies at host:port in manual mode.
  void pointAt(const std::string& host, int port);

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::string> values_;
  std::vector<std::pair<std::vector<std::string>, CommandResult>> scripted_;
  std::vector<std::vector<std::string>> calls_;
  std::function<void(const std::vector<std::string>&)> onSet_;
};

}  // namespace wirelark::testing
