/*
 * Pins how HTTPCookies splits a request Cookie header into one ParsedCookie per
 * semicolon-separated piece, and how it reads a Set-Cookie header into a single cookie with
 * attributes, flags() and id(). Each piece is trimmed only at its ends, so names and values keep
 * their inner spaces. Empty or blank pieces vanish, and attribute names match in any case.
 */
#include "shared/http/http_cookies.h"

#include <gtest/gtest.h>

namespace wirelark {
namespace {

TEST(HTTPCookiesTest, RequestHeaderGivesOneCookiePerPiece) {
  // The piece "b = two " keeps the spaces around '=' in both name and value. "flag" has no '=' and
  // gets an empty value. The empty piece between two semicolons is dropped, and so is the trailing
  // no-break-space piece, which leaves five cookies.
  auto cookies = HTTPCookies::request("a=1; b = two ;flag;; c=x=y; a=dup;\u00A0 ");
  ASSERT_EQ(cookies.size(), 5u);
  EXPECT_EQ(cookies[0].name, "a");
  EXPECT_EQ(cookies[0].value, "1");
  EXPECT_EQ(cookies[1].name, "b ");
  EXPECT_EQ(cookies[1].value, " two");
  EXPECT_EQ(cookies[2].name, "flag");
  EXPECT_EQ(cookies[2].value, "");
  // Only the first '=' splits a piece, so c's value keeps the second one.
  EXPECT_EQ(cookies[3].value, "x=y");
  // A repeated name becomes its own entry and is not merged with the earlier one.
  EXPECT_EQ(cookies[4].value, "dup");
  EXPECT_EQ(cookies[0], (ParsedCookie{"a", "1", std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, false, false}));
  EXPECT_TRUE(HTTPCookies::request("").empty());
  EXPECT_TRUE(HTTPCookies::request(" ; ;").empty());
}

TEST(HTTPCookiesTest, SetCookieReadsEveryAttributeInAnyCase) {
  auto cookie = HTTPCookies::setCookie(
      "sid=\"a%20b\"; PATH=/app; domain = .example.com ; Max-Age=3600; SAMESITE=lax; "
      "expires=Wed, 21 Oct 2015 07:28:00 GMT; secure=false; HTTPONLY; Priority=High");
  ASSERT_TRUE(cookie);
  // Attribute values are trimmed, but the cookie value keeps its quotes and percent escape.
  // "secure=false" still sets secure. Priority fills none of the nine fields.
  EXPECT_EQ(*cookie, (ParsedCookie{"sid", "\"a%20b\"", ".example.com", "/app",
                                   "Wed, 21 Oct 2015 07:28:00 GMT", "3600", "lax", true, true}));
  // flags() lists Secure, then HttpOnly, then SameSite with its value as written.
  EXPECT_EQ(cookie->flags(), (std::vector<std::string>{"Secure", "HttpOnly", "SameSite=lax"}));
  // id() joins name, domain and path with '|'.
  EXPECT_EQ(cookie->id(), "sid|.example.com|/app");
}

TEST(HTTPCookiesTest, SetCookieEdgeCases) {
  // A first piece without '=' rejects the whole header, even when valid attributes follow it.
  EXPECT_EQ(HTTPCookies::setCookie("novalue; Path=/"), std::nullopt);
  EXPECT_EQ(HTTPCookies::setCookie(""), std::nullopt);
  EXPECT_EQ(HTTPCookies::setCookie(";;"), std::nullopt);
  // An empty Domain leaves no domain. A later bare "path" clears the earlier Path=/x. Of two
  // Max-Age attributes, the last one wins.
  auto cookie = HTTPCookies::setCookie("a = b ; Domain=; Path=/x; path; Max-Age=1; max-age=2");
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->name, "a ");
  EXPECT_EQ(cookie->value, " b");
  EXPECT_EQ(cookie->domain, std::nullopt);
  EXPECT_EQ(cookie->path, std::nullopt);
  EXPECT_EQ(cookie->maxAge, "2");
  EXPECT_TRUE(cookie->flags().empty());
  // Missing domain and path leave empty slots in id(), but both separators stay.
  EXPECT_EQ(cookie->id(), "a ||");
}

}  // namespace
}  // namespace wirelark
