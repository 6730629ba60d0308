/*
 * Writes DER bytes as PEM text and reads back one strictly shaped certificate document. The
 * writers wrap base64Lines between a begin line and an end line that document builds from a label.
 * The reader splits the text into lines, drops blank lines at both ends, then checks the begin and
 * end lines, the body line lengths and the Base64 quanta in that order, throwing PemError with its
 * own Reason at the first refusal. Writer and reader share certificateLabel, so the output of
 * certificate() passes decodeCertificate.
 */
#include "ca/pem.h"

#include "shared/base/base64.h"

namespace wirelark::pem {

namespace {

constexpr std::string_view certificateLabel = "CERTIFICATE";

std::string document(std::string_view label, const Bytes& der) {
  std::string out = "-----BEGIN ";
  out += label;
  out += "-----\n";
  out += base64Lines(der);
  out += "\n-----END ";
  out += label;
  out += "-----";
  return out;
}

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

std::string base64Lines(const Bytes& bytes, size_t lineLength) {
  std::string flat =
      base64::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::string out;
  // Room for the flat text plus one line feed per line; for example 100 characters in lines of 64
  // reserve 100 + 1 + 1.
  out.reserve(flat.size() + flat.size() / lineLength + 1);
  for (size_t i = 0; i < flat.size(); i += lineLength) {
    // The separator goes before every line but the first, so the result never ends in a line feed,
    // and empty input gives an empty string.
    if (i > 0) out += '\n';
    out.append(flat, i, lineLength);
  }
  return out;
}

std::string certificate(const Bytes& der) { return document(certificateLabel, der); }

std::string rsaPrivateKey(const Bytes& pkcs1Der) {
  // Unlike certificate(), the key form ends its end line with a line feed.
  return document("RSA PRIVATE KEY", pkcs1Der) + "\n";
}

Bytes decodeCertificate(std::string_view text) {
  std::vector<std::string_view> lines;
  // Using `<=` yields a final empty line when the text ends in a line feed: "A\n" gives "A" (start
  // 0, end 1) and then "" (start 2, end 2), and the loop stops at start 3.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    bool terminated = end != std::string_view::npos;
    if (!terminated) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Only a line ended by a line feed loses its carriage return; a trailing "\r" with no line
    // feed stays, and isBlank still counts it as blank.
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  size_t first = 0;
  while (first < lines.size() && isBlank(lines[first])) ++first;
  size_t last = lines.size();
  while (last > first && isBlank(lines[last - 1])) --last;
  if (first == last) throw PemError(PemError::Reason::noDocument, "no PEM document");

  const std::string begin = "-----BEGIN " + std::string(certificateLabel) + "-----";
  const std::string end = "-----END " + std::string(certificateLabel) + "-----";
  if (lines[first] != begin) {
    if (lines[first].starts_with("-----BEGIN ")) {
      throw PemError(PemError::Reason::wrongLabel, "PEM label is not CERTIFICATE");
    }
    throw PemError(PemError::Reason::noDocument, "no PEM begin line");
  }
  // Any line starting with five dashes ends the body, so a second begin line inside the document
  // is taken as the end line and refused as a wrong label.
  size_t endLine = first + 1;
  while (endLine < last && !lines[endLine].starts_with("-----")) ++endLine;
  if (endLine == last) throw PemError(PemError::Reason::noDocument, "no PEM end line");
  if (lines[endLine] != end) {
    throw PemError(PemError::Reason::wrongLabel, "PEM end line does not match its begin line");
  }
  if (endLine + 1 != last) {
    throw PemError(PemError::Reason::trailingText, "text follows the PEM document");
  }
  // The begin line was followed directly by the end line.
  if (endLine == first + 1) throw PemError(PemError::Reason::badBase64, "empty PEM body");

  std::string body;
  for (size_t i = first + 1; i < endLine; ++i) {
    bool lastBodyLine = i + 1 == endLine;
    size_t length = lines[i].size();
    // For example, bodies of 64, 64 and 12 characters pass; 64, 63 and 12 are refused, and so is
    // an empty last line.
    if (lastBodyLine ? (length == 0 || length > 64) : length != 64) {
      throw PemError(PemError::Reason::badLineLength, "PEM body line is not 64 characters");
    }
    body += lines[i];
  }
  // Padded Base64 always comes in groups of four, so a truncated body is refused here before it is
  // decoded.
  if (body.size() % 4 != 0) {
    throw PemError(PemError::Reason::badBase64, "PEM body is not whole Base64 quanta");
  }
  auto der = base64::decode(body);
  if (!der) throw PemError(PemError::Reason::badBase64, "PEM body is not valid Base64");
  return Bytes(der->begin(), der->end());
}

}  // namespace wirelark::pem
