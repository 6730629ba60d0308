/*
 * Builds the six fixed script templates offered for a new script. Each make function returns a
 * title, a one-line detail, an icon name and a source joined from its lines. The named constants
 * and all() call the same make functions, so they hold equal values, and all() fixes the menu
 * order. The sources are JavaScript defining the onRequest and onResponse hooks that
 * ScriptRule::declares looks for.
 */
#include "shared/rules/script_template.h"

#include <initializer_list>
#include <string_view>

namespace wirelark {

namespace {

// Joins with "\n" between lines and adds none after the last: {"a", "", "b"} gives "a\n\nb", and
// an empty list gives "".
std::string lines(std::initializer_list<std::string_view> list) {
  std::string out;
  bool first = true;
  for (auto line : list) {
    if (!first) out += '\n';
    first = false;
    out += line;
  }
  return out;
}

// Both hooks return their argument unchanged, so a rule made from this declares both phases for as
// long as its switches stay on.
ScriptTemplate makeStarterTemplate() {
  return {"Blank starter", "Both hooks, with the objects you can touch spelled out in comments.",
          "doc.text",
          lines({
              "// Runs before the request leaves the device.",
              "//   url      \u2014 the full URL string",
              "//   request  \u2014 { method, headers, body }",
              "// Return the request to send it on, or null to leave it untouched.",
              "function onRequest(context, url, request) {",
              "  return request;",
              "}",
              "",
              "// Runs after the origin answers, before the app sees it.",
              "//   response \u2014 { statusCode, headers, body }",
              "// `body` is a parsed object for JSON, otherwise a string.",
              "function onResponse(context, url, request, response) {",
              "  return response;",
              "}",
          })};
}

// Only onRequest is defined, so ScriptRule::declares is false for the response phase.
ScriptTemplate makeAuthHeaderTemplate() {
  return {"Add an auth header", "Attach a bearer token to every matched request.", "key",
          lines({
              "function onRequest(context, url, request) {",
              R"(  request.headers["Authorization"] = "Bearer PASTE_TOKEN_HERE";)",
              "  return request;",
              "}",
          })};
}

// Only the response hook is defined: it replaces the status, the content type and the body, and
// the request goes out unchanged.
ScriptTemplate makeForceErrorTemplate() {
  return {"Force an error response", "See how the app handles a 500 without touching the server.",
          "exclamationmark.triangle",
          lines({
              "function onResponse(context, url, request, response) {",
              "  response.statusCode = 500;",
              R"(  response.headers["Content-Type"] = "application/json";)",
              R"(  response.body = { error: "forced by Wirelark" };)",
              "  return response;",
              "}",
          })};
}

// The typeof check skips bodies that arrived as strings, which the starter's comments say is how
// bodies other than JSON appear.
ScriptTemplate makeEditJSONTemplate() {
  return {"Edit a JSON field",
          "Flip one value in the response so you can test a state you can't reach.", "curlybraces",
          lines({
              "function onResponse(context, url, request, response) {",
              R"(  if (response.body && typeof response.body === "object") {)",
              "    response.body.isPremium = true;",
              "  }",
              "  return response;",
              "}",
          })};
}

// Keeps the query parameters not starting with "utm_" and logs how many were dropped.
// "?utm_source=a&id=2" becomes "?id=2" with "stripped 1 params", and the "?" goes away when
// nothing is kept.
ScriptTemplate makeStripTrackingTemplate() {
  return {
      "Strip tracking parameters", "Remove utm_* query parameters before the request goes out.",
      "scissors",
      lines({
          "function onRequest(context, url, request) {",
          R"(  var parts = url.split("?");)",
          "  if (parts.length < 2) return request;",
          R"(  var kept = parts[1].split("&").filter(function (p) {)",
          R"(    return p.indexOf("utm_") !== 0;)",
          "  });",
          R"(  context.log("stripped " + (parts[1].split("&").length - kept.length) + " params");)",
          R"(  request.url = parts[0] + (kept.length ? "?" + kept.join("&") : "");)",
          "  return request;",
          "}",
      })};
}

// For each response the script logs the status, the body length and the URL. A string body counts
// its own length; any other body counts the length of its JSON text.
ScriptTemplate makeSlowDownTemplate() {
  return {"Log every response size",
          "Write a line to the Diagnostics log for each matched response.", "list.bullet.rectangle",
          lines({
              "function onResponse(context, url, request, response) {",
              R"(  var size = typeof response.body === "string")",
              "    ? response.body.length",
              R"(    : JSON.stringify(response.body || "").length;)",
              R"(  context.log(response.statusCode + "  " + size + "B  " + url);)",
              "  return response;",
              "}",
          })};
}

}  // namespace

// Dynamic initialisation runs in the order written here, which is why all() builds its own copies.
const ScriptTemplate ScriptTemplate::starter = makeStarterTemplate();
const ScriptTemplate ScriptTemplate::authHeader = makeAuthHeaderTemplate();
const ScriptTemplate ScriptTemplate::forceError = makeForceErrorTemplate();
const ScriptTemplate ScriptTemplate::editJSON = makeEditJSONTemplate();
const ScriptTemplate ScriptTemplate::stripTracking = makeStripTrackingTemplate();
const ScriptTemplate ScriptTemplate::slowDown = makeSlowDownTemplate();

const std::array<ScriptTemplate, 6>& ScriptTemplate::all() {
  // Built afresh rather than copied from the constants, so a caller during static
  // initialisation never sees them unconstructed.
  static const std::array<ScriptTemplate, 6> templates{
      makeStarterTemplate(),  makeAuthHeaderTemplate(),    makeForceErrorTemplate(),
      makeEditJSONTemplate(), makeStripTrackingTemplate(), makeSlowDownTemplate()};
  return templates;
}

}  // namespace wirelark
