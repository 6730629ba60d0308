// The cost of an ordinary regular-expression rewrite of a JSON body, through RewriteEngine::apply,
// as a ratio to ICU's own RegexMatcher::replaceAll on the same body in the same run (both from
// UTF-8 text to UTF-8 text, the way a body arrives and leaves).
//
//   rewrite_regex_bench [--size BYTES] [--iterations N]
//
// Runs alternate between the two so that a busy machine slows both alike; each figure is the
// median of its runs.

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared/rules/rewrite_engine.h"

namespace {

using namespace wirelark;
using Clock = std::chrono::steady_clock;

// An API response of user records, about `bytes` long.
std::string jsonBody(size_t bytes) {
  // The body is one JSON object holding a "users" array; the loop below appends one record per
  // index, each followed by a comma.
  std::string out = "{\"users\":[";
  // Records are appended only while more than 200 bytes remain to the target, so the final size
  // lands near `bytes` rather than on it.
  for (size_t i = 0; out.size() + 200 < bytes; ++i) {
    auto n = std::to_string(i);
    out += R"({"id":)" + n + R"(,"name":"User )" + n + R"(","email":"user)" + n +
           R"(@example.com","isPremium":false,"score":)" + std::to_string(i * 37 % 1000) +
           R"(,"tags":["alpha","beta"],"bio":"Caf\u00e9 regular \u2014 likes tea"},)";
  }
  // Overwrites the comma after the last record with the array's closing bracket.
  out.back() = ']';
  out += "}";
  return out;
}

// One row of the printed table: its label, the ICU pattern, and the replacement, which uses ICU's
// $n group syntax.
struct Workload {
  const char* what;
  const char* pattern;
  const char* replacement;
};

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Takes the vector by value, so the caller's order is untouched. With the default 31 runs, index
// 15 is the exact middle value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// ICU alone: convert, replace every match, convert back.
std::string directReplaceAll(const icu::RegexPattern& pattern, const std::string& body,
                             const icu::UnicodeString& replacement) {
  // ICU calls do nothing while status already holds a failure, so the single check after
  // replaceAll covers both creating the matcher and replacing.
  UErrorCode status = U_ZERO_ERROR;
  // The UTF-8 to UTF-16 conversion, and the conversion back below, are inside the timed work, as
  // they are for apply.
  auto input = icu::UnicodeString::fromUTF8(body);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
  auto replaced = matcher->replaceAll(replacement, status);
  if (U_FAILURE(status)) {
    std::fprintf(stderr, "ICU failed: %s\n", u_errorName(status));
    std::exit(1);
  }
  std::string out;
  replaced.toUTF8String(out);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t size = 1024 * 1024;
  int iterations = 31;
  // Arguments are read as flag and value pairs. Unknown flags, and a flag left last without a
  // value, are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size") == 0) size = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--iterations") == 0) iterations = std::atoi(argv[i + 1]);
  }
  const std::string body = jsonBody(size);
  // Four cases: many matches with a fixed replacement, a capture group reused in the output, a
  // match on every key, and no match at all, which measures scanning alone.
  const Workload workloads[] = {
      {"redact every email", R"("email":"[^"]*")", R"("email":"redacted")"},
      {"flip a flag, keep the key", R"re(("isPremium":)false)re", "$1true"},
      {"rename every key", R"re("(\w+)":)re", R"("x_$1":)"},
      {"no match", R"("internalToken":"[^"]*")", "-"},
  };

  std::printf("body: %zu bytes of JSON, %d runs each, medians\n", body.size(), iterations);
  std::printf("%-28s %12s %12s %8s %10s\n", "workload", "apply ms", "ICU ms", "ratio", "MiB/s");
  for (const auto& workload : workloads) {
    // A single enabled action replaces in the response body with useRegex set, using the
    // workload's pattern as match and its replacement as value.
    RewriteRule rule{.id = "r",
                     .name = workload.what,
                     .pattern = "*",
                     .method = "*",
                     .enabled = true,
                     .actions = {RewriteAction{.id = "a",
                                               .enabled = true,
                                               .phase = RewritePhase::response,
                                               .target = RewriteTarget::body,
                                               .operation = RewriteOperation::replace,
                                               .name = "",
                                               .value = workload.replacement,
                                               .match = workload.pattern,
                                               .useRegex = true}}};
    const std::vector<RewriteRule> rules{rule};
    const RewriteMessage message{.method = "GET",
                                 .uri = "/api/users",
                                 .statusCode = 200,
                                 .headers = {{"Content-Type", "application/json"}},
                                 .body = body};

    // The pattern is compiled once, outside the timing, so only matching and replacing are
    // measured on the ICU side. A bad pattern ends the program with code 1.
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(workload.pattern), 0, where, status));
    if (U_FAILURE(status)) {
      std::fprintf(stderr, "%s: %s\n", workload.pattern, u_errorName(status));
      return 1;
    }
    const auto replacement = icu::UnicodeString::fromUTF8(workload.replacement);

    // Both must give the same body, or the comparison means nothing.
    auto expected = directReplaceAll(*pattern, body, replacement);
    std::vector<RewriteNote> notes;
    auto result = RewriteEngine::apply(rules, RewritePhase::response, "api.example.com",
                                       "/api/users", "GET", message, &notes);
    // An empty result is taken as an unchanged body, which is what the no-match workload must
    // equal.
    std::string actual = result ? result->body : body;
    // Any note also counts as a mismatch, so timing starts only after apply produced ICU's exact
    // output without complaint.
    if (actual != expected || !notes.empty()) {
      std::fprintf(stderr, "%s: the rewrite differs from ICU's%s\n", workload.what,
                   notes.empty() ? "" : (" (" + notes[0].text + ")").c_str());
      return 1;
    }

    std::vector<double> applyRuns;
    std::vector<double> directRuns;
    // Each run times both sides once, so each vector ends up with `iterations` entries.
    for (int run = 0; run < iterations; ++run) {
      auto timeApply = [&] {
        auto start = Clock::now();
        // The timed call passes no notes pointer.
        auto rewritten = RewriteEngine::apply(rules, RewritePhase::response, "api.example.com",
                                              "/api/users", "GET", message);
        applyRuns.push_back(milliseconds(Clock::now() - start));
        return rewritten.has_value();
      };
      auto timeDirect = [&] {
        auto start = Clock::now();
        auto out = directReplaceAll(*pattern, body, replacement);
        directRuns.push_back(milliseconds(Clock::now() - start));
        return out.size();
      };
      // Even runs time apply first and odd runs time ICU first, so neither side always runs right
      // after the other has warmed the caches.
      if (run % 2 == 0) {
        timeApply();
        timeDirect();
      } else {
        timeDirect();
        timeApply();
      }
    }
    double applyMs = median(applyRuns);
    double directMs = median(directRuns);
    // A ratio above 1 means apply is slower than ICU. MiB/s is taken from apply's median: 1 MiB in
    // 4 ms gives 1 / 0.004 = 250.
    std::printf("%-28s %12.2f %12.2f %8.2f %10.1f\n", workload.what, applyMs, directMs,
                applyMs / directMs,
                static_cast<double>(body.size()) / (1024 * 1024) / (applyMs / 1000));
  }
  return 0;
}
