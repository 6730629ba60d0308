#include "shared/inspect/code_gen.h"

#include <cstdio>

#include "shared/base/base64.h"
#include "shared/base/raw_value.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

struct Header {
  std::string_view name;
  std::string_view value;
};

std::vector<Header> listedHeaders(const CodeGen::Request& request) {
  std::vector<Header> headers;
  for (const auto& [name, value] : request.headers) {
    if (CodeGen::skippedHeaders().contains(text::lowercased(name))) continue;
    headers.push_back({name, value});
  }
  return headers;
}

std::string upperMethod(const CodeGen::Request& request) {
  return text::uppercased(request.method);
}

bool hasBody(const CodeGen::Request& request) {
  if (!request.body || request.body->empty()) return false;
  auto method = upperMethod(request);
  return method != "GET" && method != "HEAD";
}

bool isTextBody(const CodeGen::Request& request) { return text::isValidUTF8(*request.body); }

std::optional<std::string_view> contentType(const CodeGen::Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (text::equalsIgnoringCase(name, "Content-Type")) return value;
  }
  return std::nullopt;
}

// Inside single quotes the shell interprets nothing, so only the quote itself needs care.
std::string shellEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

std::string singleQuoted(std::string_view text) { return "'" + shellEscaped(text) + "'"; }

// Escaping shared by every double-quoted literal; `other` decides how a remaining control
// character is written (and may claim further scalars, such as Kotlin's "$").
template <typename Other>
std::string escapedLiteral(std::string_view text, Other other) {
  std::string out = "\"";
  for (char32_t scalar : text::decode(text)) {
    switch (scalar) {
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      default:
        if (!other(scalar, out)) out += text::encode(scalar);
    }
  }
  out += '"';
  return out;
}

std::string hexEscape(const char* format, char32_t scalar) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(scalar));
  return buffer;
}

// Swift has no \uXXXX escape; it writes \u{…}. DEL is escaped too: Swift refuses unprintable
// ASCII in source text.
std::string swiftQuoted(std::string_view text) {
  return escapedLiteral(text, [](char32_t scalar, std::string& out) {
    if (scalar >= 0x20 && scalar != 0x7F) return false;
    out += hexEscape("\\u{%x}", scalar);
    return true;
  });
}

// Every "$" reaches Kotlin as ${'$'}, so nothing in the text can start a string template.
std::string kotlinLiteral(std::string_view text) {
  return escapedLiteral(text, [](char32_t scalar, std::string& out) {
    if (scalar == U'$') {
      out += "${'$'}";
      return true;
    }
    if (scalar >= 0x20) return false;
    out += hexEscape("\\u%04x", scalar);
    return true;
  });
}

}  // namespace

const std::array<CodeGen::Language, 5>& CodeGen::Language::allCases() {
  static constexpr std::array<Language, 5> cases{curl, swift, python, javascript, kotlin};
  return cases;
}

std::optional<CodeGen::Language> CodeGen::Language::fromRaw(std::string_view rawValue) {
  return fromRawValue(allCases(), rawValue, [](Language language) { return language.rawValue(); });
}

std::string_view CodeGen::Language::rawValue() const {
  switch (value_) {
    case curl:
      return "cURL";
    case swift:
      return "Swift";
    case python:
      return "Python";
    case javascript:
      return "JavaScript";
    case kotlin:
      return "Kotlin";
  }
  return "cURL";
}

std::string_view CodeGen::Language::caption() const {
  switch (value_) {
    case curl:
      return "curl";
    case swift:
      return "URLSession, async/await";
    case python:
      return "requests";
    case javascript:
      return "fetch";
    case kotlin:
      return "OkHttp";
  }
  return "curl";
}

const std::set<std::string, std::less<>>& CodeGen::skippedHeaders() {
  static const std::set<std::string, std::less<>> names{
      "host", "content-length", "connection", ":authority", ":method", ":path", ":scheme"};
  return names;
}

std::string CodeGen::snippet(const Request& request, Language language) {
  switch (language.value()) {
    case Language::curl:
      return curl(request);
    case Language::swift:
      return swift(request);
    case Language::python:
      return python(request);
    case Language::javascript:
      return javascript(request);
    case Language::kotlin:
      return kotlin(request);
  }
  return curl(request);
}

std::string CodeGen::quoted(std::string_view text) {
  return escapedLiteral(text, [](char32_t scalar, std::string& out) {
    if (scalar >= 0x20) return false;
    out += hexEscape("\\u%04x", scalar);
    return true;
  });
}

std::string CodeGen::rawSwiftString(std::string_view body) {
  // Raw text cannot carry a carriage return (multi-line literals turn line breaks into line
  // feeds) nor unprintable ASCII: such a body gets the escaped form instead.
  for (unsigned char c : body) {
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return swiftQuoted(body);
  }
  // Both `"#…` (the terminator) and `\#…` (an escape or an interpolation) must not occur with the
  // chosen number of number signs.
  std::string hashes = "#";
  while (body.find("\"" + hashes) != std::string_view::npos ||
         body.find("\\" + hashes) != std::string_view::npos) {
    hashes += '#';
  }
  // A single-line literal cannot hold a line break, and one whose text starts with a quote would
  // open with three quotes, which Swift reads as a multi-line delimiter. The multi-line form starts
  // on the next line and drops the line break before its closing delimiter.
  if (body.find('\n') != std::string_view::npos || body.starts_with('"')) {
    return hashes + "\"\"\"\n" + std::string(body) + "\n\"\"\"" + hashes;
  }
  return hashes + "\"" + std::string(body) + "\"" + hashes;
}

std::string CodeGen::curl(const Request& request) {
  std::vector<std::string> lines;
  // The method is quoted like every other value: a pasted snippet never runs shell code. curl
  // reads "[]{}" in a URL as a glob pattern, so such a URL turns globbing off.
  std::string first = "curl -i -X " + singleQuoted(upperMethod(request));
  if (request.url.find_first_of("[]{}") != std::string::npos) first += " -g";
  first += " " + singleQuoted(request.url);
  lines.push_back(std::move(first));
  for (const auto& header : listedHeaders(request)) {
    lines.push_back("  -H " +
                    singleQuoted(std::string(header.name) + ": " + std::string(header.value)));
  }
  if (hasBody(request)) {
    // A shell argument cannot carry a NUL byte, so such text travels as Base64 too.
    if (isTextBody(request) && request.body->find('\0') == std::string::npos) {
      lines.push_back("  --data-raw " + singleQuoted(*request.body));
    } else {
      lines.push_back("  --data-binary @<(echo '" + base64::encode(*request.body) +
                      "' | base64 -d)");
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += " \\\n";
    out += lines[i];
  }
  return out;
}

std::string CodeGen::swift(const Request& request) {
  std::string out = "import Foundation\n\n";
  out += "var request = URLRequest(url: URL(string: " + swiftQuoted(request.url) + ")!)\n";
  out += "request.httpMethod = " + swiftQuoted(upperMethod(request)) + "\n";
  for (const auto& header : listedHeaders(request)) {
    out += "request.setValue(" + swiftQuoted(header.value) +
           ", forHTTPHeaderField: " + swiftQuoted(header.name) + ")\n";
  }
  if (hasBody(request)) {
    if (isTextBody(request)) {
      out += "request.httpBody = Data(" + rawSwiftString(*request.body) + ".utf8)\n";
    } else {
      out +=
          "request.httpBody = Data(base64Encoded: " + swiftQuoted(base64::encode(*request.body)) +
          ")\n";
    }
  }
  out += "\nlet (data, response) = try await URLSession.shared.data(for: request)\n";
  out += "print((response as? HTTPURLResponse)?.statusCode ?? 0)\n";
  out += "print(String(decoding: data, as: UTF8.self))\n";
  return out;
}

std::string CodeGen::python(const Request& request) {
  bool body = hasBody(request);
  bool text = body && isTextBody(request);
  std::string out = "import requests\n";
  if (body && !text) out += "import base64\n";
  out += "\nurl = " + quoted(request.url) + "\n";
  auto headers = listedHeaders(request);
  if (headers.empty()) {
    out += "headers = {}\n";
  } else {
    out += "headers = {\n";
    for (const auto& header : headers) {
      out += "    " + quoted(header.name) + ": " + quoted(header.value) + ",\n";
    }
    out += "}\n";
  }
  if (text) {
    // requests sends a str body as Latin-1 and fails on anything else, so non-ASCII text goes
    // out as its UTF-8 bytes.
    out += "data = " + quoted(*request.body) +
           (text::isASCII(*request.body) ? "" : ".encode(\"utf-8\")") + "\n";
  } else if (body) {
    out += "data = base64.b64decode(" + quoted(base64::encode(*request.body)) + ")\n";
  }
  std::string arguments = "url, headers=headers";
  if (body) arguments += ", data=data";
  static const std::set<std::string, std::less<>> shortcuts{"get",    "post", "put",    "patch",
                                                            "delete", "head", "options"};
  auto lower = text::lowercased(request.method);
  if (shortcuts.contains(lower)) {
    out += "\nresponse = requests." + lower + "(" + arguments + ")\n";
  } else {
    out +=
        "\nresponse = requests.request(" + quoted(upperMethod(request)) + ", " + arguments + ")\n";
  }
  out += "print(response.status_code)\nprint(response.text)\n";
  return out;
}

std::string CodeGen::javascript(const Request& request) {
  std::string out = "const response = await fetch(" + quoted(request.url) + ", {\n";
  out += "  method: " + quoted(upperMethod(request)) + ",\n";
  auto headers = listedHeaders(request);
  if (!headers.empty()) {
    out += "  headers: {\n";
    for (const auto& header : headers) {
      out += "    " + quoted(header.name) + ": " + quoted(header.value) + ",\n";
    }
    out += "  },\n";
  }
  if (hasBody(request)) {
    if (isTextBody(request)) {
      out += "  body: " + quoted(*request.body) + ",\n";
    } else {
      out += "  body: Uint8Array.from(atob(" + quoted(base64::encode(*request.body)) +
             "), (c) => c.charCodeAt(0)),\n";
    }
  }
  out += "});\n\nconsole.log(response.status);\nconsole.log(await response.text());\n";
  return out;
}

std::string CodeGen::kotlin(const Request& request) {
  bool body = hasBody(request);
  bool text = body && isTextBody(request);
  std::string out = "import okhttp3.OkHttpClient\nimport okhttp3.Request\n";
  if (body) {
    out += "import okhttp3.MediaType.Companion.toMediaTypeOrNull\n";
    out += "import okhttp3.RequestBody.Companion.toRequestBody\n";
    if (!text) out += "import java.util.Base64\n";
  }
  out += "\nval client = OkHttpClient()\n";
  if (body) {
    auto type = kotlinLiteral(contentType(request).value_or("application/octet-stream"));
    if (text) {
      out += "val body = " + kotlinLiteral(*request.body) + ".toRequestBody(" + type +
             ".toMediaTypeOrNull())\n";
    } else {
      out += "val body = Base64.getDecoder().decode(" +
             kotlinLiteral(base64::encode(*request.body)) + ").toRequestBody(" + type +
             ".toMediaTypeOrNull())\n";
    }
  }
  out += "val request = Request.Builder()\n";
  out += "    .url(" + kotlinLiteral(request.url) + ")\n";
  out += "    .method(" + kotlinLiteral(upperMethod(request)) + ", " + (body ? "body" : "null") +
         ")\n";
  for (const auto& header : listedHeaders(request)) {
    out +=
        "    .addHeader(" + kotlinLiteral(header.name) + ", " + kotlinLiteral(header.value) + ")\n";
  }
  out += "    .build()\n\n";
  out += "client.newCall(request).execute().use { response ->\n";
  out += "    println(response.code)\n";
  out += "    println(response.body?.string())\n";
  out += "}\n";
  return out;
}

}  // namespace wirelark
