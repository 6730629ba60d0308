#include "ca/cert_portal.h"

#include "ca/pem.h"
#include "shared/base/uuid.h"

namespace wirelark {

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

const std::string& CertPortal::instructionsHTML() {
  // Built once; a function-local static is initialised exactly once across threads.
  static const std::string page =
      "<!doctype html><meta name=viewport content=\"width=device-width,initial-scale=1\">\n"
      "<title>Wirelark CA</title>\n"
      "<body style=\"font:-apple-system-body;padding:2rem;max-width:32rem;margin:auto\">\n"
      "<h2>Install the Wirelark certificate</h2>\n"
      "<p><a href=\"" +
      std::string(mobileConfigPath) +
      "\"><b>Download profile</b></a></p>\n"
      "<ol>\n"
      "  <li>Tap the link above, then <b>Allow</b>.</li>\n"
      "  <li>Settings \u25B8 <b>Profile Downloaded</b> \u25B8 Install.</li>\n"
      "  <li>Settings \u25B8 General \u25B8 About \u25B8 <b>Certificate Trust Settings</b> \u25B8 "
      "turn on <b>Wirelark CA</b>.</li>\n"
      "</ol>\n"
      "</body>";
  return page;
}

CertPortal::Response CertPortal::response(std::string_view path, const RootCA& ca) {
  if (path == mobileConfigPath) return {ca.mobileConfig(), "application/x-apple-aspen-config"};
  if (path == pemPath) return {ca.certificatePEM(), "application/x-pem-file"};
  return {instructionsHTML(), "text/html; charset=utf-8"};
}

}  // namespace wirelark
