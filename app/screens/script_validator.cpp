/*
 * Compiles scripts on workers, delayed by a single-shot timer whose timeout calls `start`.
 * `sourceChanged` and `validateNow` both bump the generation and store the rule in `pending_`.
 * `start` hands a copy of `pending_` to a worker. The worker's answer is applied only if no edit
 * came after it began, while counters track started, in-flight and applied validations.
 */
#include "app/screens/script_validator.h"

#include <future>

#include "app/shell/background.h"
#include "scripting/script_runtime.h"

namespace wirelark {

ScriptValidator::ScriptValidator(QObject* parent) : ScriptValidator(Options{}, parent) {}

ScriptValidator::ScriptValidator(Options options, QObject* parent)
    : QObject(parent), options_(options) {
  debounce_.setSingleShot(true);
  debounce_.setInterval(options_.debounce);
  connect(&debounce_, &QTimer::timeout, this, &ScriptValidator::start);
}

ScriptValidator::~ScriptValidator() = default;

// Pending while the timer still waits or any worker has not answered yet, including answers that
// will be dropped as stale.
bool ScriptValidator::isPending() const { return debounce_.isActive() || inFlight_ > 0; }

void ScriptValidator::sourceChanged(const ScriptRule& rule) {
  ++generation_;
  pending_ = rule;
  // A zero delay skips the timer and starts the compilation on the spot.
  if (options_.debounce.count() == 0) {
    start();
    return;
  }
  debounce_.start();
}

void ScriptValidator::validateNow(const ScriptRule& rule) {
  ++generation_;
  pending_ = rule;
  debounce_.stop();
  start();
}

void ScriptValidator::start() {
  ++started_;
  ++inFlight_;
  runInBackground(
      this,
      [rule = pending_] {
        auto runtime = std::make_unique<ScriptRuntime>(ScriptRuntime::defaultTimeout, nullptr);
        auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
        auto future = answer->get_future();
        runtime->validate(rule, [answer](std::optional<std::string> error) {
          answer->set_value(std::move(error));
        });
        // Compiling runs under the runtime's time budget; the wait is bounded all the same, as a
        // live run's is, so a worker is never held for good.
        std::optional<std::string> error;
        // Waits one second past the runtime's own time-out; with no answer by then, the fixed
        // message becomes the error.
        if (future.wait_for(std::chrono::duration<double>(ScriptRuntime::defaultTimeout + 1.0)) ==
            std::future_status::ready) {
          error = future.get();
        } else {
          error = "Script did not finish in time";
        }
        runtime->shutdown();
        runtime.reset();
        return error;
      },
      [this, generation = generation_](std::optional<std::string> error) {
        // Decremented before the staleness check, so dropped answers also stop counting toward
        // `isPending`.
        --inFlight_;
        if (generation != generation_) return;
        ++applied_;
        if (syntaxError_ != error) {
          syntaxError_ = std::move(error);
          emit syntaxErrorChanged();
        }
        emit validated();
      });
}

}  // namespace wirelark
