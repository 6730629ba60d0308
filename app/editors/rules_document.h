#pragma once

#include <QObject>
#include <functional>
#include <optional>
#include <string>

#include "shared/base/darwin_notify.h"
#include "shared/base/log.h"
#include "shared/rules/capture_rules.h"

namespace wirelark {

// The process's one rules model: every screen and action that changes the rules changes this
// object, never a copy of its own, so two screens can never overwrite each other's edits. Each
// change is saved at once ("config.json" written atomically, then the engine told to reload), and
// an edit starts from what is on disk, so a rule another process saved a moment ago survives it.
//
// On the config-changed notification the model re-reads the file only when it differs from what
// the model last wrote or read; a file that does not decode never replaces the model's rules (the
// rules store keeps the damaged file beside it on the next save). Main thread only.
class RulesDocument : public QObject {
  Q_OBJECT

 public:
  // `reloadEngine` makes the running engine use the saved rules (ProxyEngine::reloadRules).
  explicit RulesDocument(std::function<void()> reloadEngine, QObject* parent = nullptr);
  ~RulesDocument() override;

  const CaptureRules& rules() const { return rules_; }

  // Changes the rules in place and saves them. Returns whether "config.json" was written.
  bool update(const std::function<void(CaptureRules&)>& change);
  // Replaces the whole document and saves it when it differs.
  bool setRules(const CaptureRules& rules);

  // Follows rewrites of "config.json" by other screens and processes; idempotent.
  void observe();
  void stopObserving();
  bool isObserving() const { return token_ != nullptr; }

  // What the notification does: adopts the file's rules when the file changed and decodes.
  void refreshFromDisk();

 signals:
  void rulesChanged();

 private:
  bool save();
  void adopt(const CaptureRules& rules);

  Log log_{Log::desktopSubsystem, "RulesDocument"};
  std::function<void()> reloadEngine_;
  CaptureRules rules_;
  // The file's bytes as the model last wrote or read them; absent when there was no file.
  std::optional<std::string> lastSeenBytes_;
  DarwinNotify::TokenPtr token_;
};

}  // namespace wirelark
