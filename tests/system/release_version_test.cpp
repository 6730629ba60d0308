/*
 * Tests ReleaseVersion: which texts parse and what each reads as, numeric ordering of the
 * components, detection of development versions, and when shouldOffer offers a candidate over the
 * installed version.
 */
#include "system/release_version.h"

#include <gtest/gtest.h>

namespace wirelark {
namespace {

struct ParseCase {
  std::string text;
  std::optional<std::string> reads;  // description, or absent when the text must fail
};

TEST(ReleaseVersion, ParsesReleaseNumbersAndRefusesEverythingElse) {
  // Accepted forms include a "mac-" or lowercase "v" prefix, surrounding tabs and Unicode spaces,
  // a leading sign, and leading zeros, and missing components are filled in with zeros: "2.5"
  // reads as "2.5.0". An uppercase "V", four components, an empty component, a trailing newline,
  // or a component too large to hold all make the parse fail.
  const ParseCase cases[] = {
      {"mac-v1.4.2", "1.4.2"},
      {"mac-1.4.2", "1.4.2"},
      {"v1.4.2", "1.4.2"},
      {" 1.4.2 ", "1.4.2"},
      {"\t1.4.2\t", "1.4.2"},
      {"\u00A01.4.2\u2003", "1.4.2"},
      {"7", "7.0.0"},
      {"2.5", "2.5.0"},
      {"+1.2", "1.2.0"},
      {"01.02", "1.2.0"},
      {"-0.1", "0.1.0"},
      {"000000000000000000000000001", "1.0.0"},
      {"V1.4", std::nullopt},
      {"mac-vv1", std::nullopt},
      {"1.4.2.1", std::nullopt},
      {"1.x", std::nullopt},
      {"", std::nullopt},
      {"1.", std::nullopt},
      {".1", std::nullopt},
      {"1..2", std::nullopt},
      {"1. 2", std::nullopt},
      {"1.4.2\n", std::nullopt},
      {"-1.2", std::nullopt},
      {"+", std::nullopt},
      {"9999999999999999999", std::nullopt},
      {"1.0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = ReleaseVersion::parse(c.text);
    if (c.reads) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->description(), *c.reads) << c.text;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.text << " read as " << parsed->description();
    }
  }
}

TEST(ReleaseVersion, OrdersComponentsAsNumbers) {
  // Components compare as numbers, not as text: 9 is less than 10, so 1.9.9 comes before 1.10.0.
  EXPECT_LT(*ReleaseVersion::parse("1.9.9"), *ReleaseVersion::parse("1.10.0"));
  EXPECT_EQ(*ReleaseVersion::parse("1.2"), *ReleaseVersion::parse("v1.2.0"));
  EXPECT_TRUE(ReleaseVersion::development.isDevelopment());
  // "0" reads as 0.0.0, which counts as a development version just like the development constant.
  EXPECT_TRUE(ReleaseVersion::parse("0")->isDevelopment());
}

// A candidate is offered only when both texts parse, the installed version is not a development
// one, and the candidate is strictly newer. Installed "0", "0.0.0" or "" is never offered
// anything.
TEST(ReleaseVersion, OffersOnlyNewerReleasesToReadableInstallations) {
  struct Case {
    std::string candidate, installed;
    bool offered;
  } cases[] = {
      {"1.2.0", "1.2", false},   {"1.0.1", "1.0.0", true}, {"1.0", "v0.9.9", true},
      {"9.9.9", "0.0.0", false}, {"9.9.9", "0", false},    {"9.9.9", "", false},
      {"soon", "1.0", false},    {"0.9", "1.0", false},    {"mac-v2.0.0", "1.9.9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReleaseVersion::shouldOffer(c.candidate, c.installed), c.offered)
        << c.candidate << " over " << c.installed;
  }
}

}  // namespace
}  // namespace wirelark
