/*
 * Checks the status document's compact JSON encoding, where absent optionals are left out, and its
 * decoding. Decoding refuses wrong types, nulls in required keys, fractional numbers and integers
 * out of range. The fields go isActive, uptimeSeconds, flowsHandled, approxMemoryBytes, mode,
 * memoryPressure, bodyCapBytes and one more optional left unset here. A last test checks the
 * memory probe against real allocation.
 */
#include "shared/documents/tunnel_status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "shared/documents/tunnel_coding_error.h"

namespace wirelark {
namespace {

using Kind = TunnelCodingError::Kind;

// The last optional is absent, which is why the encoded object ends at bodyCapBytes.
TunnelStatus running() {
  return {true,     12.5,    3,           104857600, "proxy 127.0.0.1:9191 (tcp:3)",
          "normal", 5242880, std::nullopt};
}

TEST(TunnelStatusTest, EncodesCompactlyAndRoundTrips) {
  EXPECT_EQ(
      running().encoded(),
      R"({"isActive":true,"uptimeSeconds":12.5,"flowsHandled":3,"approxMemoryBytes":104857600,)"
      R"J("mode":"proxy 127.0.0.1:9191 (tcp:3)","memoryPressure":"normal","bodyCapBytes":5242880})J");
  EXPECT_EQ(TunnelStatus::decode(running().encoded()), running());
  // UINT64_MAX shows the largest unsigned byte count survives the round trip, and absent
  // memoryPressure must not appear as a key at all.
  TunnelStatus bare{
      false,        0,           0, UINT64_MAX, "passthrough (tcp:0 udp:0)", std::nullopt,
      std::nullopt, std::nullopt};
  EXPECT_EQ(bare.encoded().find("memoryPressure"), std::string::npos);
  EXPECT_EQ(TunnelStatus::decode(bare.encoded()), bare);
}

TEST(TunnelStatusTest, StatusesDifferingOnlyInUptimeAreNotEqual) {
  auto later = running();
  later.uptimeSeconds += 2;
  // Equality compares uptime too, so a 2-second difference alone makes the statuses unequal.
  EXPECT_NE(later, running());
}

TEST(TunnelStatusTest, DecodingRefusesBadDocuments) {
  // 9223372036854775808 is one past the largest signed 64-bit integer, so flowsHandled is refused
  // as dataCorrupted. -1 is refused the same way for the unsigned approxMemoryBytes.
  struct Case {
    const char* json;
    Kind kind;
  } cases[] = {
      {R"({"isActive":true,"uptimeSeconds":1,"flowsHandled":1,"approxMemoryBytes":1})",
       Kind::keyNotFound},
      {R"({"isActive":true,"uptimeSeconds":1,"flowsHandled":1,"approxMemoryBytes":-1,"mode":""})",
       Kind::dataCorrupted},
      {R"({"isActive":1,"uptimeSeconds":1,"flowsHandled":1,"approxMemoryBytes":1,"mode":""})",
       Kind::typeMismatch},
      {R"({"isActive":true,"uptimeSeconds":null,"flowsHandled":1,"approxMemoryBytes":1,"mode":""})",
       Kind::valueNotFound},
      {R"({"isActive":true,"uptimeSeconds":1,"flowsHandled":1.5,"approxMemoryBytes":1,"mode":""})",
       Kind::dataCorrupted},
      {R"({"isActive":true,"uptimeSeconds":1,"flowsHandled":9223372036854775808,"approxMemoryBytes":1,"mode":""})",
       Kind::dataCorrupted},
      {R"({"isActive":true,"uptimeSeconds":1,"flowsHandled":1,"approxMemoryBytes":1,"mode":"","bodyCapBytes":"5"})",
       Kind::typeMismatch},
      {R"([1])", Kind::typeMismatch},
      {R"({"isActive":)", Kind::dataCorrupted},
  };
  for (const auto& c : cases) {
    try {
      TunnelStatus::decode(c.json);
      ADD_FAILURE() << "decoded " << c.json;
    } catch (const TunnelCodingError& error) {
      EXPECT_EQ(error.kind, c.kind) << c.json << ": " << error.what();
    }
  }
  // Any key order and null optionals are accepted. flowsHandled may be negative, and
  // approxMemoryBytes may reach 18446744073709551615, the unsigned 64-bit maximum.
  auto minimal = TunnelStatus::decode(
      R"({"mode":"m","approxMemoryBytes":18446744073709551615,"flowsHandled":-2,"uptimeSeconds":3,)"
      R"("isActive":false,"memoryPressure":null,"bodyCapBytes":null,"extra":[1]})");
  EXPECT_EQ(minimal, (TunnelStatus{false, 3, -2, UINT64_MAX, "m", std::nullopt, std::nullopt,
                                   std::nullopt}));
  // Whole values written as 2.0 or 1e3 are accepted as integers, so 1e3 decodes to 1000.
  EXPECT_EQ(
      TunnelStatus::decode(
          R"({"isActive":true,"uptimeSeconds":1,"flowsHandled":2.0,"approxMemoryBytes":1e3,"mode":""})")
          .approxMemoryBytes,
      1000u);
}

TEST(TunnelStatusTest, NonFiniteUptimeOrTextThatIsNotUTF8CannotBeEncoded) {
  auto nan = running();
  nan.uptimeSeconds = std::nan("");
  auto mode = running();
  mode.mode = "proxy \xff";
  auto pressure = running();
  pressure.memoryPressure = "\xc3";
  for (const auto& status : {nan, mode, pressure}) {
    try {
      status.encoded();
      ADD_FAILURE() << "encoded";
    } catch (const TunnelCodingError& error) {
      EXPECT_EQ(error.kind, Kind::invalidValue);
    }
  }
}

TEST(TunnelStatusTest, ApproxMemoryFollowsResidentMemory) {
  auto before = TunnelStatus::currentApproxMemoryBytes();
  EXPECT_GT(before, 0u);
  // Filling 64 MiB with ones makes the pages resident. The check then wants at least 48 MiB more,
  // leaving 16 MiB of slack, and printing one byte keeps the vector in use.
  std::vector<char> touched(64 << 20, 1);
  auto after = TunnelStatus::currentApproxMemoryBytes();
  EXPECT_GE(after, before + (48u << 20)) << static_cast<int>(touched[touched.size() / 2]);
}

}  // namespace
}  // namespace wirelark
