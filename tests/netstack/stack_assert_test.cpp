/*
 * Death tests check that broken invariants print the stack's assertion line and abort, covering a
 * null free, a double free and a second interface. The last test shows ordinary misuse being
 * reported through the diag hook and returned as an error code instead.
 */
#include "netstack/stack_assert.h"

#include <gtest/gtest.h>

#include "netstack/sanitizer.h"
#include "netstack/stack.h"

namespace wirelark::netstack::testing {
namespace {

using StackAssertDeathTest = ::testing::Test;

TEST(StackAssertDeathTest, PrintsMessageFileAndLineThenAborts) {
  // The pattern is anchored at the start: the prefix, the message, then the source file and line
  // in parentheses.
  EXPECT_DEATH(
      NETSTACK_ASSERT("invariant broken", 1 == 2),
      "^clwip/lwip assertion failed: invariant broken \\(.*stack_assert_test\\.cpp:[0-9]+\\)");
}

TEST(StackAssertDeathTest, FreeingANullChainIsAnInvariantFailure) {
  Stack stack;
  EXPECT_DEATH(stack.pbuf_free(nullptr), "clwip/lwip assertion failed: p != NULL");
}

TEST(StackAssertDeathTest, FreeingABufferTwiceIsCaught) {
  Stack stack;
  pbuf* p = stack.pbuf_alloc(PBUF_RAW, 10, PBUF_POOL);
  stack.pbuf_free(p);  // back in the pool with a count of 0
  // With AddressSanitizer the pool poisons what it takes back, so the sanitizer stops the second
  // free's first read, before the stack's own check.
  EXPECT_DEATH(stack.pbuf_free(p),
               kAddressSanitizer ? "AddressSanitizer: use-after-poison" : "pbuf_free: p->ref > 0");
}

TEST(StackAssertDeathTest, OnlyOneInterface) {
  Stack stack;
  netif first{};
  netif second{};
  auto init = [](netif*) noexcept -> err_t { return ERR_OK; };
  // With one interface added and made the default, adding a second aborts with the single-netif
  // assertion.
  ASSERT_NE(stack.netif_add(&first, nullptr, nullptr, nullptr, nullptr, init, &Stack::ip4_input),
            nullptr);
  stack.netif_set_default(&first);
  EXPECT_DEATH(
      stack.netif_add(&second, nullptr, nullptr, nullptr, nullptr, init, &Stack::ip4_input),
      "single netif already set");
}

TEST(StackMisuse, ReportsThroughTheDiagnosticsHookWithoutANewline) {
  std::string messages;
  Stack::Options options;
  options.diag = [&](std::string_view m) { messages += std::string(m) + "|"; };
  Stack stack(std::move(options));
  // Each misuse returns an error, but only the null pcb, the second bind and the null netif report
  // a message; the ERR_CONN write on the unconnected pcb stays silent.
  EXPECT_EQ(stack.tcp_write(nullptr, "x", 1, TCP_WRITE_FLAG_COPY), ERR_ARG);
  tcp_pcb* pcb = stack.tcp_new();
  ASSERT_EQ(stack.tcp_bind(pcb, nullptr, 80), ERR_OK);
  EXPECT_EQ(stack.tcp_bind(pcb, nullptr, 81), ERR_VAL);
  EXPECT_EQ(stack.tcp_write(pcb, "x", 1, TCP_WRITE_FLAG_COPY), ERR_CONN);
  EXPECT_EQ(stack.netif_add(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(messages,
            "tcp_write: invalid pcb|tcp_bind: pcb already bound|netif_add: invalid netif|");
  stack.tcp_close(pcb);
}

}  // namespace
}  // namespace wirelark::netstack::testing
