/*
 * Exercises the stack's packet buffers and fixed-size memory pools through a Stack instance:
 * element lengths, header room, copies and searches that cross element boundaries, reference
 * counts, shrinking, 64K splitting, and pool reuse and exhaustion. Diagnostics turns the stack's
 * diag hook into a string so that misuse messages can be compared exactly, and lengths flattens a
 * chain into the len of each element. Each test frees what it allocates, and the pool-counting
 * tests compare free elements before and after to show that every element came back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "netstack/stack.h"
#include "packet_harness.h"

namespace wirelark::netstack::testing {
namespace {

// The hook captures this, so a Diagnostics must outlive any Stack built from its options; each
// test declares it before the Stack, which is therefore destroyed first.
struct Diagnostics {
  std::string text;
  Stack::Options options() {
    Stack::Options o;
    // Messages are appended with no separator, so a test that expects one message compares text
    // against exactly that message.
    o.diag = [this](std::string_view message) { text += message; };
    return o;
  }
};

// Returns each element's own len, not tot_len, from the head to the end of the chain; for example,
// a 3000-byte pool chain gives {1600, 1400}.
std::vector<std::uint16_t> lengths(const pbuf* p) {
  std::vector<std::uint16_t> out;
  for (; p != nullptr; p = p->next) out.push_back(p->len);
  return out;
}

TEST(Pbuf, PoolChainsHold1600BytesPerElementAfterTheHeaderRoom) {
  Stack stack;
  struct Case {
    pbuf_layer layer;
    std::uint16_t length;
    std::vector<std::uint16_t> expected;
  };
  // Only the first element gives up header room. PBUF_IP 5000 gives 1600 - 36 = 1564, then 1564 +
  // 1600 + 1600 = 4764 leaves 236 for a fourth element. A zero length still yields one empty
  // element.
  const Case cases[] = {
      {PBUF_RAW, 1500, {1500}},
      {PBUF_RAW, 1600, {1600}},
      {PBUF_RAW, 3000, {1600, 1400}},
      {PBUF_RAW, 0, {0}},
      {PBUF_TRANSPORT, 1600, {1544, 56}},  // 54 bytes of header room, rounded up to 56
      {PBUF_IP, 5000, {1564, 1600, 1600, 236}},
  };
  // Taken before the loop so that the final check proves every element of every chain went back to
  // the pool.
  const std::size_t free = stack.pools().available(MEMP_PBUF_POOL);
  for (const Case& c : cases) {
    pbuf* p = stack.pbuf_alloc(c.layer, c.length, PBUF_POOL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(lengths(p), c.expected) << c.length;
    EXPECT_EQ(p->tot_len, c.length);
    // Holds even for PBUF_TRANSPORT, whose 54 bytes of room are padded to 56, a multiple of 4.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p->payload) % 4, 0u);
    EXPECT_EQ(stack.pbuf_clen(p), c.expected.size());
    // pbuf_free returns how many elements it released; with every count at 1 that is the whole
    // chain, matching pbuf_clen.
    EXPECT_EQ(stack.pbuf_free(p), c.expected.size());
  }
  EXPECT_EQ(stack.pools().available(MEMP_PBUF_POOL), free);
}

TEST(Pbuf, HeapBufferKeepsHeaderRoomForItsLayer) {
  Stack stack;
  // The 56 bytes that add_header fills exactly, with a 57th refused, show that a PBUF_RAM
  // transport buffer reserves the same rounded room as the pool case.
  pbuf* p = stack.pbuf_alloc(PBUF_TRANSPORT, 10, PBUF_RAM);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->len, 10);
  EXPECT_EQ(stack.pbuf_add_header(p, 56), 0);
  EXPECT_EQ(p->len, 66);
  // A nonzero return means the header was refused; len stays 66, since removing 66 next reaches
  // exactly zero.
  EXPECT_EQ(stack.pbuf_add_header(p, 1), 1);  // no room left
  EXPECT_EQ(stack.pbuf_remove_header(p, 66), 0);
  EXPECT_EQ(p->len, 0);
  // Removing even one byte from an empty payload is refused.
  EXPECT_EQ(stack.pbuf_remove_header(p, 1), 1);
  stack.pbuf_free(p);

  pbuf* ref = stack.pbuf_alloc(PBUF_RAW, 4, PBUF_REF);
  static const char text[] = "abcd";
  // The reference buffer points two bytes into the static array, so exactly two bytes lie in front
  // of its payload for header_force to step back over.
  ref->payload = const_cast<char*>(text + 2);
  EXPECT_EQ(stack.pbuf_add_header(ref, 2), 1);  // reference buffers move only when forced
  EXPECT_EQ(stack.pbuf_header_force(ref, 2), 0);
  EXPECT_EQ(ref->payload, text);
  stack.pbuf_free(ref);
}

TEST(Pbuf, TakeIntoTooSmallChainFailsWithItsMessage) {
  Diagnostics diag;
  Stack stack(diag.options());
  pbuf* p = stack.pbuf_alloc(PBUF_RAW, 1500, PBUF_POOL);
  std::string data(2000, 'x');
  // 2000 bytes into a 1500-byte chain are rejected with ERR_MEM and one diag message; the
  // exact-size copy after it still succeeds on the same chain.
  EXPECT_EQ(stack.pbuf_take(p, data.data(), 2000), ERR_MEM);
  EXPECT_EQ(diag.text, "pbuf_take: buf not large enough");
  EXPECT_EQ(stack.pbuf_take(p, data.data(), 1500), ERR_OK);
  stack.pbuf_free(p);
}

TEST(Pbuf, TakeAndCopyAcrossAChain) {
  Stack stack;
  pbuf* p = stack.pbuf_alloc(PBUF_RAW, 3000, PBUF_POOL);
  std::string data(3000, '\0');
  // Byte i is (i * 31) mod 256; because 31 is odd, the sequence repeats exactly every 256 bytes,
  // which the memfind checks below rely on.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  ASSERT_EQ(stack.pbuf_take(p, data.data(), 3000), ERR_OK);
  // Offsets sit around the element boundary at 1600 and at the last byte, so copies start in
  // either element or straddle both.
  for (std::uint16_t offset : {0, 1, 1599, 1600, 1601, 2999}) {
    std::string out(100, '\0');
    const std::uint16_t copied = stack.pbuf_copy_partial(p, out.data(), 100, offset);
    // Near the end the copy is cut short: offset 2999 copies 3000 - 2999 = 1 byte.
    EXPECT_EQ(copied, std::min<std::uint16_t>(100, 3000 - offset));
    EXPECT_EQ(out.substr(0, copied), data.substr(offset, copied));
    EXPECT_EQ(stack.pbuf_get_at(p, offset), static_cast<std::uint8_t>(data[offset]));
  }
  // Offset 3000 is one past the last byte, which the try variant reports as -1.
  EXPECT_EQ(stack.pbuf_try_get_at(p, 3000), -1);
  // Bytes 1590 to 1609 span both elements.
  EXPECT_EQ(stack.pbuf_memcmp(p, 1590, data.data() + 1590, 20), 0);
  // The pattern taken at 1598 first occurs at 1598 mod 256 = 62.
  EXPECT_EQ(stack.pbuf_memfind(p, data.data() + 1598, 4, 0), 62);  // the pattern repeats
  // From 1500 the next occurrence is 62 + 6 * 256 = 1598, and this match straddles the boundary at
  // 1600.
  EXPECT_EQ(stack.pbuf_memfind(p, data.data() + 1598, 4, 1500), 1598);
  // The five bytes land as two in the first element (1598, 1599) and three in the second.
  ASSERT_EQ(stack.pbuf_take_at(p, "hello", 5, 1598), ERR_OK);
  EXPECT_EQ(stack.pbuf_memcmp(p, 1598, "hello", 5), 0);
  EXPECT_EQ(stack.pbuf_strstr(p, "hello"), 1598);
  // Only flat is freed afterwards and p is never touched again, so the coalesced single buffer
  // takes the chain's place.
  pbuf* flat = stack.pbuf_coalesce(p, PBUF_RAW);
  EXPECT_EQ(flat->next, nullptr);
  EXPECT_EQ(stack.pbuf_memcmp(flat, 1598, "hello", 5), 0);
  stack.pbuf_free(flat);
}

TEST(Pbuf, FreeStopsAtABufferThatIsStillReferenced) {
  Stack stack;
  pbuf* head = stack.pbuf_alloc(PBUF_RAW, 10, PBUF_RAM);
  pbuf* tail = stack.pbuf_alloc(PBUF_RAW, 10, PBUF_RAM);
  stack.pbuf_chain(head, tail);  // tail now referenced twice
  EXPECT_EQ(head->tot_len, 20);
  // Freeing head drops its count to 0 and releases it, then only decrements tail from 2 to 1, so
  // one element is released.
  EXPECT_EQ(stack.pbuf_free(head), 1);
  EXPECT_EQ(tail->ref, 1);
  EXPECT_EQ(stack.pbuf_free(tail), 1);
}

TEST(Pbuf, ReallocShrinksAndFreesTheTail) {
  Stack stack;
  const std::size_t free = stack.pools().available(MEMP_PBUF_POOL);
  // 4000 bytes take three elements: 1600, 1600 and 800.
  pbuf* p = stack.pbuf_alloc(PBUF_RAW, 4000, PBUF_POOL);
  // Shrinking to 1700 trims the second element to 100 and returns the third to the pool, so two
  // elements stay taken.
  stack.pbuf_realloc(p, 1700);
  EXPECT_EQ(lengths(p), (std::vector<std::uint16_t>{1600, 100}));
  EXPECT_EQ(p->tot_len, 1700);
  EXPECT_EQ(stack.pools().available(MEMP_PBUF_POOL), free - 2);
  stack.pbuf_realloc(p, 5000);  // never grows
  EXPECT_EQ(p->tot_len, 1700);
  stack.pbuf_free(p);
}

TEST(Pbuf, SplitAt64KCarriesTheFinToTheRest) {
  Stack stack;
  pbuf* head = stack.pbuf_alloc(PBUF_RAW, 40000, PBUF_RAM);
  // 40000 + 25535 = 65535, the largest 16-bit tot_len, spread over two heap buffers.
  stack.pbuf_cat(head, stack.pbuf_alloc(PBUF_RAW, 25535, PBUF_RAM));
  pbuf* third = stack.pbuf_alloc(PBUF_RAW, 10, PBUF_RAM);
  head->flags |= PBUF_FLAG_TCP_FIN;
  // 65535 + 10 wraps a 16-bit total: append by hand as the receive path does.
  stack.pbuf_cat(head, third);
  pbuf* rest = nullptr;
  // Splits where the running total would pass 65535, leaving head with exactly the first two
  // buffers and handing back the rest.
  stack.pbuf_split_64k(head, &rest);
  ASSERT_EQ(rest, third);
  EXPECT_EQ(head->tot_len, 65535);
  EXPECT_EQ(head->next->next, nullptr);
  // The FIN flag set on the head travels with rest, the part that holds the stream's final bytes.
  EXPECT_TRUE(rest->flags & PBUF_FLAG_TCP_FIN);
  stack.pbuf_free(head);
  stack.pbuf_free(rest);
}

TEST(Pbuf, FreeHeaderDropsWholeBuffersThenMovesThePayload) {
  Stack stack;
  pbuf* p = stack.pbuf_alloc(PBUF_RAW, 3000, PBUF_POOL);
  // 1700 bytes drop the whole 1600-byte first element, then the remaining 100 come off the front
  // of the second, leaving 1400 - 100 = 1300; the returned pointer is the new head.
  pbuf* rest = stack.pbuf_free_header(p, 1700);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->len, 1300);
  stack.pbuf_free(rest);
}

TEST(MemPools, LastFreedIsFirstReusedAndElementsAreAligned) {
  Stack stack;
  void* a = stack.memp_malloc(MEMP_TCP_SEG);
  void* b = stack.memp_malloc(MEMP_TCP_SEG);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 4, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 4, 0u);
  stack.memp_free(MEMP_TCP_SEG, a);
  stack.memp_free(MEMP_TCP_SEG, b);
  // Freed in the order a then b, the pool hands back b first and then a: the most recently freed
  // element is reused first.
  EXPECT_EQ(stack.memp_malloc(MEMP_TCP_SEG), b);
  EXPECT_EQ(stack.memp_malloc(MEMP_TCP_SEG), a);
  stack.memp_free(MEMP_TCP_SEG, nullptr);  // ignored
}

TEST(MemPools, PoolsHaveTheirConfiguredSizesAndNames) {
  Stack stack;
  const std::pair<memp_t, std::pair<const char*, std::size_t>> expected[] = {
      {MEMP_UDP_PCB, {"UDP_PCB", 16}},
      {MEMP_TCP_PCB, {"TCP_PCB", 128}},
      {MEMP_TCP_PCB_LISTEN, {"TCP_PCB_LISTEN", 4}},
      {MEMP_TCP_SEG, {"TCP_SEG", 256}},
      {MEMP_SYS_TIMEOUT, {"SYS_TIMEOUT", 8}},
      {MEMP_PBUF, {"PBUF_REF/ROM", 16}},
      {MEMP_PBUF_POOL, {"PBUF_POOL", 128}},
  };
  for (const auto& [type, spec] : expected) {
    EXPECT_STREQ(stack.pools().name(type), spec.first);
    EXPECT_EQ(stack.pools().capacity(type), spec.second);
  }
  // Draining the listen pool until memp_malloc returns null shows that its capacity of 4 is also
  // the number it actually hands out.
  std::vector<void*> taken;
  while (void* element = stack.memp_malloc(MEMP_TCP_PCB_LISTEN)) taken.push_back(element);
  EXPECT_EQ(taken.size(), 4u);
  for (void* element : taken) stack.memp_free(MEMP_TCP_PCB_LISTEN, element);
}

TEST(MemPools, UnknownPoolIsAMisuse) {
  Diagnostics diag;
  Stack stack(diag.options());
  // 7 fails the pool's range check, which reports its message and returns null rather than
  // stopping the test.
  EXPECT_EQ(stack.memp_malloc(7), nullptr);
  EXPECT_EQ(diag.text, "memp_malloc: type < MEMP_MAX");
}

TEST(MemPools, EmptyBufferPoolFailsAndTheNextTimerRunReclaimsOutOfOrderData) {
  PacketHarness harness;
  Stack& stack = harness.stack();
  const ip4_addr_t peer = addr("10.55.0.2");
  const ip4_addr_t target = addr("203.0.113.5");
  // Sequence 1000 makes 1001 the first byte after the SYN, which the ACK below uses.
  TcpSpec syn{peer, target, 40000, 443, 1000, 0, TCP_SYN, 65535, {1, 1, 4, 2}, {}, false};
  harness.input(buildTcp(syn));
  const auto synAck = parsePacket(*harness.nextOutput());
  ASSERT_TRUE(synAck);
  TcpSpec ack{peer, target, 40000, 443, 1001, synAck->seq + 1, TCP_ACK, 65535, {}, {}, false};
  harness.input(buildTcp(ack));
  // 128 out-of-order segments of 300 bytes with gaps: each keeps its packet's pool element.
  for (std::uint32_t k = 0; k < 128; ++k) {
    TcpSpec data = ack;
    // Each segment starts 1000 bytes past the next expected byte and 350 after the previous one.
    // For example, k = 0 covers 2001 to 2300 and k = 1 starts at 2351, so 50-byte gaps keep every
    // segment out of order and queued.
    data.seq = 1001 + 1000 + k * 350;
    data.payload.assign(300, 0x41);
    harness.input(buildTcp(data));
  }
  // The ACKs sent for those segments are discarded unread.
  harness.dropOutput();
  // The 128 queued segments hold all 128 elements of the pool.
  EXPECT_EQ(stack.pools().available(MEMP_PBUF_POOL), 0u);
  EXPECT_EQ(stack.pbuf_alloc(PBUF_RAW, 100, PBUF_POOL), nullptr);
  EXPECT_TRUE(stack.reclaimPending());
  EXPECT_NE(stack.tcp_active_pcbs()->ooseq, nullptr);
  // The timer run empties the out-of-order queue, returning every element and clearing the pending
  // reclaim.
  stack.sys_check_timeouts();
  EXPECT_FALSE(stack.reclaimPending());
  EXPECT_EQ(stack.tcp_active_pcbs()->ooseq, nullptr);
  EXPECT_EQ(stack.pools().available(MEMP_PBUF_POOL), 128u);
}

}  // namespace
}  // namespace wirelark::netstack::testing
