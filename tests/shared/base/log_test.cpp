#include "shared/base/log.h"

#include <gtest/gtest.h>

namespace wirelark {
namespace {

TEST(Log, EveryLineNamesSubsystemAndCategoryAndAFlowWhenItHasOne) {
  Log engine(Log::engineSubsystem, "FlowRouter");
  EXPECT_EQ(engine.line(std::nullopt, "listening on 9191"),
            "com.quorbix.proxy [FlowRouter] listening on 9191");
  EXPECT_EQ(engine.line(42, "blocked by the block list"),
            "com.quorbix.proxy [FlowRouter] flow 42: blocked by the block list");
  Log desktop(Log::desktopSubsystem, "SystemProxy");
  EXPECT_EQ(desktop.line(std::nullopt, ""), "com.quorbix.wirelark.mac [SystemProxy] ");
  // Writing reaches syslog without a configured daemon and without touching the message.
  desktop.notice("a line with % signs %s %n stays text");
}

}  // namespace
}  // namespace wirelark
