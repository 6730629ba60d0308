/*
 * These tests check the stack's timeout list against a clock the test sets by hand. Clocked hands
 * the Stack a clock that reads its own now field, so adding to now moves time without sleeping.
 * Each callback appends its Entry's name to a Log, so the tests can compare the order in which
 * callbacks fired. The cases cover the sleep time, due order and ties, a clock that wraps,
 * untimeout, restart, a handler that rearms itself, the TCP timer, and the assertions for a
 * timeout that is too long or a pool that is empty.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netstack/stack.h"

namespace wirelark::netstack::testing {
namespace {

// The clock lambda captures this, so a Clocked must stay at the address where it was built.
struct Clocked {
  std::uint32_t now = 5000;
  std::unique_ptr<Stack> stack;
  explicit Clocked(Stack::Options options = {}) {
    options.clock = [this] { return now; };
    stack = std::make_unique<Stack>(std::move(options));
  }
};

struct Log {
  std::vector<std::string> entries;
};
struct Entry {
  Log* log;
  const char* name;
};
void record(void* arg) noexcept {
  auto* entry = static_cast<Entry*>(arg);
  entry->log->entries.push_back(entry->name);
}

// Worked example: an entry due in 120 ms leaves 20 ms after 100 ms pass. At or past the due time
// the sleep time is 0, not negative. Once the entry has fired the list is empty and the sleep time
// is infinite again.
TEST(Timeouts, SleepTimeCountsDownToTheFirstDueEntry) {
  Clocked c;
  EXPECT_EQ(c.stack->sys_timeouts_sleeptime(), SYS_TIMEOUTS_SLEEPTIME_INFINITE);
  Log log;
  Entry e{&log, "e"};
  c.stack->sys_timeout(120, record, &e);
  EXPECT_EQ(c.stack->sys_timeouts_sleeptime(), 120u);
  c.now += 100;
  EXPECT_EQ(c.stack->sys_timeouts_sleeptime(), 20u);
  c.now += 20;
  EXPECT_EQ(c.stack->sys_timeouts_sleeptime(), 0u);
  c.now += 1000;
  EXPECT_EQ(c.stack->sys_timeouts_sleeptime(), 0u);
  c.stack->sys_check_timeouts();
  EXPECT_EQ(log.entries, std::vector<std::string>{"e"});
  EXPECT_EQ(c.stack->sys_timeouts_sleeptime(), SYS_TIMEOUTS_SLEEPTIME_INFINITE);
}

// a and d are due at 30, b at 10 and e at 20. At 25 only b and e fire, and at 30 the tie between a
// and d runs in insertion order.
TEST(Timeouts, RunInDueOrderAndEqualTimesInInsertionOrder) {
  Clocked c;
  Log log;
  Entry a{&log, "a"}, b{&log, "b"}, d{&log, "d"}, e{&log, "e"};
  c.stack->sys_timeout(30, record, &a);
  c.stack->sys_timeout(10, record, &b);
  c.stack->sys_timeout(30, record, &d);
  c.stack->sys_timeout(20, record, &e);
  c.now += 25;
  c.stack->sys_check_timeouts();
  EXPECT_EQ(log.entries, (std::vector<std::string>{"b", "e"}));
  c.now += 5;
  c.stack->sys_check_timeouts();
  EXPECT_EQ(log.entries, (std::vector<std::string>{"b", "e", "a", "d"}));
}

// late is due at 0xFFFFFF00 + 0x200, which wraps to 0x100, and early is due at 0xFFFFFF80. At a
// now of 0, early is past due, while late is still 0x100 ms away.
TEST(Timeouts, ComparisonsSurviveTheClockWrapping) {
  Clocked c;
  c.now = 0xFFFFFF00u;
  Log log;
  Entry late{&log, "late"}, early{&log, "early"};
  c.stack->sys_timeout(0x200, record, &late);  // due after the wrap
  c.stack->sys_timeout(0x80, record, &early);  // due before it
  c.now += 0x100;                              // now 0
  c.stack->sys_check_timeouts();
  EXPECT_EQ(log.entries, std::vector<std::string>{"early"});
  EXPECT_EQ(c.stack->sys_timeouts_sleeptime(), 0x100u);
}

// Two entries share the pair (record, &a), and untimeout removes only the one due at 10, so the
// one due at 30 still fires after b.
TEST(Timeouts, UntimeoutRemovesTheFirstMatchOnly) {
  Clocked c;
  Log log;
  Entry a{&log, "a"}, b{&log, "b"};
  c.stack->sys_timeout(10, record, &a);
  c.stack->sys_timeout(20, record, &b);
  c.stack->sys_timeout(30, record, &a);
  c.stack->sys_untimeout(record, &a);
  c.now += 100;
  c.stack->sys_check_timeouts();
  EXPECT_EQ(log.entries, (std::vector<std::string>{"b", "a"}));
}

// a is due at 100 and b at 150, but 500 ms pass. Restart makes a due now and keeps b 50 ms after
// it.
TEST(Timeouts, RestartMakesTheFirstDueNowAndKeepsTheGaps) {
  Clocked c;
  Log log;
  Entry a{&log, "a"}, b{&log, "b"};
  c.stack->sys_timeout(100, record, &a);
  c.stack->sys_timeout(150, record, &b);
  c.now += 500;  // the caller slept too long
  c.stack->sys_restart_timeouts();
  c.stack->sys_check_timeouts();
  EXPECT_EQ(log.entries, std::vector<std::string>{"a"});
  EXPECT_EQ(c.stack->sys_timeouts_sleeptime(), 50u);
}

struct Rearming {
  Clocked* clock;
  int runs = 0;
};
void rearm(void* arg) noexcept {
  auto* r = static_cast<Rearming*>(arg);
  ++r->runs;
  r->clock->stack->sys_timeout(250, rearm, r);
}

// The rearm in the handler is not due at the same instant it was made, so a late check runs it
// once and does not catch up the missed periods.
TEST(Timeouts, ASelfRearmingHandlerRunsOncePerCheckEvenWhenLate) {
  Clocked c;
  Rearming r{&c};
  c.stack->sys_timeout(250, rearm, &r);
  c.now += 1000;  // four periods late
  c.stack->sys_check_timeouts();
  EXPECT_EQ(r.runs, 1);
  c.stack->sys_check_timeouts();
  EXPECT_EQ(r.runs, 1);
  c.now += 250;
  c.stack->sys_check_timeouts();
  EXPECT_EQ(r.runs, 2);
}

// Neither a new pcb nor a listener adds an entry to the timeout list.
TEST(Timeouts, TheTcpTimerRunsOnlyWhileConnectionsExist) {
  Clocked c;
  EXPECT_EQ(c.stack->sys_timeouts_list(), nullptr);
  tcp_pcb* pcb = c.stack->tcp_new();
  c.stack->tcp_bind(pcb, nullptr, 80);
  tcp_pcb_listen* listener = c.stack->tcp_listen(pcb);
  EXPECT_EQ(c.stack->sys_timeouts_list(), nullptr);  // a listener needs no timer
  c.stack->tcp_close(listener);
}

using TimeoutsDeathTest = ::testing::Test;

// 0x40000000 is the longest timeout allowed, and one more fails with a message that names the
// source location.
TEST(TimeoutsDeathTest, TooLongATimeoutFailsTheAssertion) {
  Clocked c;
  Log log;
  Entry e{&log, "e"};
  EXPECT_DEATH(c.stack->sys_timeout(0x40000000u + 1, record, &e),
               "clwip/lwip assertion failed: Timeout time too long, max is LWIP_UINT32_MAX/4 "
               "msecs \\(.*stack\\.cpp:[0-9]+\\)");
}

// With a pool of one timeout, the second sys_timeout finds no free entry and asserts.
TEST(TimeoutsDeathTest, AnEmptyTimeoutPoolFailsTheAssertion) {
  Stack::Options options;
  options.timeouts = 1;
  Clocked c(options);
  Log log;
  Entry e{&log, "e"};
  c.stack->sys_timeout(10, record, &e);
  EXPECT_DEATH(c.stack->sys_timeout(10, record, &e),
               "sys_timeout: timeout != NULL, pool MEMP_SYS_TIMEOUT is empty");
}

}  // namespace
}  // namespace wirelark::netstack::testing
