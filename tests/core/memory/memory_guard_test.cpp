/*
 * Checks MemoryGuard's static rules. It covers how a footprint moves between normal, warning and
 * critical depending on the current level, how a pressure bitmask maps to a level, the body cap
 * for each level, and the round trip of levels through their raw text. It also checks that the
 * measured footprint follows resident memory.
 */
#include "core/memory/memory_guard.h"

#include <gtest/gtest.h>

namespace wirelark {
namespace {

using Level = MemoryGuard::Level;
constexpr uint64_t MiB = 1048576;

// In MiB: from normal, 36 MiB (37748736) gives warning, and 44 MiB gives critical from any level.
// Returning to normal needs under 28 MiB, so 40 MiB keeps critical and 30 MiB keeps normal.
TEST(MemoryGuardTest, FootprintMovesLevelWithHysteresis) {
  struct Case {
    uint64_t footprint;
    Level current;
    Level expected;
  } cases[] = {
      {37748736, Level::normal, Level::warning},    {37748735, Level::normal, Level::normal},
      {46137344, Level::normal, Level::critical},   {46137344, Level::warning, Level::critical},
      {46137344, Level::critical, Level::critical}, {29360128, Level::warning, Level::warning},
      {29360127, Level::warning, Level::normal},    {29360127, Level::critical, Level::normal},
      {40 * MiB, Level::critical, Level::critical}, {40 * MiB, Level::normal, Level::warning},
      {50 * MiB, Level::normal, Level::critical},   {30 * MiB, Level::normal, Level::normal},
      {0, Level::warning, Level::normal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MemoryGuard::level(c.footprint, c.current), c.expected)
        << c.footprint << " from " << MemoryGuard::rawValue(c.current);
  }
}

// Each result is fed back as the current level: 30 stays normal, 37 rises to warning and 45 to
// critical. 40 and 30 stay critical above the 28 MiB release point, and 20 drops to normal, giving
// three changes.
TEST(MemoryGuardTest, RouterSequenceOfFootprints) {
  Level level = Level::normal;
  std::vector<Level> seen;
  int changes = 0;
  for (uint64_t mib : {30, 37, 45, 40, 30, 20}) {
    Level next = MemoryGuard::level(mib * MiB, level);
    if (next != level) ++changes;
    level = next;
    seen.push_back(level);
  }
  EXPECT_EQ(seen, (std::vector<Level>{Level::normal, Level::warning, Level::critical,
                                      Level::critical, Level::critical, Level::normal}));
  EXPECT_EQ(changes, 3);
}

// Only the highest set bit counts: 0x4 outranks 0x2, and 0x1 alone reads as normal.
TEST(MemoryGuardTest, PressureMaskPicksTheHighestBit) {
  EXPECT_EQ(MemoryGuard::level(0x6u), Level::critical);
  EXPECT_EQ(MemoryGuard::level(0x4u), Level::critical);
  EXPECT_EQ(MemoryGuard::level(0x2u), Level::warning);
  EXPECT_EQ(MemoryGuard::level(0x3u), Level::warning);
  EXPECT_EQ(MemoryGuard::level(0x1u), Level::normal);
  EXPECT_EQ(MemoryGuard::level(0x0u), Level::normal);
}

TEST(MemoryGuardTest, BodyCapsAndRawTexts) {
  EXPECT_EQ(MemoryGuard::bodyCap(Level::normal), 5242880);
  EXPECT_EQ(MemoryGuard::bodyCap(Level::warning), 524288);
  EXPECT_EQ(MemoryGuard::bodyCap(Level::critical), 0);
  for (Level level : {Level::normal, Level::warning, Level::critical}) {
    // Every level's raw text parses back to the same level, while a capitalised name and an empty
    // text give none.
    EXPECT_EQ(MemoryGuard::fromRaw(MemoryGuard::rawValue(level)), level);
  }
  EXPECT_FALSE(MemoryGuard::fromRaw("Critical"));
  EXPECT_FALSE(MemoryGuard::fromRaw(""));
  EXPECT_LT(Level::normal, Level::warning);
  EXPECT_LT(Level::warning, Level::critical);
}

TEST(MemoryGuardTest, FootprintIsTheResidentSet) {
  uint64_t footprint = MemoryGuard::currentFootprint();
  EXPECT_GT(footprint, 1u * MiB);
  // Touching 64 MiB makes it resident and shows in the figure.
  std::vector<char> block(64 * MiB, 1);
  uint64_t after = MemoryGuard::currentFootprint();
  // Allows up to 16 MiB of the touched 64 MiB to be missing from the figure.
  EXPECT_GE(after, footprint + 48 * MiB);
  EXPECT_EQ(block[12345], 1);
}

}  // namespace
}  // namespace wirelark
