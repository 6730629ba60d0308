#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wirelark::pem {

using Bytes = std::vector<std::uint8_t>;

// Why a certificate text was refused. The text is the parser's own and reaches the caller as is.
class PemError : public std::runtime_error {
 public:
  enum class Reason { noDocument, wrongLabel, badLineLength, badBase64, trailingText };
  PemError(Reason reason, const std::string& what) : std::runtime_error(what), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// Standard Base64 alphabet with "=" padding, in lines of `lineLength` characters joined by single
// line feeds, with no line feed after the last line.
std::string base64Lines(const Bytes& bytes, size_t lineLength = 64);

// The certificate form: begin line, Base64 lines of 64, end line, joined by line feeds and with no
// line feed after the end line.
std::string certificate(const Bytes& der);

// The traditional RSA private key form ("RSA PRIVATE KEY", PKCS #1 DER inside): every line,
// the last one included, ends with a line feed; no encryption header lines.
std::string rsaPrivateKey(const Bytes& pkcs1Der);

// Exactly one certificate document: label "CERTIFICATE", Base64 lines of 64 characters (the last 1
// to 64), a carriage return before a line feed accepted, blank lines around the document ignored.
// Returns the DER bytes, still to be parsed as a certificate.
Bytes decodeCertificate(std::string_view text);

}  // namespace wirelark::pem
