/*
 * Decides whether the rewrite rules and scripts in force touch an HTTP/1 message held whole, and
 * applies them. Each transform builds a RewriteMessage from the head and body, runs the matching
 * rewrite rules (collecting notes), and removes a "Content-Encoding" the changed body no longer
 * has. It then gives the message to the script runtime when a script declares that phase. The
 * rules are read again from `context.currentRules` on every call. The completion gets nullopt when
 * nothing changed and there are no notes, an unchanged edit carrying only notes, or a full edit.
 */
#include "core/tap/rule_transforms.h"

#include <charconv>

#include "core/http1/http1_encoder.h"
#include "scripting/script_runtime.h"
#include "shared/base/diag_log.h"
#include "shared/base/text.h"
#include "shared/rules/rewrite_engine.h"

namespace wirelark {

namespace {

// A request without a "Host" header is matched, and named in script URLs, under the context's
// fallback host.
std::string hostOf(const RequestHead& head, const RuleTransforms::Context& context) {
  if (const std::string* host = HTTP1Encoder::headerValue(head.headers, "Host")) return *host;
  return context.fallbackHost;
}

// Keeps only the matching scripts that declare `phase`, as copies, so the list handed to the
// runtime does not point into the compiled rules.
std::vector<ScriptRule> declaringScripts(const CompiledRules& rules, RewritePhase phase,
                                         std::string_view host, std::string_view path,
                                         std::string_view method) {
  std::vector<ScriptRule> out;
  for (const ScriptRule* script : rules.matchingScripts(host, path, method)) {
    if (script->declares(phase)) out.push_back(*script);
  }
  return out;
}

// A body changed under a content coding it no longer has must not be announced as coded.
void dropStaleContentEncoding(RewriteMessage& message, const std::string& originalBody) {
  // Only a changed body loses its coding. For example, a gzip body edited by a rule would
  // otherwise still be announced as gzip. An "identity" value, compared in lowercase, announces no
  // coding and stays.
  if (message.body == originalBody) return;
  auto coding = message.header("Content-Encoding");
  if (coding && text::asciiLowercased(*coding) != "identity") {
    message.removeHeader("Content-Encoding");
  }
}

std::vector<std::string> noteTexts(const std::vector<RewriteNote>& notes) {
  std::vector<std::string> out;
  for (const auto& note : notes) out.push_back(note.text);
  return out;
}

void logOutcome(const ScriptOutcome& outcome) {
  if (outcome.error) DiagLog::log("script", *outcome.error);
  for (const auto& line : outcome.logs) DiagLog::log("script", line);
}

// Version and any other head fields come from the original head; method, target, headers and body
// come from the message. Headers with blank names are dropped on the way.
RequestEdit requestEdit(const RequestHead& head, const RewriteMessage& message) {
  RequestEdit edit;
  edit.head = head;
  edit.head.method = message.method;
  edit.head.target = message.uri;
  edit.head.headers = RuleTransforms::headers(message.headers);
  edit.body = message.body;
  return edit;
}

ResponseEdit responseEdit(const ResponseHead& head, const RewriteMessage& message) {
  ResponseEdit edit;
  edit.head = head;
  // The reason phrase is replaced only when the status changed, so an unchanged 200 keeps whatever
  // phrase the origin sent. A change to 404 takes the encoder's phrase for 404.
  if (edit.head.statusCode != message.statusCode) {
    edit.head.statusCode = static_cast<int>(message.statusCode);
    edit.head.reasonPhrase = std::string(HTTP1Encoder::reasonPhrase(edit.head.statusCode));
  }
  edit.head.headers = RuleTransforms::headers(message.headers);
  edit.body = message.body;
  return edit;
}

// An edit that changes nothing but carries what a rule could not do.
template <typename Edit>
std::optional<Edit> notesOnly(std::vector<std::string> notes) {
  // Without notes there is nothing to report, and the caller sees no edit at all.
  if (notes.empty()) return std::nullopt;
  Edit edit;
  edit.changed = false;
  edit.notes = std::move(notes);
  return edit;
}

}  // namespace

RewriteMessage RuleTransforms::message(const RequestHead& head, const std::string& body) {
  RewriteMessage message;
  message.method = head.method;
  message.uri = head.target;
  // A request message has no status; 200 fills the field.
  message.statusCode = 200;
  for (const auto& header : head.headers) message.headers.push_back({header.name, header.value});
  message.body = body;
  return message;
}

RewriteMessage RuleTransforms::message(const ResponseHead& head, const std::string& body) {
  RewriteMessage message;
  // A response message has no method or URI of its own; these fill the fields. Response rules are
  // chosen by the request's host, target and method, not by these.
  message.method = "GET";
  message.uri = "/";
  message.statusCode = head.statusCode;
  for (const auto& header : head.headers) message.headers.push_back({header.name, header.value});
  message.body = body;
  return message;
}

std::vector<HeaderPair> RuleTransforms::headers(const std::vector<BPHeader>& headers) {
  std::vector<HeaderPair> out;
  out.reserve(headers.size());
  for (const auto& header : headers) {
    // A name made only of whitespace or newlines cannot be written as a header line, so the pair
    // is skipped.
    if (text::trimWhitespaceAndNewlines(header.name).empty()) continue;
    out.push_back({header.name, header.value});
  }
  return out;
}

bool RuleTransforms::needsIdentityEncoding(const RequestHead& head, const Context& context) {
  // With no "Accept-Encoding" there is nothing to remove. Otherwise the answer is yes when a
  // response rewrite rule taking part needs the body, or when any script declares the response
  // phase.
  if (!HTTP1Encoder::headerValue(head.headers, "Accept-Encoding")) return false;
  auto rules = context.currentRules();
  std::string host = hostOf(head, context);
  if (RewriteEngine::needsBody(rules->rewriteRulesTakingPart(host, head.target, head.method),
                               RewritePhase::response)) {
    return true;
  }
  return !declaringScripts(*rules, RewritePhase::response, host, head.target, head.method).empty();
}

bool RuleTransforms::shouldTransformRequest(const RequestHead& head, const Context& context) {
  auto rules = context.currentRules();
  std::string host = hostOf(head, context);
  // Removing "Accept-Encoding" alone is a change to the request, so a request with no request rule
  // or script may still need transforming.
  if (rules->anyRewrite(RewritePhase::request, host, head.target, head.method)) return true;
  if (!declaringScripts(*rules, RewritePhase::request, host, head.target, head.method).empty()) {
    return true;
  }
  return needsIdentityEncoding(head, context);
}

bool RuleTransforms::shouldTransformResponse(const std::optional<RequestHead>& request,
                                             const ResponseHead& response, const Context& context,
                                             std::size_t bodyLimit) {
  // Without the request head there is no host, target or method to match response rules on.
  if (!request) return false;
  // A declared length above `bodyLimit` means the body would not be held, so the response is left
  // alone. Only a leading '+' is stripped. "-5" parses as negative and fails `value >= 0`, and
  // text that is not a whole number fails the parse. Either way the rule checks below still
  // decide. Example: "+9000000" against a limit of 8388608 returns false.
  if (const std::string* length = HTTP1Encoder::headerValue(response.headers, "Content-Length")) {
    long long value = 0;
    std::string_view digits = *length;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      digits.remove_prefix(digits.front() == '+' ? 1 : 0);
    }
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc() && end == digits.data() + digits.size() && value >= 0 &&
        static_cast<unsigned long long>(value) > bodyLimit) {
      return false;
    }
  }
  auto rules = context.currentRules();
  std::string host = hostOf(*request, context);
  if (rules->anyRewrite(RewritePhase::response, host, request->target, request->method)) {
    return true;
  }
  return !declaringScripts(*rules, RewritePhase::response, host, request->target, request->method)
              .empty();
}

void RuleTransforms::transformRequest(const RequestHead& head, const std::string& body,
                                      const Context& context,
                                      std::function<void(std::optional<RequestEdit>)> completion) {
  auto rules = context.currentRules();
  std::string host = hostOf(head, context);
  RewriteMessage message = RuleTransforms::message(head, body);
  bool changed = false;
  // Removed before the rewrite rules run, so a rule that sets the header again has the last word.
  if (needsIdentityEncoding(head, context)) {
    message.removeHeader("Accept-Encoding");
    changed = true;
  }
  std::vector<RewriteNote> notes;
  if (auto rewritten =
          RewriteEngine::apply(rules->rewriteRulesTakingPart(host, head.target, head.method),
                               RewritePhase::request, message, &notes)) {
    message = std::move(*rewritten);
    changed = true;
  }
  // Compared against the body as received, so any body change by the rules counts.
  dropStaleContentEncoding(message, body);
  // Scripts are matched on the method and URI as the rules left them, not as the client sent them.
  auto scripts = declaringScripts(*rules, RewritePhase::request, host, message.uri, message.method);
  // A missing runtime is treated like having no scripts, and the rule result is delivered at once.
  std::shared_ptr<ScriptRuntime> runtime = scripts.empty() ? nullptr : context.runtime();
  if (!runtime) {
    std::optional<RequestEdit> edit;
    if (changed) {
      edit = requestEdit(head, message);
      edit->notes = noteTexts(notes);
    } else {
      edit = notesOnly<RequestEdit>(noteTexts(notes));
    }
    completion(std::move(edit));
    return;
  }
  std::string url = context.scheme + "://" + host + message.uri;
  runtime->run(RewritePhase::request, scripts, url, message, std::nullopt,
               [head, body, message, changed, notes = noteTexts(notes),
                completion = std::move(completion)](ScriptOutcome outcome) {
                 logOutcome(outcome);
                 // A script's message replaces the rule result wholly, and an edit is delivered
                 // whether or not it differs from the original.
                 if (outcome.message) {
                   RewriteMessage scripted = std::move(*outcome.message);
                   dropStaleContentEncoding(scripted, body);
                   RequestEdit edit = requestEdit(head, scripted);
                   edit.notes = notes;
                   completion(std::move(edit));
                   return;
                 }
                 // The script returned no message, so the rule result stands, or only its notes.
                 if (!changed) {
                   completion(notesOnly<RequestEdit>(notes));
                   return;
                 }
                 RequestEdit edit = requestEdit(head, message);
                 edit.notes = notes;
                 completion(std::move(edit));
               });
}

void RuleTransforms::transformResponse(
    const std::optional<RequestHead>& request, const ResponseHead& response,
    const std::string& body, const Context& context,
    std::function<void(std::optional<ResponseEdit>)> completion) {
  // Without the request head no rule can be matched, so nothing is edited.
  if (!request) {
    completion(std::nullopt);
    return;
  }
  auto rules = context.currentRules();
  std::string host = hostOf(*request, context);
  RewriteMessage message = RuleTransforms::message(response, body);
  bool changed = false;
  std::vector<RewriteNote> notes;
  if (auto rewritten = RewriteEngine::apply(
          rules->rewriteRulesTakingPart(host, request->target, request->method),
          RewritePhase::response, message, &notes)) {
    message = std::move(*rewritten);
    changed = true;
  }
  dropStaleContentEncoding(message, body);
  // Response scripts match on the request as sent upstream, which is the same request the rules
  // were matched on above.
  auto scripts =
      declaringScripts(*rules, RewritePhase::response, host, request->target, request->method);
  std::shared_ptr<ScriptRuntime> runtime = scripts.empty() ? nullptr : context.runtime();
  if (!runtime) {
    std::optional<ResponseEdit> edit;
    if (changed) {
      edit = responseEdit(response, message);
      edit->notes = noteTexts(notes);
    } else {
      edit = notesOnly<ResponseEdit>(noteTexts(notes));
    }
    completion(std::move(edit));
    return;
  }
  std::string url = context.scheme + "://" + host + request->target;
  // Response scripts see the request as context, without its body, alongside the response message
  // they may change.
  RewriteMessage requestMessage = RuleTransforms::message(*request, std::string());
  runtime->run(RewritePhase::response, scripts, url, requestMessage, message,
               [response, body, message, changed, notes = noteTexts(notes),
                completion = std::move(completion)](ScriptOutcome outcome) {
                 logOutcome(outcome);
                 if (outcome.message) {
                   RewriteMessage scripted = std::move(*outcome.message);
                   dropStaleContentEncoding(scripted, body);
                   ResponseEdit edit = responseEdit(response, scripted);
                   edit.notes = notes;
                   completion(std::move(edit));
                   return;
                 }
                 if (!changed) {
                   completion(notesOnly<ResponseEdit>(notes));
                   return;
                 }
                 ResponseEdit edit = responseEdit(response, message);
                 edit.notes = notes;
                 completion(std::move(edit));
               });
}

}  // namespace wirelark
