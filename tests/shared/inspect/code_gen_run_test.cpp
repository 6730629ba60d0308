// Runs generated snippets for real against a local recording server and compares what arrived
// with the captured request.
#include <gtest/gtest.h>

#include <filesystem>

#include "shared/recording_server.h"
#include "shared/inspect/code_gen.h"
#include "shared/base/text.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

using testing::RecordedRequest;
using testing::RecordingServer;

// One request to replay. The target is appended to the server origin, and headers are listed in
// the order the snippet must send them. A missing body is compared as an empty one.
struct Original {
  const char* label;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

std::vector<Original> originals(const std::string& origin) {
  return {
      {"get",
       "GET",
       "/search?q=caf%C3%A9&price=$5&tag=a%27b%60c&empty=",
       {{"Host", origin.substr(7)},
        {"Accept", "application/json"},
        {"X-Quote", "it's \"quoted\" $HOME `id` $(id) \\n"}},
       std::nullopt},
      {"json post",
       "POST",
       "/api/items?x=1",
       {{"Content-Type", "application/json"}, {"X-Token", "$(touch pwned) `touch pwned`"}},
       std::string(R"({"name":"O'Brien \"Bob\"","price":"$5 ${HOME}","cmd":"`touch pwned`",)"
                   R"("city":"Zürich 東京 😀","path":"a\\b\\'","nl":"x\ny"})")},
      {"form post",
       "POST",
       "/form",
       {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Form", "a'b\"c"}},
       std::string("name=O%27Brien&note=it's+$HOME+`whoami`+$(id)&city=Z%C3%BCrich&raw=Zürich"
                   "&q=\"x\"")},
      {"binary put",
       "PUT",
       "/upload",
       {{"Content-Type", "application/octet-stream"}},
       std::string("\x00\xff\xfe'$`\x01\n", 9)},
  };
}

// Header names are compared without regard to ASCII case.
std::string lowercase(std::string_view name) { return text::asciiLowercased(name); }

// Every header of the snippet reaches the server with its value, in order; the client library
// may add its own (User-Agent, Accept-Encoding, …).
void expectSameRequest(const Original& original, const RecordedRequest& recorded) {
  // Method, target and body must match exactly.
  EXPECT_EQ(recorded.method, original.method);
  EXPECT_EQ(recorded.target, original.target);
  EXPECT_EQ(recorded.body, original.body.value_or(""));
  // searchFrom only moves forward, so each expected header must appear after the previous match.
  // Extra client headers may sit in between, but swapping two expected headers fails. Headers that
  // CodeGen skips are not expected at all.
  size_t searchFrom = 0;
  for (const auto& [name, value] : original.headers) {
    if (CodeGen::skippedHeaders().contains(lowercase(name))) continue;
    bool found = false;
    for (size_t i = searchFrom; i < recorded.headers.size(); ++i) {
      if (lowercase(recorded.headers[i].first) == lowercase(name)) {
        EXPECT_EQ(recorded.headers[i].second, value) << name;
        searchFrom = i + 1;
        found = true;
        break;
      }
    }
    EXPECT_TRUE(found) << "header " << name << " missing or out of order";
  }
}

// fileName's extension picks how the program treats the file: .mjs makes node run it as an ES
// module, which allows the snippet's top-level await.
struct Runner {
  CodeGen::Language language;
  const char* program;
  const char* fileName;
};

class SnippetRunTest : public ::testing::TestWithParam<Runner> {};

TEST_P(SnippetRunTest, SnippetMakesTheSameRequest) {
  const auto& runner = GetParam();
  // Only a missing node skips the test; any other missing program is a failure.
  if (!testing::programExists(runner.program)) {
    if (std::string_view(runner.program) == "node") {
      GTEST_SKIP() << "node is not installed; the JavaScript snippet cannot be run here";
    }
    FAIL() << runner.program << " is not installed";
  }
  // A fresh folder per run means the pwned check only sees files made by this run's snippets.
  testing::TempDir folder;
  RecordingServer server(folder.path());
  // On a failed start, the recorder's log is printed.
  ASSERT_TRUE(server.started()) << testing::readFile(folder / "recorder.log");

  auto cases = originals(server.origin());
  // The server keeps every request, so after case i it must hold i + 1 requests, and the newest
  // one belongs to this case.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& original = cases[i];
    SCOPED_TRACE(original.label);
    CodeGen::Request request{original.method, server.origin() + original.target, original.headers,
                             original.body};
    auto script = folder / runner.fileName;
    testing::writeFile(script, CodeGen::snippet(request, runner.language));
    // The snippet runs with the folder as its working directory, so a relative file like pwned
    // would land there. Thirty seconds bounds a hung run.
    auto result = testing::runProgram({runner.program, script.string()}, folder.path(),
                                      std::chrono::seconds(30));
    ASSERT_FALSE(result.timedOut);
    // On failure, the script text is printed next to the program's output.
    ASSERT_EQ(result.exitCode, 0) << result.output << "\n" << testing::readFile(script);
    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), i + 1) << result.output;
    expectSameRequest(original, recorded.back());
    // Checked after every case, so the first case to run shell code is the one reported.
    EXPECT_FALSE(std::filesystem::exists(folder / "pwned")) << "the snippet ran shell code";
  }
}

// Both python3 on the path and the system one run, because their requests libraries send str
// bodies differently.
INSTANTIATE_TEST_SUITE_P(
    Languages, SnippetRunTest,
    ::testing::Values(Runner{CodeGen::Language::curl, "bash", "snippet.sh"},
                      Runner{CodeGen::Language::python, "python3", "snippet.py"},
                      // Debian's own requests (urllib3 1.x) sends a str body as Latin-1.
                      Runner{CodeGen::Language::python, "/usr/bin/python3", "snippet.py"},
                      Runner{CodeGen::Language::javascript, "node", "snippet.mjs"}),
    [](const auto& info) {
      // Parameter names must be plain identifiers, so a program path keeps only its last part
      // behind a "system_" prefix.
      std::string name = info.param.program;
      // "/usr/bin/python3" becomes "system_python3".
      if (name.starts_with("/")) name = "system_" + name.substr(name.rfind('/') + 1);
      return name;
    });

// With the method written bare, the shell would run the command substitution in it.
TEST(CodeGenCurlRunTest, HostileMethodIsSentNotRun) {
  testing::TempDir folder;
  RecordingServer server(folder.path());
  ASSERT_TRUE(server.started()) << testing::readFile(folder / "recorder.log");
  // The method carries a $( ) and a backtick substitution, each of which would create a file if
  // the shell ran it.
  CodeGen::Request request{"x$(:>pwned)`:>pwned2`", server.origin() + "/m", {}, std::nullopt};
  testing::writeFile(folder / "snippet.sh", CodeGen::curl(request));
  auto result = testing::runProgram({"bash", (folder / "snippet.sh").string()}, folder.path(),
                                    std::chrono::seconds(30));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  // CodeGen upper-cases the method, so it arrives upper-cased but otherwise exactly as given.
  EXPECT_EQ(recorded[0].method, "X$(:>PWNED)`:>PWNED2`");
  // The file names are checked in both cases, covering the lower-case text given and the
  // upper-cased text that was sent.
  for (auto name : {"pwned", "PWNED", "PWNED2"}) {
    EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
  }
}

TEST(CodeGenCurlRunTest, BracketsInTheUrlReachTheServer) {
  testing::TempDir folder;
  RecordingServer server(folder.path());
  ASSERT_TRUE(server.started());
  // Brackets and braces are curl glob syntax, so the exact target arriving shows that globbing was
  // off.
  CodeGen::Request request{
      "GET", server.origin() + "/list?ids[]=1&ids[]=2&f={x}", {}, std::nullopt};
  testing::writeFile(folder / "snippet.sh", CodeGen::curl(request));
  auto result = testing::runProgram({"bash", (folder / "snippet.sh").string()}, folder.path(),
                                    std::chrono::seconds(30));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].target, "/list?ids[]=1&ids[]=2&f={x}");
}

}  // namespace
}  // namespace wirelark
