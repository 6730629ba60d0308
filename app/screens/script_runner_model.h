#pragma once

#include <QObject>
#include <optional>
#include <string>
#include <vector>

#include "scripting/script_outcome.h"
#include "shared/documents/bp_header.h"
#include "shared/rules/rewrite_message.h"
#include "shared/rules/rewrite_rule.h"
#include "shared/rules/script_rule.h"

namespace wirelark {

// The script editor's test runner: runs the rule being edited once on a sample message and keeps
// what the script did to it. Every run gets a runtime of its own on a worker thread, shut down
// right after, so a script that never returns ends at the runtime's time-out there and the window
// keeps drawing. Never touches the engine, the rules or captured traffic. Main thread.
class ScriptRunnerModel : public QObject {
  Q_OBJECT

 public:
  struct Result {
    std::optional<std::string> error;
    bool unchanged = true;
    // A rewritten response's status code, or a rewritten request's method and target.
    std::optional<std::string> statusLine;
    std::vector<BPHeader> headers;
    // UTF-8 text, or "<n> bytes of binary".
    std::string body;

    bool operator==(const Result&) const = default;
  };

  // The sample message a run hands the script.
  struct Sample {
    RewriteMessage request;
    std::optional<RewriteMessage> response;
  };

  static constexpr std::string_view initialURL = "https://api.example.com/v1/users";
  static constexpr std::string_view initialBody = "{\n  \"isPremium\": false\n}";

  explicit ScriptRunnerModel(QObject* parent = nullptr);
  ~ScriptRunnerModel() override;

  const std::string& url() const { return url_; }
  const std::string& body() const { return body_; }
  RewritePhase phase() const { return phase_; }
  bool isRunning() const { return isRunning_; }
  const std::optional<Result>& result() const { return result_; }
  const std::optional<std::vector<std::string>>& logs() const { return logs_; }

  void setURL(std::string url);
  void setBody(std::string body);
  void setPhase(RewritePhase phase);

  // Returns at once; the result arrives on the main thread (`finished`). A second call while a run
  // is in flight is not refused: the Test pane disables its button instead.
  void run(const ScriptRule& rule);

  // The request target taken from the URL field: after "://", from the first "/" on (query
  // included), "/" when there is none; without "://" the text itself when it starts with "/".
  static std::string targetOf(const std::string& url);
  static Sample sample(const std::string& url, const std::string& body, RewritePhase phase);
  static Result resultOf(RewritePhase phase, const ScriptOutcome& outcome);

 signals:
  void changed();
  void finished();

 private:
  void deliver(Result result, std::vector<std::string> logs);

  std::string url_{initialURL};
  std::string body_{initialBody};
  RewritePhase phase_ = RewritePhase::response;
  bool isRunning_ = false;
  std::optional<Result> result_;
  std::optional<std::vector<std::string>> logs_;
};

}  // namespace wirelark
