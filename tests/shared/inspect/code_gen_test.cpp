/*
 * Pins the exact text CodeGen writes for one captured request in curl, Swift, Python, JavaScript
 * and Kotlin, and the rules behind that text. Methods are upper-cased, GET and HEAD drop the body,
 * and transport and pseudo-headers are skipped in any case while the rest keep their order. Some
 * bodies are written as base64 and decoded when the snippet runs. Each language's literal escaping
 * is checked against quotes, dollars, control characters and shell syntax, and the Language
 * enumeration's raw values, captions and lookup are checked too.
 */
#include "shared/inspect/code_gen.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace wirelark {
namespace {

using Language = CodeGen::Language;

// One request covers several rules at once: a lower-case method, Host and Content-Length headers
// that every language drops, a dollar sign, and a single quote inside the body.
CodeGen::Request jsonPost() {
  return {"post",
          "https://example.com/api?x=1",
          {{"Host", "example.com"},
           {"Content-Type", "application/json"},
           {"X-Price", "$5"},
           {"Content-Length", "12"}},
          std::string(R"({"a":"it's"})")};
}

TEST(CodeGenTest, WritesEachLanguageTemplate) {
  auto request = jsonPost();
  // Every curl argument is single-quoted, so $5 is not expanded. The body's own single quote
  // becomes '\'' (close the quote, an escaped quote, reopen).
  EXPECT_EQ(CodeGen::snippet(request, Language::curl),
            "curl -i -X 'POST' 'https://example.com/api?x=1' \\\n"
            "  -H 'Content-Type: application/json' \\\n"
            "  -H 'X-Price: $5' \\\n"
            "  --data-raw '{\"a\":\"it'\\''s\"}'");
  // Swift writes the body as a raw #"…"# literal, so its inner quotes need no escaping.
  EXPECT_EQ(CodeGen::snippet(request, Language::swift),
            "import Foundation\n\n"
            "var request = URLRequest(url: URL(string: \"https://example.com/api?x=1\")!)\n"
            "request.httpMethod = \"POST\"\n"
            "request.setValue(\"application/json\", forHTTPHeaderField: \"Content-Type\")\n"
            "request.setValue(\"$5\", forHTTPHeaderField: \"X-Price\")\n"
            "request.httpBody = Data(#\"{\"a\":\"it's\"}\"#.utf8)\n"
            "\nlet (data, response) = try await URLSession.shared.data(for: request)\n"
            "print((response as? HTTPURLResponse)?.statusCode ?? 0)\n"
            "print(String(decoding: data, as: UTF8.self))\n");
  // "post" maps to requests.post, and the body is a str literal with escaped double quotes.
  EXPECT_EQ(CodeGen::snippet(request, Language::python),
            "import requests\n"
            "\nurl = \"https://example.com/api?x=1\"\n"
            "headers = {\n"
            "    \"Content-Type\": \"application/json\",\n"
            "    \"X-Price\": \"$5\",\n"
            "}\n"
            "data = \"{\\\"a\\\":\\\"it's\\\"}\"\n"
            "\nresponse = requests.post(url, headers=headers, data=data)\n"
            "print(response.status_code)\nprint(response.text)\n");
  EXPECT_EQ(CodeGen::snippet(request, Language::javascript),
            "const response = await fetch(\"https://example.com/api?x=1\", {\n"
            "  method: \"POST\",\n"
            "  headers: {\n"
            "    \"Content-Type\": \"application/json\",\n"
            "    \"X-Price\": \"$5\",\n"
            "  },\n"
            "  body: \"{\\\"a\\\":\\\"it's\\\"}\",\n"
            "});\n\nconsole.log(response.status);\nconsole.log(await response.text());\n");
  // A Kotlin template would expand $5, so it is written as ${'$'}5. The body's media type is taken
  // from the Content-Type header.
  EXPECT_EQ(CodeGen::snippet(request, Language::kotlin),
            "import okhttp3.OkHttpClient\nimport okhttp3.Request\n"
            "import okhttp3.MediaType.Companion.toMediaTypeOrNull\n"
            "import okhttp3.RequestBody.Companion.toRequestBody\n"
            "\nval client = OkHttpClient()\n"
            "val body = \"{\\\"a\\\":\\\"it's\\\"}\".toRequestBody(\"application/json\"."
            "toMediaTypeOrNull())\n"
            "val request = Request.Builder()\n"
            "    .url(\"https://example.com/api?x=1\")\n"
            "    .method(\"POST\", body)\n"
            "    .addHeader(\"Content-Type\", \"application/json\")\n"
            "    .addHeader(\"X-Price\", \"${'$'}5\")\n"
            "    .build()\n\n"
            "client.newCall(request).execute().use { response ->\n"
            "    println(response.code)\n"
            "    println(response.body?.string())\n"
            "}\n");
}

// Method names match in any case. With no headers, Python still writes an empty dict, JavaScript
// omits both the headers and body keys, and Kotlin passes null as the body.
TEST(CodeGenTest, GetAndHeadNeverCarryABody) {
  for (auto method : {"get", "HEAD", "Get"}) {
    CodeGen::Request request{method, "http://h/", {}, std::string("ignored")};
    auto python = CodeGen::python(request);
    EXPECT_EQ(python.find("data"), std::string::npos) << python;
    EXPECT_EQ(python.find("import base64"), std::string::npos);
    EXPECT_NE(python.find("headers = {}\n"), std::string::npos);
    EXPECT_EQ(CodeGen::curl(request).find("--data"), std::string::npos);
    EXPECT_EQ(CodeGen::swift(request).find("httpBody"), std::string::npos);
    auto javascript = CodeGen::javascript(request);
    EXPECT_EQ(javascript.find("body"), std::string::npos);
    EXPECT_EQ(javascript.find("headers"), std::string::npos);
    auto kotlin = CodeGen::kotlin(request);
    EXPECT_NE(kotlin.find(", null)\n"), std::string::npos);
    EXPECT_EQ(kotlin.find("toRequestBody"), std::string::npos);
  }
  // An empty body is treated the same as no body.
  CodeGen::Request empty{"POST", "http://h/", {}, std::string()};
  EXPECT_EQ(CodeGen::curl(empty), "curl -i -X 'POST' 'http://h/'");
  EXPECT_EQ(CodeGen::python(empty).find("data"), std::string::npos);
}

// The four bytes include NUL and 0xFF, so every language writes them as the base64 "AP/+AQ==" and
// decodes it when run. curl reads the decoded bytes through process substitution. Kotlin falls
// back to application/octet-stream when there is no Content-Type.
TEST(CodeGenTest, BinaryBodiesAreWrittenAsBase64) {
  CodeGen::Request request{"PUT", "http://h/up", {}, std::string("\x00\xff\xfe\x01", 4)};
  EXPECT_EQ(CodeGen::curl(request),
            "curl -i -X 'PUT' 'http://h/up' \\\n  --data-binary @<(echo 'AP/+AQ==' | base64 -d)");
  EXPECT_NE(CodeGen::swift(request).find("request.httpBody = Data(base64Encoded: \"AP/+AQ==\")\n"),
            std::string::npos);
  auto python = CodeGen::python(request);
  EXPECT_NE(python.find("import requests\nimport base64\n"), std::string::npos);
  EXPECT_NE(python.find("data = base64.b64decode(\"AP/+AQ==\")\n"), std::string::npos);
  EXPECT_NE(CodeGen::javascript(request).find(
                "  body: Uint8Array.from(atob(\"AP/+AQ==\"), (c) => c.charCodeAt(0)),\n"),
            std::string::npos);
  auto kotlin = CodeGen::kotlin(request);
  EXPECT_NE(kotlin.find("import java.util.Base64\n"), std::string::npos);
  EXPECT_NE(kotlin.find("val body = Base64.getDecoder().decode(\"AP/+AQ==\").toRequestBody("
                        "\"application/octet-stream\".toMediaTypeOrNull())\n"),
            std::string::npos);
}

// Host, Connection, Content-Length and every ':' pseudo-header are dropped in any case. Repeated
// names stay as separate headers, in their original order.
TEST(CodeGenTest, SkipsTransportHeadersInAnyCaseAndKeepsTheRestInOrder) {
  CodeGen::Request request{"POST",
                           "http://h/",
                           {{"HOST", "h"},
                            {":authority", "h"},
                            {":Method", "POST"},
                            {":path", "/"},
                            {":scheme", "http"},
                            {"connection", "keep-alive"},
                            {"Content-LENGTH", "1"},
                            {"B", "2"},
                            {"A", "1"},
                            {"B", "3"}},
                           std::nullopt};
  EXPECT_EQ(CodeGen::curl(request),
            "curl -i -X 'POST' 'http://h/' \\\n  -H 'B: 2' \\\n  -H 'A: 1' \\\n  -H 'B: 3'");
}

// A method without a requests helper goes through requests.request with its upper-cased name,
// while OPTIONS has a helper of its own.
TEST(CodeGenTest, PythonUsesGenericCallForOtherMethods) {
  CodeGen::Request propfind{"propfind", "http://h/", {}, std::nullopt};
  EXPECT_NE(CodeGen::python(propfind).find(
                "\nresponse = requests.request(\"PROPFIND\", url, headers=headers)\n"),
            std::string::npos);
  CodeGen::Request options{"Options", "http://h/", {}, std::nullopt};
  EXPECT_NE(CodeGen::python(options).find("requests.options(url, headers=headers)"),
            std::string::npos);
}

// requests on urllib3 1.x (Debian 12's) sends a str body as Latin-1 and fails on other text.
TEST(CodeGenTest, PythonSendsNonAsciiTextAsUtf8Bytes) {
  // Non-ASCII text is encoded to UTF-8 bytes in the snippet, while pure ASCII stays a plain str.
  CodeGen::Request accented{"POST", "http://h/", {}, std::string("caf\u00e9 \U0001F600")};
  EXPECT_NE(CodeGen::python(accented).find("data = \"caf\u00e9 \U0001F600\".encode(\"utf-8\")\n"),
            std::string::npos);
  CodeGen::Request ascii{"POST", "http://h/", {}, std::string("a=1")};
  EXPECT_NE(CodeGen::python(ascii).find("data = \"a=1\"\n"), std::string::npos);
}

TEST(CodeGenTest, QuotedEscapesControlCharacters) {
  EXPECT_EQ(CodeGen::quoted("a\tb\nc\rd\"e\\f\x01g\x1fh\x7fi$j\u00e9\U0001F600"),
            "\"a\\tb\\nc\\rd\\\"e\\\\f\\u0001g\\u001fh\x7fi$j\u00e9\U0001F600\"");
}

// Every $ in the URL, header values and body becomes ${'$'}, including the one that opens ${b}.
TEST(CodeGenTest, KotlinWritesEveryDollarAsTemplateOfADollar) {
  CodeGen::Request request{"POST", "http://h/?p=$1", {{"X", "$a${b}"}}, std::string("$$")};
  auto kotlin = CodeGen::kotlin(request);
  EXPECT_NE(kotlin.find("\"${'$'}${'$'}\".toRequestBody(\"application/octet-stream\""),
            std::string::npos)
      << kotlin;
  EXPECT_NE(kotlin.find(".url(\"http://h/?p=${'$'}1\")"), std::string::npos);
  EXPECT_NE(kotlin.find(".addHeader(\"X\", \"${'$'}a${'$'}{b}\")"), std::string::npos);
  // A NUL next to the word DOLLAR is not mistaken for a dollar sign.
  CodeGen::Request tricky{"POST", "http://h/", {}, std::string("\0DOLLAR\0", 8)};
  EXPECT_NE(CodeGen::kotlin(tricky).find("\"\\u0000DOLLAR\\u0000\".toRequestBody"),
            std::string::npos);
  // Python needs no dollar escaping.
  EXPECT_NE(CodeGen::python(request).find("\"$$\""), std::string::npos);
}

// The Swift text must compile as Swift: \u{…} escapes, raw literals whose delimiters the text
// cannot end early, and multi-line raw literals for text with line breaks.
TEST(CodeGenTest, SwiftLiteralsAreValidSwift) {
  struct Case {
    std::string body;
    std::string literal;
  } cases[] = {
      {"plain \"text\"", "#\"plain \"text\"\"#"},
      {"a\"#b", "##\"a\"#b\"##"},
      {"a\"##b\"#", "###\"a\"##b\"#\"###"},
      {"a\\#(x)", "##\"a\\#(x)\"##"},
      {"back\\slash \\(x)", "#\"back\\slash \\(x)\"#"},
      {"line one\nline \"two\"\n", "#\"\"\"\nline one\nline \"two\"\n\n\"\"\"#"},
      {"\"\"\"#\nx", "##\"\"\"\n\"\"\"#\nx\n\"\"\"##"},
      {"\"", "#\"\"\"\n\"\n\"\"\"#"},
      {"\"\"x", "#\"\"\"\n\"\"x\n\"\"\"#"},
      {"tab\tok", "#\"tab\tok\"#"},
      {"crlf\r\nline", "\"crlf\\r\\nline\""},
      {"esc\x1b[0m\x7f", "\"esc\\u{1b}[0m\\u{7f}\""},
      {"caf\u00e9 \U0001F600", "#\"caf\u00e9 \U0001F600\"#"},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeGen::rawSwiftString(c.body), c.literal) << c.body;

  CodeGen::Request request{"GET",
                           "http://h/?a=\x01",
                           {{"X-Ctl",
                             "a\x02"
                             "b"}},
                           std::nullopt};
  auto swift = CodeGen::swift(request);
  EXPECT_NE(swift.find("URL(string: \"http://h/?a=\\u{1}\")!"), std::string::npos) << swift;
  EXPECT_NE(swift.find("request.setValue(\"a\\u{2}b\", forHTTPHeaderField: \"X-Ctl\")"),
            std::string::npos);
  EXPECT_EQ(swift.find("\\u0"), std::string::npos);
}

// The method is upper-cased and single-quoted, with each of its quotes written as '\''. -g turns
// off curl's globbing for a URL with brackets or braces.
TEST(CodeGenTest, CurlQuotesTheMethodAndTurnsGlobbingOffForBrackets) {
  CodeGen::Request request{"x$(:>pwned)';id;'", "http://h/?ids[]=1&q={a}", {}, std::nullopt};
  EXPECT_EQ(CodeGen::curl(request),
            "curl -i -X 'X$(:>PWNED)'\\'';ID;'\\''' -g 'http://h/?ids[]=1&q={a}'");
  // A single NUL in an otherwise plain body also sends curl down the base64 path, since a shell
  // argument cannot carry NUL.
  CodeGen::Request nul{"POST", "http://h/", {}, std::string("a\0b", 3)};
  EXPECT_NE(CodeGen::curl(nul).find("--data-binary @<(echo 'YQBi' | base64 -d)"),
            std::string::npos);
}

// rawValue is the display name and doubles as id(), and fromRawValue must invert it. The lookup is
// exact, so lower-case "curl" and the empty string find nothing. A set built from allCases
// confirms the five cases are distinct.
TEST(CodeGenTest, LanguagesHaveRawValuesAndCaptions) {
  std::vector<std::pair<std::string_view, std::string_view>> seen;
  for (auto language : Language::allCases()) {
    seen.emplace_back(language.rawValue(), language.caption());
    EXPECT_EQ(language.id(), language.rawValue());
    EXPECT_EQ(Language::fromRawValue(language.rawValue()), language);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string_view, std::string_view>>{
                      {"cURL", "curl"},
                      {"Swift", "URLSession, async/await"},
                      {"Python", "requests"},
                      {"JavaScript", "fetch"},
                      {"Kotlin", "OkHttp"}}));
  EXPECT_EQ(Language::fromRawValue("curl"), std::nullopt);
  EXPECT_EQ(Language::fromRawValue(""), std::nullopt);
  std::unordered_set<Language> set(Language::allCases().begin(), Language::allCases().end());
  EXPECT_EQ(set.size(), 5u);
}

}  // namespace
}  // namespace wirelark
