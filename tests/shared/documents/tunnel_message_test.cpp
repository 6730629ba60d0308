/*
 * Checks the JSON coding of tunnel commands. Each message encodes as an object with one member
 * named after the command, and its value holds the command's fields. setCaptureEnabled keeps its
 * flag under "_0". decode throws TunnelCodingError whose kind says what failed. encoded throws
 * invalidValue for text that is not UTF-8. A round trip through both must give an equal message.
 */
#include "shared/documents/tunnel_message.h"

#include <gtest/gtest.h>

#include "shared/documents/tunnel_coding_error.h"

namespace wirelark {
namespace {

using Kind = TunnelCodingError::Kind;
using M = TunnelMessage;

// ResumeBreakpoint's fields go id, headers, bodyBase64, method, path, statusCode. Absent optionals
// are left out, but an empty header vector is still written as [].
TEST(TunnelMessageTest, EncodesEachCommandAsOneMemberObject) {
  struct Case {
    TunnelMessage message;
    const char* json;
  } cases[] = {
      {{M::GetStatus{}}, R"({"getStatus":{}})"},
      {{M::ReloadConfig{}}, R"({"reloadConfig":{}})"},
      {{M::FlushBuffers{}}, R"({"flushBuffers":{}})"},
      {{M::SetCaptureEnabled{true}}, R"({"setCaptureEnabled":{"_0":true}})"},
      {{M::SetCaptureEnabled{false}}, R"({"setCaptureEnabled":{"_0":false}})"},
      {{M::ClearCapture{}}, R"({"clearCapture":{}})"},
      {{M::ResumeBreakpoint{"A-1", std::vector<BPHeader>{{"X-A", "1"}, {"x-a", "2"}},
                            "aGk=", "POST", "/p?q=1", 201}},
       R"({"resumeBreakpoint":{"id":"A-1","headers":[{"name":"X-A","value":"1"},{"name":"x-a","value":"2"}],)"
       R"("bodyBase64":"aGk=","method":"POST","path":"\/p?q=1","statusCode":201}})"},
      {{M::ResumeBreakpoint{"A-2", {}, {}, {}, {}, {}}}, R"({"resumeBreakpoint":{"id":"A-2"}})"},
      {{M::ResumeBreakpoint{"A-3", std::vector<BPHeader>{}, {}, {}, {}, -1}},
       R"({"resumeBreakpoint":{"id":"A-3","headers":[],"statusCode":-1}})"},
      {{M::DropBreakpoint{"B"}}, R"({"dropBreakpoint":{"id":"B"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.encoded(), c.json);
    EXPECT_EQ(TunnelMessage::decode(c.message.encoded()), c.message) << c.json;
  }
}

TEST(TunnelMessageTest, EveryCombinationOfOptionalResumeFieldsRoundTrips) {
  // Each of the five optional fields gets one bit, so the 32 masks cover every present/absent mix.
  // bodyBase64 is set to "" to show that present-but-empty is kept apart from absent.
  for (int mask = 0; mask < 32; ++mask) {
    M::ResumeBreakpoint resume;
    resume.id = "id";
    if (mask & 1) resume.headers = std::vector<BPHeader>{{"A", "b"}};
    if (mask & 2) resume.bodyBase64 = "";
    if (mask & 4) resume.method = "GET";
    if (mask & 8) resume.path = "/";
    if (mask & 16) resume.statusCode = 500;
    TunnelMessage message{resume};
    EXPECT_EQ(TunnelMessage::decode(message.encoded()), message) << message.encoded();
  }
}

TEST(TunnelMessageTest, DecodingIgnoresUnrelatedMembers) {
  EXPECT_EQ(TunnelMessage::decode(R"({"getStatus":{"x":1}})"), TunnelMessage{M::GetStatus{}});
  EXPECT_EQ(TunnelMessage::decode(R"({"other":null,"clearCapture":{}})"),
            TunnelMessage{M::ClearCapture{}});
  // A null optional reads the same as a missing one, and "extra" inside the command is skipped.
  EXPECT_EQ(TunnelMessage::decode(
                R"({"resumeBreakpoint":{"id":"i","statusCode":null,"headers":null,"extra":[]}})"),
            (TunnelMessage{M::ResumeBreakpoint{"i", {}, {}, {}, {}, {}}}));
  // Whitespace around tokens is accepted, and the escaped "\/" decodes to a plain slash.
  EXPECT_EQ(TunnelMessage::decode(R"( {"dropBreakpoint" : {"id" : "x\/y"}} )"),
            TunnelMessage{M::DropBreakpoint{"x/y"}});
}

TEST(TunnelMessageTest, DecodingFailures) {
  // typeMismatch covers a wrong JSON type or not exactly one known command member. keyNotFound
  // covers a missing required key, and valueNotFound a null where a value is required.
  // dataCorrupted covers a fractional status code or unreadable JSON.
  struct Case {
    const char* json;
    Kind kind;
  } cases[] = {
      {R"({"getStatus":null})", Kind::typeMismatch},
      {R"({"getStatus":[]})", Kind::typeMismatch},
      {R"({"getStatus":{},"clearCapture":{}})", Kind::typeMismatch},
      {R"({})", Kind::typeMismatch},
      {R"({"unknown":{}})", Kind::typeMismatch},
      {R"({"setCaptureEnabled":{}})", Kind::keyNotFound},
      {R"({"setCaptureEnabled":{"_0":"true"}})", Kind::typeMismatch},
      {R"({"setCaptureEnabled":{"_0":1}})", Kind::typeMismatch},
      {R"({"setCaptureEnabled":{"_0":null}})", Kind::valueNotFound},
      {R"({"dropBreakpoint":{}})", Kind::keyNotFound},
      {R"({"resumeBreakpoint":{"id":5}})", Kind::typeMismatch},
      {R"({"resumeBreakpoint":{"id":"i","statusCode":"200"}})", Kind::typeMismatch},
      {R"({"resumeBreakpoint":{"id":"i","statusCode":1.5}})", Kind::dataCorrupted},
      {R"({"resumeBreakpoint":{"id":"i","headers":[{"name":"a"}]}})", Kind::keyNotFound},
      {R"({"resumeBreakpoint":{"id":"i","headers":[1]}})", Kind::typeMismatch},
      {R"({"resumeBreakpoint":{"id":"i","headers":{}}})", Kind::typeMismatch},
      {R"({"resumeBreakpoint":{"id":"i","method":7}})", Kind::typeMismatch},
      {R"(["getStatus"])", Kind::typeMismatch},
      {R"(not json)", Kind::dataCorrupted},
  };
  for (const auto& c : cases) {
    try {
      TunnelMessage::decode(c.json);
      ADD_FAILURE() << "decoded " << c.json;
    } catch (const TunnelCodingError& error) {
      EXPECT_EQ(error.kind, c.kind) << c.json << ": " << error.what();
    }
  }
  // Zero members and two members give the same message, so the text alone does not tell them
  // apart.
  for (auto json : {R"({"getStatus":{},"clearCapture":{}})", "{}"}) {
    try {
      TunnelMessage::decode(json);
      ADD_FAILURE();
    } catch (const TunnelCodingError& error) {
      EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
    }
  }
}

// Text is written unescaped: bytes that are not UTF-8 would give output no reader takes back.
TEST(TunnelMessageTest, TextThatIsNotUTF8CannotBeEncoded) {
  // Each case puts bytes that are not UTF-8 in a different field: id, header value, header name,
  // method and path.
  TunnelMessage cases[] = {
      {M::DropBreakpoint{"\xff"}},
      {M::ResumeBreakpoint{"A", std::vector<BPHeader>{{"X-A", "r\xe9sum\xe9"}}, {}, {}, {}, {}}},
      {M::ResumeBreakpoint{"A", std::vector<BPHeader>{{"\xc3", "1"}}, {}, {}, {}, {}}},
      {M::ResumeBreakpoint{"A", {}, {}, "GET\x80", {}, {}}},
      {M::ResumeBreakpoint{"A", {}, {}, {}, "/\xed\xa0\x80", {}}},
  };
  for (const auto& message : cases) {
    try {
      message.encoded();
      ADD_FAILURE() << "encoded";
    } catch (const TunnelCodingError& error) {
      EXPECT_EQ(error.kind, Kind::invalidValue);
    }
  }
  // The same texts, valid, encode and come back.
  TunnelMessage valid{M::ResumeBreakpoint{
      "\u00ff", std::vector<BPHeader>{{"X-A", "r\u00e9sum\u00e9"}}, {}, {}, {}, {}}};
  EXPECT_EQ(TunnelMessage::decode(valid.encoded()), valid);
}

TEST(TunnelMessageTest, HostileNestingIsRefused) {
  // The 100000-deep array checks that decode stops at some nesting depth and reports it as
  // dataCorrupted.
  std::string deep =
      R"({"getStatus":{"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  try {
    TunnelMessage::decode(deep);
    ADD_FAILURE();
  } catch (const TunnelCodingError& error) {
    EXPECT_EQ(error.kind, Kind::dataCorrupted);
  }
}

}  // namespace
}  // namespace wirelark
