/*
 * Checks form body parsing. urlEncoded splits a query-style string into fields in order. multipart
 * splits a body on its boundary into one field per part that has a name or file name. parsePart
 * reads a single part's headers and value. Text that is not UTF-8 is repaired with U+FFFD, and a
 * part whose bytes are not text is marked binary with an empty value. A last test runs a real curl
 * -F request captured by a recording server through the same path.
 */
#include "shared/http/form_body.h"

#include <gtest/gtest.h>

#include "shared/recording_server.h"
#include "shared/http/media_type.h"
#include "support/temp_dir.h"

namespace wirelark {

// Lets gtest print fields in failure messages; it sits in FormField's namespace so
// argument-dependent lookup finds it.
void PrintTo(const FormField& field, std::ostream* out) {
  *out << "{name=" << ::testing::PrintToString(field.name)
       << " value=" << ::testing::PrintToString(field.value)
       << " filename=" << ::testing::PrintToString(field.filename)
       << " contentType=" << ::testing::PrintToString(field.contentType)
       << " byteCount=" << field.byteCount << " isBinary=" << field.isBinary << "}";
}

namespace {

// Builds one part for boundary XyZ: the delimiter line, the headers, a blank line and the body,
// then the CRLF that belongs to the next delimiter.
std::string part(std::string_view headers, std::string_view body) {
  return "--XyZ\r\n" + std::string(headers) + "\r\n\r\n" + std::string(body) + "\r\n";
}

TEST(FormBodyTest, UrlEncodedDecodesLikeAQuery) {
  EXPECT_TRUE(FormBody::urlEncoded("").empty());
  // "+" becomes a space and %C3%BC becomes ü, so "Zürich am See" is 14 bytes. "flag" with no "="
  // gets an empty value, and the empty pair between && is skipped. Only the first "=" splits, a
  // bad escape leaves the whole value as written, and repeated names stay.
  EXPECT_EQ(FormBody::urlEncoded("city=Z%C3%BCrich+am+See&flag&&a=1=2&bad=%zz+x&a=again"),
            (std::vector<FormField>{
                {"city", "Z\u00fcrich am See", std::nullopt, std::nullopt, 14, false},
                {"flag", "", std::nullopt, std::nullopt, 0, false},
                {"a", "1=2", std::nullopt, std::nullopt, 3, false},
                {"bad", "%zz+x", std::nullopt, std::nullopt, 5, false},
                {"a", "again", std::nullopt, std::nullopt, 5, false},
            }));
}

TEST(FormBodyTest, MultipartGivesOneFieldPerNamedPart) {
  std::string body = "preamble ignored\r\n" +
                     part("Content-Disposition: form-data; name=\"title\"", "Hello\r\nWorld") +
                     part(
                         "content-disposition: form-data; name=\"file\"; filename=\"a b.txt\"\r\n"
                         "Content-Type:  text/plain ",
                         "caf\u00e9") +
                     part(
                         "Content-Disposition: form-data; name=\"bin\"; filename=\"x.bin\"\r\n"
                         "Content-Type: application/octet-stream",
                         std::string("\xff\x00\xfe", 3)) +
                     "--XyZ--\r\nepilogue --XyZ\r\nContent-Disposition: form-data; name=\"late\"";
  // The preamble and everything after "--XyZ--" are ignored, so "late" never counts. Header names
  // match without case and Content-Type is trimmed; byteCount is in bytes, so "café" counts 5.
  auto fields = FormBody::multipart(body, "XyZ");
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 3u);
  EXPECT_EQ((*fields)[0],
            (FormField{"title", "Hello\r\nWorld", std::nullopt, std::nullopt, 12, false}));
  EXPECT_EQ((*fields)[1], (FormField{"file", "caf\u00e9", "a b.txt", "text/plain", 5, false}));
  EXPECT_EQ((*fields)[2], (FormField{"bin", "", "x.bin", "application/octet-stream", 3, true}));
  // id() joins name, filename and byteCount with "|".
  EXPECT_EQ((*fields)[1].id(), "file|a b.txt|5");
}

TEST(FormBodyTest, MultipartThatCannotBeReadIsAbsent) {
  auto one = part("Content-Disposition: form-data; name=\"a\"", "1");
  // Absent results come from no closing delimiter, a boundary not in the body, an empty boundary,
  // or a body with no readable part.
  EXPECT_EQ(FormBody::multipart(one, "XyZ"), std::nullopt);
  EXPECT_EQ(FormBody::multipart(one + "--XyZ--", "other"), std::nullopt);
  EXPECT_EQ(FormBody::multipart(one + "--XyZ--", ""), std::nullopt);
  EXPECT_EQ(FormBody::multipart("--XyZ--XyZ--XyZ--", "XyZ"), std::nullopt);
  // No name and no file name, or no blank line after the headers: no field.
  EXPECT_EQ(FormBody::multipart(part("Content-Disposition: form-data", "x") +
                                    "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n1\r\n"
                                    "--XyZ--",
                                "XyZ"),
            std::nullopt);
}

// A part with only a file name gets an empty name. A space before the colon or a bare LF line
// break hides the disposition. The file name ends at the first ";", even inside quotes, leaving
// "\"x". filename* is ignored, and a later Content-Disposition wins.
TEST(FormBodyTest, PartHeaderQuirks) {
  struct Case {
    std::string headers;
    std::optional<FormField> expected;
  } cases[] = {
      {"Content-Disposition: form-data; filename=\"only.txt\"",
       FormField{"", "v", "only.txt", std::nullopt, 1, false}},
      {"Content-Disposition: form-data; name=\"a\"\r\nContent-Type:   ",
       FormField{"a", "v", std::nullopt, "", 1, false}},
      {"Content-Disposition : form-data; name=\"hidden\"", std::nullopt},
      {"Content-Type: text/plain\nContent-Disposition: form-data; name=\"a\"", std::nullopt},
      {"Content-Disposition: form-data; name=\"a\"; filename=\"x;y.txt\"",
       FormField{"a", "v", "\"x", std::nullopt, 1, false}},
      {"Content-Disposition: form-data; name=\"a\"; filename*=UTF-8''n.txt",
       FormField{"a", "v", std::nullopt, std::nullopt, 1, false}},
      {"Content-Disposition: form-data; name=\"a\"\r\nContent-Disposition: form-data; "
       "name=\"b\"",
       FormField{"b", "v", std::nullopt, std::nullopt, 1, false}},
      {"Content-Disposition: form-data; name=\"\xff\"",
       FormField{"\uFFFD", "v", std::nullopt, std::nullopt, 1, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormBody::parsePart(c.headers + "\r\n\r\nv"), c.expected) << c.headers;
  }
}

// A body made by curl -F, as it arrives at a server, reads back into its fields.
TEST(FormBodyTest, CurlMultipartBodyParsesIntoItsFields) {
  testing::TempDir folder;
  testing::RecordingServer server(folder.path());
  ASSERT_TRUE(server.started()) << testing::readFile(folder / "recorder.log");
  testing::writeFile(folder / "notes.txt", "line one\nline two \u00fc\n");
  testing::writeFile(folder / "blob.bin", std::string("\x89PNG\r\n\x1a\n\xff\x00", 10));
  // -q, given first, stops curl from reading its config file, so only these options shape the
  // request.
  auto result =
      testing::runProgram({"curl", "-q", "-s", "-o", "/dev/null", "-F", "title=Hello \"World\" $5",
                           "-F", "notes=@notes.txt;type=text/plain", "-F", "blob=@blob.bin", "-F",
                           "empty=", server.origin() + "/upload"},
                          folder.path(), std::chrono::seconds(30));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::optional<std::string> contentType;
  // curl picks its own boundary, so it is read from whichever header value is a multipart form
  // type.
  for (const auto& [name, value] : requests[0].headers) {
    if (MediaType::isMultipartForm(value)) contentType = value;
  }
  ASSERT_TRUE(contentType);
  auto boundary = MediaType::parameter("boundary", *contentType);
  ASSERT_TRUE(boundary);
  auto fields = FormBody::multipart(requests[0].body, *boundary);
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 4u);
  EXPECT_EQ((*fields)[0],
            (FormField{"title", "Hello \"World\" $5", std::nullopt, std::nullopt, 16, false}));
  EXPECT_EQ((*fields)[1], (FormField{"notes", "line one\nline two \u00fc\n", "notes.txt",
                                     "text/plain", 21, false}));
  EXPECT_EQ((*fields)[2].name, "blob");
  EXPECT_EQ((*fields)[2].filename, "blob.bin");
  EXPECT_EQ((*fields)[2].contentType, "application/octet-stream");
  // The ten bytes include 0xFF and a NUL, so the part is expected to be binary and its value is
  // not compared.
  EXPECT_EQ((*fields)[2].byteCount, 10);
  EXPECT_TRUE((*fields)[2].isBinary);
  EXPECT_EQ((*fields)[3], (FormField{"empty", "", std::nullopt, std::nullopt, 0, false}));
}

}  // namespace
}  // namespace wirelark
