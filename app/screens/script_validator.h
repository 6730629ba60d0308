#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "shared/rules/script_rule.h"

namespace wirelark {

// Compiles a script's source, without running it, each time the user pauses typing, and keeps the
// error of the newest source. Each compilation runs on a worker in a runtime of its own that is
// shut down after its one answer. A burst of keystrokes starts one compilation, after the delay;
// a result that arrives after a newer edit is dropped, so the newest source always decides what
// the status strip shows, however the workers finish. Main thread.
class ScriptValidator : public QObject {
  Q_OBJECT

 public:
  struct Options {
    // Compiling builds a JavaScript context; one per keystroke would keep a core busy while the
    // user types.
    std::chrono::milliseconds debounce{300};
  };

  explicit ScriptValidator(QObject* parent = nullptr);
  explicit ScriptValidator(Options options, QObject* parent = nullptr);
  ~ScriptValidator() override;

  // The error of the newest finished validation; nothing when it compiled (or before any finished).
  const std::optional<std::string>& syntaxError() const { return syntaxError_; }
  bool isPending() const;
  int validationsStarted() const { return started_; }
  int resultsApplied() const { return applied_; }

  // The source changed: validates `rule` once the edits pause.
  void sourceChanged(const ScriptRule& rule);
  // Validates at once (the editor's first display).
  void validateNow(const ScriptRule& rule);

 signals:
  void syntaxErrorChanged();
  // After every applied result, changed or not.
  void validated();

 private:
  void start();

  Options options_;
  QTimer debounce_;
  ScriptRule pending_;
  // Bumped by every edit: a result whose generation is older belongs to a source already replaced.
  uint64_t generation_ = 0;
  uint64_t inFlight_ = 0;
  int started_ = 0;
  int applied_ = 0;
  std::optional<std::string> syntaxError_;
};

}  // namespace wirelark
