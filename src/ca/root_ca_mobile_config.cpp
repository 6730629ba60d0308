// The configuration profile that installs the root on a phone; kept apart from the root's key and
// file handling because it is only text around the certificate.
#include "ca/pem.h"
#include "ca/root_ca.h"
#include "shared/base/uuid.h"

namespace wirelark {

// Builds a property-list profile with one root-certificate payload. The certificate DER goes in as
// 64-column Base64 inside the data element, and the payload and the outer profile each get their
// own identifier from makeUUID, so two calls give different profiles for the same certificate.
std::string RootCA::mobileConfig() const {
  std::string base64 = pem::base64Lines(certificateDER());
  std::string payloadUUID = makeUUID();
  std::string profileUUID = makeUUID();
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>PayloadContent</key>\n"
      "  <array>\n"
      "    <dict>\n"
      "      <key>PayloadType</key><string>com.apple.security.root</string>\n"
      "      <key>PayloadVersion</key><integer>1</integer>\n"
      "      <key>PayloadIdentifier</key><string>com.quorbix.proxy.ca.cert</string>\n"
      "      <key>PayloadUUID</key><string>";
  out += payloadUUID;
  out +=
      "</string>\n"
      "      <key>PayloadDisplayName</key><string>Wirelark CA</string>\n"
      "      <key>PayloadContent</key>\n"
      "      <data>\n";
  // base64Lines ends without a line feed, so the next literal starts with one to close the last
  // Base64 line before the closing data tag.
  out += base64;
  out +=
      "\n"
      "      </data>\n"
      "    </dict>\n"
      "  </array>\n"
      "  <key>PayloadType</key><string>Configuration</string>\n"
      "  <key>PayloadVersion</key><integer>1</integer>\n"
      "  <key>PayloadIdentifier</key><string>com.quorbix.proxy.ca.profile</string>\n"
      "  <key>PayloadUUID</key><string>";
  out += profileUUID;
  out +=
      "</string>\n"
      "  <key>PayloadDisplayName</key><string>Wirelark Root Certificate</string>\n"
      "  <key>PayloadDescription</key><string>Lets Wirelark decrypt your own HTTPS traffic on "
      "this device.</string>\n"
      "</dict>\n"
      "</plist>";
  return out;
}

}  // namespace wirelark
