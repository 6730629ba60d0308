#include "ca/cert_portal.h"

namespace wirelark {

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
  // The file's very bytes: a download appended to another PEM must stay two certificates.
  if (path == pemPath) return {ca.certificateFile(), "application/x-pem-file"};
  return {instructionsHTML(), "text/html; charset=utf-8"};
}

}  // namespace wirelark
