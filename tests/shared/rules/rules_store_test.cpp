/*
 * Tests that RulesStore loads and saves the CaptureRules document in config.json under the shared
 * root, and that CaptureRules encodes, decodes and clamps its breakpoint time-out. RulesStoreTest
 * builds on SharedRootTest, whose root() folder holds the document. The tests write raw text
 * there, call load or save, and compare both the file's bytes and the decoded rules. One test runs
 * this binary again as a child, and the childObserver initializer turns that child into a
 * notification listener before any test runs, so a save can be checked to reach another process.
 */
#include "shared/rules/rules_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "shared/base/app_constants.h"
#include "shared/base/darwin_notify.h"
#include "shared/base/file_io.h"
#include "shared/base/shared_storage.h"
#include "support/child_process.h"
#include "support/shared_root.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Re-executed as a child process, this binary observes configDidChange, says "ready" on stdout
// and exits 0 once the notification arrives (1 when it never does).
const bool childObserver = [] {
  // Only a child started with this variable takes the observer role; in a normal run the
  // initializer returns false and the tests run as usual.
  if (!std::getenv("WIRELARK_TEST_OBSERVE_CONFIG")) return false;
  std::atomic<bool> heard{false};
  // Observing starts before "ready" is written, so the parent's save, made only after it reads
  // "ready", cannot be missed.
  auto token = DarwinNotify::observe(AppConstants::Notify::configDidChange, [&] { heard = true; });
  (void)!::write(STDOUT_FILENO, "ready\n", 6);
  // The 20 s cap is shorter than the parent's 60 s wait, so a child that never hears the post
  // exits with 1 and the parent reports a clear failure instead of timing out.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!heard && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  DarwinNotify::stop(token);
  // _Exit ends the process without running static destructors or atexit handlers, so the child
  // never reaches the test runner.
  std::_Exit(heard ? 0 : 1);
}();

// Every rule kind, every top-level key, written by hand in the stored form: compact, keys in
// field order, slashes escaped, non-ASCII as is, control characters as escapes.
const std::string handWrittenConfig =
    R"({"blockList":["ads.test","shop.test\/ads\/*",""],)"
    R"("allowList":[],)"
    R"("noCacheList":["api.shop.test"],)"
    R"("noCacheAll":false,)"
    R"("mapLocalRules":[{"id":"0B6F5E7A-3C2D-4E8F-9A1B-2C3D4E5F6A7B","pattern":"shop.test\/api\/user",)"
    R"("method":"GET","statusCode":200,"contentType":"application\/json",)"
    R"("bodyText":"{\"name\":\"Zoë\",\"tab\":\"\t\"}\n","enabled":true,)"
    R"("headers":[{"name":"X-Mock","value":"1"},{"name":"Set-Cookie","value":"a=1"}]},)"
    R"({"id":"L2","pattern":"*","method":"*","statusCode":503,"contentType":"","bodyText":"",)"
    R"("enabled":false,"headers":[]}],)"
    R"("breakpointRequestList":["pay.test\/checkout"],)"
    R"("breakpointResponseList":["\/api\/*"],)"
    R"("breakpointTimeoutSeconds":45.5,)"
    R"("sslProxyingAll":false,)"
    R"("sslProxyingList":["shop.test","*.cdn.test"],)"
    R"("sslProxyingApps":["org.mozilla.firefox"],)"
    R"("mapRemoteRules":[{"id":"R1","pattern":"shop.test\/v1\/*","method":"*","enabled":true,)"
    R"("destination":"http:\/\/localhost:3000\/v2","preservePath":true,"preserveQuery":false,)"
    R"("preserveHostHeader":false}],)"
    R"("rewriteRules":[{"id":"W1","name":"Strip cookies","pattern":"*.shop.test","method":"POST",)"
    R"("enabled":true,"actions":[{"id":"A1","enabled":true,"phase":"request","target":"header",)"
    R"("operation":"remove","name":"Cookie","value":"","match":"","useRegex":false},)"
    R"({"id":"A2","enabled":false,"phase":"response","target":"body","operation":"replace",)"
    R"("name":"","value":"$1!","match":"(\\w+)\u0001","useRegex":true}]}],)"
    R"("scripts":[{"id":"S1","name":"Auth","pattern":"api.test","method":"*","enabled":true,)"
    R"("source":"function onRequest(context, url, request) {\n  return request;\n}",)"
    R"("handlesRequest":true,"handlesResponse":false}],)"
    R"("networkCondition":{"enabled":true,"presetID":"custom","downloadKbps":64,"uploadKbps":32,)"
    R"("latencyMs":900,"hostPatterns":["slow.test"]},)"
    R"("http2Enabled":false,"unverifiedOriginHosts":["dev.test","*.local.test"]})";

class RulesStoreTest : public testing::SharedRootTest {
 protected:
  fs::path configFile() const { return root() / "config.json"; }
  // Collects the copies kept of an unreadable document by their "config.json.bad-" prefix;
  // directory order is unspecified, so callers rely only on the count or on a single entry.
  std::vector<fs::path> keptDamagedFiles() const {
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(root())) {
      if (entry.path().filename().string().starts_with("config.json.bad-")) {
        kept.push_back(entry.path());
      }
    }
    return kept;
  }
};

// The round trip is byte for byte: the saved file must equal the hand-written text, which pins the
// stored form (key order, escapes, compact layout) as well as the values; ASSERT_NE first rules
// out a silent fall-back to the defaults.
TEST_F(RulesStoreTest, HandWrittenConfigWithEveryRuleKindLoadsAndSavesBackIdentically) {
  testing::writeFile(configFile(), handWrittenConfig);
  CaptureRules rules = RulesStore::load();
  ASSERT_NE(rules, CaptureRules());
  ASSERT_EQ(rules.mapLocalRules.size(), 2u);
  // The JSON escapes for quote, tab and newline decode to the real characters, and the raw ë stays
  // as its UTF-8 bytes.
  EXPECT_EQ(rules.mapLocalRules[0].bodyText, "{\"name\":\"Zoë\",\"tab\":\"\t\"}\n");
  EXPECT_EQ(rules.mapRemoteRules.at(0).destination, "http://localhost:3000/v2");
  EXPECT_EQ(rules.rewriteRules.at(0).actions.at(1).match, "(\\w+)\x01");
  EXPECT_EQ(rules.scripts.at(0).handlesResponse, false);
  EXPECT_EQ(rules.networkCondition.latencyMs, 900);
  // A fractional time-out survives loading and is written back as 45.5, not rounded.
  EXPECT_EQ(rules.breakpointTimeoutSeconds, 45.5);
  EXPECT_FALSE(rules.http2Enabled);
  EXPECT_EQ(rules.unverifiedOriginHosts, (std::vector<std::string>{"dev.test", "*.local.test"}));

  RulesStore::save(rules);
  EXPECT_EQ(testing::readFile(configFile()), handWrittenConfig);
  // A readable file is replaced without keeping a bad- copy of it.
  EXPECT_TRUE(keptDamagedFiles().empty());
  EXPECT_EQ(RulesStore::load(), rules);
}

// The map-local editor stores any integer typed as a status code; the document keeps it and
// every other rule instead of failing to save or loading as the defaults.
TEST_F(RulesStoreTest, StatusCodeOutsideTheHTTPRangeIsStoredAndReadBack) {
  CaptureRules rules;
  rules.blockList = {"ads.test"};
  // Neither 0 nor 700 is an HTTP status; the file must still hold 700 as written, and both rules
  // must load back.
  rules.mapLocalRules = {MapLocalRule("L", "shop.test", "*", 0, "", "", true, {}),
                         MapLocalRule("M", "shop.test/x", "GET", 700, "", "", true, {})};
  RulesStore::save(rules);
  EXPECT_NE(testing::readFile(configFile()).find(R"("statusCode":700)"), std::string::npos);
  EXPECT_EQ(RulesStore::load(), rules);
}

// One save is checked three ways: another process hears configDidChange, the file's mode is 0600,
// and config.json is the only entry left in the root.
TEST_F(RulesStoreTest, SaveWritesAPrivateFileAtomicallyAndPostsToAnotherProcess) {
  // The child shares this process's notification folder.
  std::string runtimeVar =
      "XDG_RUNTIME_DIR=" + DarwinNotify::folder().parent_path().parent_path().string();
  testing::ChildProcess::Options options;
  options.environment = {"WIRELARK_TEST_OBSERVE_CONFIG=1", runtimeVar};
  testing::ChildProcess observer({testing::ChildProcess::self()}, options);
  // Saving only after "ready" guarantees the child's observer is in place; the child's output is
  // printed if it never says so.
  ASSERT_TRUE(
      observer.readUntil([](const std::string& out) { return out.ends_with("ready\n"); }, 60s))
      << observer.output();

  CaptureRules rules;
  rules.blockList = {"ads.test"};
  RulesStore::save(rules);

  // If the child still runs after 60 s the assertion stops the test and the ChildProcess
  // destructor kills it.
  ASSERT_TRUE(observer.waitFor(60s));
  EXPECT_EQ(observer.exitCode(), 0) << "the child never heard the save";

  struct stat info {};
  ASSERT_EQ(::stat(configFile().c_str(), &info), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(RulesStore::load(), rules);
  // Nothing but the document is left behind: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);
}

TEST_F(RulesStoreTest, WrongTypedKeyLoadsDefaultsAndTheDamagedFileSurvivesTheNextSave) {
  const std::string damaged =
      R"({"blockList":["ads.test"],"noCacheAll":true,"http2Enabled":"yes"})";
  testing::writeFile(configFile(), damaged);
  EXPECT_EQ(RulesStore::load(), CaptureRules());
  EXPECT_EQ(testing::readFile(configFile()), damaged) << "loading leaves the file alone";

  CaptureRules edited;
  edited.noCacheAll = true;
  // Saving over an unreadable document first keeps it as config.json.bad- plus a time stamp, then
  // writes the new document.
  RulesStore::save(edited);
  auto kept = keptDamagedFiles();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testing::readFile(kept[0]), damaged);
  // config.json.bad-YYYYMMDDTHHMMSSZ
  EXPECT_EQ(kept[0].filename().string().size(), std::string("config.json.bad-").size() + 16);
  EXPECT_EQ(RulesStore::load(), edited);

  RulesStore::save(edited);  // a readable file is simply replaced
  // Still one: the second save found a readable file and kept no copy.
  EXPECT_EQ(keptDamagedFiles().size(), 1u);
}

// A top-level key that is missing or null takes its default and unknown keys are ignored, but a
// present key of the wrong type or any bad element discards everything. Examples: a map-local
// element without "enabled", a rewrite action with phase "Request" (case matters), or a
// networkCondition that is an array.
TEST_F(RulesStoreTest, ReadsEachTopLevelKeyTolerantlyAndEveryElementStrictly) {
  // The rules are taken by value, so each case changes its own copy of the defaults.
  auto withKey = [](CaptureRules rules, auto change) {
    change(rules);
    return rules;
  };
  struct Case {
    std::string file;
    CaptureRules expected;
  };
  const Case cases[] = {
      {"", CaptureRules()},
      {"not json", CaptureRules()},
      {"[]", CaptureRules()},
      {"{}", CaptureRules()},
      {R"({"noCacheAll":true})", withKey(CaptureRules(), [](auto& r) { r.noCacheAll = true; })},
      {R"({"blockList":null,"allowList":["a"],"networkCondition":null,"unknown":{"x":1}})",
       withKey(CaptureRules(), [](auto& r) { r.allowList = {"a"}; })},
      {R"({"breakpointTimeoutSeconds":30})",
       withKey(CaptureRules(), [](auto& r) { r.breakpointTimeoutSeconds = 30; })},
      {R"({"networkCondition":{"enabled":true}})",
       withKey(CaptureRules(), [](auto& r) { r.networkCondition.enabled = true; })},
      // One wrong value anywhere discards the whole document.
      {R"({"allowList":["a"],"http2Enabled":"true"})", CaptureRules()},
      {R"({"allowList":["a"],"blockList":"ads.test"})", CaptureRules()},
      {R"({"allowList":["a"],"blockList":[1]})", CaptureRules()},
      {R"({"allowList":["a"],"breakpointTimeoutSeconds":"120"})", CaptureRules()},
      {R"({"allowList":["a"],"mapLocalRules":[{"id":"x","pattern":"p","statusCode":200,)"
       R"("contentType":"","bodyText":""}]})",
       CaptureRules()},
      {R"({"allowList":["a"],"mapLocalRules":[{"id":"x","pattern":"p","statusCode":"404",)"
       R"("contentType":"","bodyText":"","enabled":true}]})",
       CaptureRules()},
      {R"({"allowList":["a"],"mapRemoteRules":[{"pattern":"p"}]})", CaptureRules()},
      {R"({"allowList":["a"],"rewriteRules":[{"id":"w","pattern":"p","actions":[{"id":"a",)"
       R"("phase":"Request"}]}]})",
       CaptureRules()},
      {R"({"allowList":["a"],"scripts":[{"id":"s"}]})", CaptureRules()},
      {R"({"allowList":["a"],"networkCondition":{"latencyMs":"200"}})", CaptureRules()},
      {R"({"allowList":["a"],"networkCondition":[]})", CaptureRules()},
  };
  for (const auto& c : cases) {
    // Any failure in this iteration prints the file text it came from.
    SCOPED_TRACE(c.file);
    // Each case overwrites the same file, so no case depends on another.
    testing::writeFile(configFile(), c.file);
    EXPECT_EQ(RulesStore::load(), c.expected);
  }
}

// Two saves that fail, and neither may write or post: with no root save throws StoreError
// noAppGroup, and with rules that cannot be written as JSON it throws json::WriteError.
TEST_F(RulesStoreTest, WithoutARootLoadGivesDefaultsAndSaveFailsWithoutWritingOrPosting) {
  std::atomic<int> posted{0};
  // Counts every configDidChange post in this process from before either save.
  auto token = DarwinNotify::observe(AppConstants::Notify::configDidChange, [&] { ++posted; });
  // Without a root, load still returns the defaults instead of throwing.
  SharedStorage::setRoot(std::nullopt);
  EXPECT_EQ(RulesStore::load(), CaptureRules());
  try {
    RulesStore::save(CaptureRules());
    // Reached only if save returned normally.
    FAIL() << "save without a root succeeded";
  } catch (const RulesStore::StoreError& error) {
    EXPECT_EQ(error, RulesStore::StoreError(RulesStore::StoreError::Code::noAppGroup));
  }

  // A document that cannot be written as JSON leaves the old file as it was.
  SharedStorage::setRoot(root());
  testing::writeFile(configFile(), "{}");
  CaptureRules broken;
  // Infinity has no JSON number form, so writing fails; the test expects the failure before the
  // old file is touched.
  broken.breakpointTimeoutSeconds = std::numeric_limits<double>::infinity();
  EXPECT_THROW(RulesStore::save(broken), json::WriteError);
  EXPECT_EQ(testing::readFile(configFile()), "{}");
  std::this_thread::sleep_for(100ms);  // a stray post would have arrived by now
  EXPECT_EQ(posted, 0);
  DarwinNotify::stop(token);
  // Only config.json remains: the failed write left no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);
}

// Fixes the default document's exact encoded text, including a 120 s time-out, SSL proxying of
// everything, HTTP/2 on and the 3g network preset, and checks that decoding that text gives the
// defaults back.
TEST(CaptureRulesDocument, DefaultDocumentAndItsStoredForm) {
  CaptureRules rules;
  EXPECT_EQ(rules.encoded(),
            R"({"blockList":[],"allowList":[],"noCacheList":[],"noCacheAll":false,)"
            R"("mapLocalRules":[],"breakpointRequestList":[],"breakpointResponseList":[],)"
            R"("breakpointTimeoutSeconds":120,"sslProxyingAll":true,"sslProxyingList":[],)"
            R"("sslProxyingApps":[],"mapRemoteRules":[],"rewriteRules":[],"scripts":[],)"
            R"("networkCondition":{"enabled":false,"presetID":"3g","downloadKbps":780,)"
            R"("uploadKbps":330,"latencyMs":200,"hostPatterns":[]},"http2Enabled":true,)"
            R"("unverifiedOriginHosts":[]})");
  EXPECT_EQ(CaptureRules::decode(rules.encoded()), rules);

  CaptureRules notANumber;
  notANumber.breakpointTimeoutSeconds = std::nan("");
  // A NaN time-out makes a document compare unequal even to itself, as NaN does under ==.
  EXPECT_NE(notANumber, notANumber);
}

// breakpointTimeout() turns seconds into milliseconds: 0.25 gives 250 ms, zero, negatives and NaN
// give 0, and anything too large, up to infinity, gives maxBreakpointTimeout.
TEST(CaptureRulesDocument, BreakpointTimeoutIsClampedToAUsableDuration) {
  struct Case {
    double seconds;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {120, 120s},
      {0.25, 250ms},
      {0, 0ms},
      {-5, 0ms},
      {std::nan(""), 0ms},
      {1e300, CaptureRules::maxBreakpointTimeout},
      {std::numeric_limits<double>::infinity(), CaptureRules::maxBreakpointTimeout},
  };
  for (const auto& c : cases) {
    CaptureRules rules;
    rules.breakpointTimeoutSeconds = c.seconds;
    EXPECT_EQ(rules.breakpointTimeout(), c.expected) << c.seconds;
  }
  // A deadline built from the longest time-out still lies in the future.
  auto now = std::chrono::steady_clock::now();
  // A maximum near the clock's range would overflow when added to now and compare below it.
  EXPECT_GT(now + CaptureRules::maxBreakpointTimeout, now);
}

}  // namespace
}  // namespace wirelark
