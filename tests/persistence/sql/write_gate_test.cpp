/*
 * Tests WriteGate. forFile returns one shared gate per file however the file is named. enter hands
 * out a Turn that holds the gate until destroyed, or fails busy once its timeout passes while
 * another turn is held.
 */
#include "persistence/sql/write_gate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "persistence/sql/database_error.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WriteGateTest, EveryPathToOneFileSharesOneGateAndOtherFilesHaveTheirOwn) {
  testing::TempDir dir;
  testing::writeFile(dir / "a.sqlite", "");
  testing::writeFile(dir / "b.sqlite", "");
  ASSERT_EQ(::link((dir / "a.sqlite").c_str(), (dir / "a-link.sqlite").c_str()), 0);
  auto gate = WriteGate::forFile(dir / "a.sqlite");
  // A hard link and a path with a "." component reach the same file, so they share the gate.
  EXPECT_EQ(WriteGate::forFile(dir / "a-link.sqlite"), gate);
  EXPECT_EQ(WriteGate::forFile(dir / "." / "a.sqlite"), gate);
  EXPECT_NE(WriteGate::forFile(dir / "b.sqlite"), gate);
}

TEST(WriteGateTest, AWriterThatGetsNoTurnInTimeFailsBusyAndTheNextTurnStillComes) {
  auto gate = std::make_shared<WriteGate>();
  // Held in an optional so that reset can end the turn at a chosen point.
  std::optional<WriteGate::Turn> held(gate->enter(1s));
  try {
    gate->enter(50ms);
    ADD_FAILURE() << "a second turn began while the first was held";
  } catch (const DatabaseError& error) {
    EXPECT_TRUE(error.isBusy()) << error.what();
  }
  // A writer waiting behind the one that gave up gets its turn as soon as the gate is free.
  auto waiting = std::async(std::launch::async, [&] { auto turn = gate->enter(60s); });
  held.reset();
  EXPECT_NO_THROW(waiting.get());
}

}  // namespace
}  // namespace wirelark
