/*
 * Runs the rule being edited once against a sample message built from the URL, body and phase
 * fields, off the main thread. The setters store a field and emit `changed` only when the value
 * really differs. `run` clears the old output and builds a Sample on a worker, where a private
 * runtime runs it synchronously. The outcome becomes a Result that `deliver` stores on the main
 * thread before emitting `changed` and then `finished`.
 */
#include "app/screens/script_runner_model.h"

#include "app/shell/background.h"
#include "scripting/script_runtime.h"
#include "shared/base/text.h"

namespace wirelark {

ScriptRunnerModel::ScriptRunnerModel(QObject* parent) : QObject(parent) {}

ScriptRunnerModel::~ScriptRunnerModel() = default;

void ScriptRunnerModel::setURL(std::string url) {
  if (url_ == url) return;
  url_ = std::move(url);
  emit changed();
}

void ScriptRunnerModel::setBody(std::string body) {
  if (body_ == body) return;
  body_ = std::move(body);
  emit changed();
}

void ScriptRunnerModel::setPhase(RewritePhase phase) {
  if (phase_ == phase) return;
  phase_ = phase;
  emit changed();
}

std::string ScriptRunnerModel::targetOf(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme != std::string::npos) {
    auto slash = url.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
  }
  return url.starts_with('/') ? url : "/";
}

ScriptRunnerModel::Sample ScriptRunnerModel::sample(const std::string& url, const std::string& body,
                                                    RewritePhase phase) {
  const std::vector<BPHeader> headers{{"Content-Type", "application/json"}};
  Sample sample;
  sample.request.method = phase == RewritePhase::request ? "POST" : "GET";
  sample.request.uri = targetOf(url);
  sample.request.statusCode = 200;
  sample.request.headers = headers;
  // A request-phase sample carries the body on a POST request and leaves `response` empty;
  // otherwise the request keeps no body and the body goes into a response fixed at GET, "/" and
  // 200.
  if (phase == RewritePhase::request) {
    sample.request.body = body;
    return sample;
  }
  RewriteMessage response;
  response.method = "GET";
  response.uri = "/";
  response.statusCode = 200;
  response.headers = headers;
  response.body = body;
  sample.response = std::move(response);
  return sample;
}

ScriptRunnerModel::Result ScriptRunnerModel::resultOf(RewritePhase phase,
                                                      const ScriptOutcome& outcome) {
  Result result;
  result.error = outcome.error;
  // No message in the outcome means the script left the message alone; the error is copied either
  // way, so a result can be both unchanged and failed.
  result.unchanged = !outcome.message.has_value();
  if (!outcome.message) return result;
  const RewriteMessage& message = *outcome.message;
  result.statusLine = phase == RewritePhase::response ? std::to_string(message.statusCode)
                                                      : message.method + " " + message.uri;
  result.headers = message.headers;
  // A body that is not valid UTF-8 is summarised by its size, e.g. 512 such bytes become "512
  // bytes of binary".
  result.body = text::isValidUTF8(message.body)
                    ? message.body
                    : std::to_string(message.body.size()) + " bytes of binary";
  return result;
}

void ScriptRunnerModel::run(const ScriptRule& rule) {
  // Result and logs are emptied before `changed` fires, so listeners see no output from the
  // previous run while this one is in flight.
  isRunning_ = true;
  result_.reset();
  logs_.reset();
  emit changed();
  struct Outcome {
    Result result;
    std::vector<std::string> logs;
  };
  runInBackground(
      this,
      [rule, url = url_, body = body_, phase = phase_] {
        // A runtime of its own, never the engine's: whatever the script does ends with this run.
        auto runtime = std::make_unique<ScriptRuntime>(ScriptRuntime::defaultTimeout, nullptr);
        Sample message = sample(url, body, phase);
        ScriptOutcome outcome =
            runtime->runSync(phase, {rule}, url, std::move(message.request), message.response);
        runtime->shutdown();
        runtime.reset();
        return Outcome{resultOf(phase, outcome), std::move(outcome.logs)};
      },
      [this](Outcome outcome) { deliver(std::move(outcome.result), std::move(outcome.logs)); });
}

void ScriptRunnerModel::deliver(Result result, std::vector<std::string> logs) {
  result_ = std::move(result);
  logs_ = std::move(logs);
  isRunning_ = false;
  emit changed();
  emit finished();
}

}  // namespace wirelark
