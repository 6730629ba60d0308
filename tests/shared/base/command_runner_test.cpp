#include "shared/base/command_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shared/base/unique_fd.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;

CommandResult shell(const std::string& script, std::chrono::milliseconds timeout = 10s) {
  return ProcessRunner(timeout).run("/bin/sh", {"-c", script});
}

struct ExitCase {
  const char* name;
  const char* script;
  int32_t status;
  std::string standardOutput;
  std::string standardError;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ProcessRunnerExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ProcessRunnerExit, ReportsStatusAndBothOutputs) {
  const auto& c = GetParam();
  auto result = shell(c.script);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.succeeded(), c.status == 0);
  EXPECT_EQ(result.standardOutput, c.standardOutput);
  EXPECT_EQ(result.standardError, c.standardError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessRunnerExit,
    ::testing::Values(ExitCase{"Success", "printf 'out'; printf 'err' >&2", 0, "out", "err"},
                      ExitCase{"NonZeroExit", "echo listed; echo 'No such schema' >&2; exit 3", 3,
                               "listed\n", "No such schema\n"},
                      ExitCase{"KilledBySignal", "kill -TERM $$", 128 + SIGTERM, "", ""},
                      ExitCase{"InvalidUTF8BecomesReplacementCharacter", "printf 'a\\377b'", 0,
                               "a\xEF\xBF\xBD"
                               "b",
                               ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessRunner, ReadsLargeOutputOnBothPipesAtOnce) {
  // Each stream is several times a pipe's buffer, and standard error fills first: a runner that
  // read standard output to its end before touching standard error would wait for ever.
  auto result = shell(
      "head -c 400000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o;"
      "i=0; while [ $i -lt 200 ]; do printf '%0999d\\n' 1; printf '%0999d\\n' 2 >&2;"
      " i=$((i+1)); done; exit 7");
  EXPECT_EQ(result.status, 7);
  ASSERT_EQ(result.standardOutput.size(), 300000u + 200u * 1000u);
  ASSERT_EQ(result.standardError.size(), 400000u + 200u * 1000u);
  EXPECT_EQ(result.standardOutput.find_first_not_of('o'), 300000u);
  EXPECT_EQ(result.standardError.find_first_not_of('e'), 400000u);
}

TEST(ProcessRunner, KillsToolThatRunsPastItsTimeOutWithWhatItStarted) {
  // The backgrounded sleep holds both pipes too; the whole group goes, so the run still ends. The
  // time-out leaves a busy machine ample time to start the shell and run its echoes.
  auto result = shell("echo started; echo warming >&2; sleep 30 & sleep 30", 2s);
  EXPECT_EQ(result.status, ProcessRunner::timedOutStatus);
  EXPECT_FALSE(result.succeeded());
  EXPECT_EQ(result.standardOutput, "started\n");
  EXPECT_EQ(result.standardError.rfind("warming\n", 0), 0u);
  EXPECT_NE(result.standardError.find("timed out"), std::string::npos);
}

TEST(ProcessRunner, ToolThatCannotStartGivesMinusOneAndTheReason) {
  testing::TempDir dir;
  auto missing = (dir / "no-such-tool").string();
  auto result = ProcessRunner().run(missing, {"-listallnetworkservices"});
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_NE(result.standardError.find("no-such-tool"), std::string::npos);
  EXPECT_NE(result.standardError.find("No such file"), std::string::npos);

  testing::writeFile(dir / "not-executable", "#!/bin/sh\necho hi\n");
  result = ProcessRunner().run((dir / "not-executable").string(), {});
  EXPECT_EQ(result.status, -1);
  EXPECT_NE(result.standardError.find("Permission denied"), std::string::npos);
}

TEST(ProcessRunner, PassesArgumentsUnchangedWithoutAShell) {
  std::vector<std::string> arguments = {"%s|\n",           "Wi-Fi 2", "it's \"quoted\"",
                                        "$HOME; rm -rf x", "",        "*"};
  auto result = ProcessRunner().run("/usr/bin/printf", arguments);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.standardOutput, "Wi-Fi 2|\nit's \"quoted\"|\n$HOME; rm -rf x|\n|\n*|\n");
}

TEST(ProcessRunner, ChildInheritsEnvironmentButNotTheSignalState) {
  testing::ScopedEnv probe("WIRELARK_RUNNER_PROBE", "from parent");
  auto env = shell("printf '%s' \"$WIRELARK_RUNNER_PROBE\"");
  EXPECT_EQ(env.standardOutput, "from parent");

  // The process ignores SIGPIPE and this thread blocks SIGTERM, as the proxy guard's process does.
  struct sigaction previousPipe {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previousPipe);
  sigset_t blocked;
  sigset_t previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);

  auto state = ProcessRunner().run("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});

  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  sigaction(SIGPIPE, &previousPipe, nullptr);
  EXPECT_EQ(state.status, 0);
  ASSERT_EQ(state.standardOutput.size(), 50u) << state.standardOutput;
  EXPECT_EQ(state.standardOutput.substr(0, 24), "SigBlk:\t0000000000000000");
  // glibc's posix_spawn leaves its own two internal real-time signals ignored (signals 32 and 33);
  // every standard signal must be back at its default.
  auto ignored = std::stoull(state.standardOutput.substr(33, 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffull, 0u) << state.standardOutput;
}

TEST(ProcessRunner, DoesNotLeakDescriptorsToTheTool) {
  testing::TempDir dir;
  auto path = dir / "held-open";
  testing::writeFile(path, "x");
  // Opened without close-on-exec, as a careless library might, at a number no shell uses.
  UniqueFd opened(::open(path.c_str(), O_RDONLY));
  ASSERT_TRUE(opened.valid());
  UniqueFd held(::fcntl(opened.get(), F_DUPFD, 57));
  opened.reset();
  ASSERT_EQ(held.get(), 57);
  auto result = shell("if [ -e /proc/$$/fd/57 ]; then echo leaked; else echo closed; fi");
  EXPECT_EQ(result.standardOutput, "closed\n");
}

}  // namespace
}  // namespace wirelark
