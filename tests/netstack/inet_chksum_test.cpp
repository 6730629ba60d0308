/*
 * Checks the Internet checksum routines against known sums, a byte-wise reference, and each other.
 * Known byte strings are summed at eight alignments, and random data is compared with
 * referenceChecksum. Chains of reference buffers, cut at chosen offsets, must sum like the same
 * bytes held in one block: with and without the pseudo header, and in full or over a prefix.
 * inet_chksum returns network order, so its result passes through ntohs before being compared with
 * host-order values.
 */
#include "netstack/inet_chksum.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>

#include "netstack/stack.h"
#include "packet_builder.h"

namespace wirelark::netstack::testing {
namespace {

// Reads two hex digits per byte. A space moves the position on by one character, because the
// decrement (including its wrap below zero at the start) is undone by the loop's += 2. A lone
// trailing digit is dropped, so "ab cd" gives {0xab, 0xcd} and "abc" gives {0xab}.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct KnownSum {
  const char* name;
  const char* bytes;
  std::uint16_t checksum;  // host order, as it appears in the header
};

const KnownSum kKnownSums[] = {
    {"Rfc1071Example", "0001f203f4f5f6f7", 0x220d},
    {"Ipv4Header", "450000730000400040110000c0a80001c0a800c7", 0xb861},
    {"OddLength", "010203", 0xfbfd},
    {"SingleByte", "ab", 0x54ff},
    {"Empty", "", 0xffff},
    {"CarriesFoldToAllOnes", "ffffffff", 0x0000},
    {"CarryOutOfTheTopWord", "ffff0001", 0xfffe},
    {"ManyCarries", "ffffffffffffffffffffffffffffff01", 0x00fe},
};

class KnownChecksum : public ::testing::TestWithParam<KnownSum> {};

TEST_P(KnownChecksum, MatchesTheKnownValueAtEveryAlignment) {
  const Bytes data = fromHex(GetParam().bytes);
  // Prefixing 0 to 7 filler bytes moves the data's start across every alignment modulo 8, so each
  // word-wise summing path must produce the same known value.
  for (std::size_t shift = 0; shift < 8; ++shift) {
    Bytes buffer(shift, 0x5a);
    buffer.insert(buffer.end(), data.begin(), data.end());
    const std::uint16_t sum =
        ntohs(inet_chksum(buffer.data() + shift, static_cast<std::uint16_t>(data.size())));
    EXPECT_EQ(sum, GetParam().checksum) << "shift " << shift;
  }
}

INSTANTIATE_TEST_SUITE_P(Rfc1071, KnownChecksum, ::testing::ValuesIn(kKnownSums),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InetChecksum, DataWithItsChecksumSumsToZero) {
  Bytes header = fromHex("450000730000400040110000c0a80001c0a800c7");
  // Writing the known sum into the IPv4 header's checksum field (bytes 10 and 11) makes the whole
  // header sum to zero, which is how a receiver verifies it.
  header[10] = 0xb8;
  header[11] = 0x61;
  EXPECT_EQ(inet_chksum(header.data(), static_cast<std::uint16_t>(header.size())), 0);
}

TEST(InetChecksum, AgreesWithTheByteWiseSumForRandomData) {
  std::mt19937 random(7);
  for (int round = 0; round < 500; ++round) {
    Bytes data(random() % 3000);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    const std::size_t start = random() % 4;
    // Lengths run from 0 to 2999 and starts from 0 to 3; a start past a shorter buffer is skipped
    // because the length would wrap.
    if (start > data.size()) continue;
    const auto length = static_cast<std::uint16_t>(data.size() - start);
    ASSERT_EQ(ntohs(inet_chksum(data.data() + start, length)),
              referenceChecksum(data.data() + start, length))
        << "length " << length << " start " << start;
  }
}

// A chain of reference buffers over `data`, cut at the given offsets (empty pieces allowed).
pbuf* chainOver(Stack& stack, Bytes& data, const std::vector<std::size_t>& cuts) {
  pbuf* head = nullptr;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(data.size());
  for (std::size_t end : ends) {
    // Each piece is a PBUF_REF pointing into `data` rather than a copy, so `data` must outlive the
    // chain. Cuts are ascending end offsets: {33} over 100 bytes gives pieces of 33 and 67, and a
    // repeated cut gives an empty piece.
    pbuf* piece = stack.pbuf_alloc(PBUF_RAW, static_cast<std::uint16_t>(end - from), PBUF_REF);
    piece->payload = data.data() + from;
    if (head == nullptr) {
      head = piece;
    } else {
      stack.pbuf_cat(head, piece);
    }
    from = end;
  }
  return head;
}

struct ChainCase {
  const char* name;
  std::size_t length;
  std::vector<std::size_t> cuts;
};

const ChainCase kChains[] = {
    {"OneBuffer", 101, {}},
    {"EvenCut", 100, {50}},
    {"OddCut", 100, {33}},
    {"TwoOddCuts", 101, {1, 2}},
    {"OddPiecesThroughout", 64, {3, 8, 13, 27, 28, 41}},
    {"EmptyPieces", 40, {0, 7, 7, 7, 20}},
    {"LastByteAlone", 77, {76}},
};

class ChainChecksum : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainChecksum, ChainSumEqualsTheContiguousSum) {
  Stack stack;
  std::mt19937 random(static_cast<unsigned>(GetParam().length));
  Bytes data(GetParam().length);
  // Seeding from the length makes each case reproducible, and setting the top bit of every byte
  // makes the 16-bit sums overflow often.
  for (auto& b : data) b = static_cast<std::uint8_t>(random() | 0x80);  // plenty of carries
  pbuf* chain = chainOver(stack, data, GetParam().cuts);
  const auto length = static_cast<std::uint16_t>(data.size());
  EXPECT_EQ(inet_chksum_pbuf(chain), inet_chksum(data.data(), length));
  EXPECT_EQ(ntohs(inet_chksum_pbuf(chain)), referenceChecksum(data.data(), data.size()));

  const ip4_addr_t src = addr("10.55.0.2");
  const ip4_addr_t dst = addr("203.0.113.5");
  pbuf* whole = chainOver(stack, data, {});
  EXPECT_EQ(ip_chksum_pseudo(chain, 6, length, &src, &dst),
            ip_chksum_pseudo(whole, 6, length, &src, &dst));
  for (std::uint16_t prefix :
       {std::uint16_t{0}, std::uint16_t{1}, static_cast<std::uint16_t>(length / 2),
        static_cast<std::uint16_t>(length - 1)}) {
    pbuf* cut = chainOver(stack, data, {});
    // A single buffer shortened to `prefix` bytes gives the expected value. The partial sum covers
    // only the first `prefix` bytes of the chain, while the pseudo header still states the full
    // length.
    cut->len = cut->tot_len = prefix;
    EXPECT_EQ(ip_chksum_pseudo_partial(chain, 6, length, prefix, &src, &dst),
              ip_chksum_pseudo(cut, 6, length, &src, &dst))
        << "prefix " << prefix;
    stack.pbuf_free(cut);
  }
  stack.pbuf_free(whole);
  stack.pbuf_free(chain);
}

INSTANTIATE_TEST_SUITE_P(Chains, ChainChecksum, ::testing::ValuesIn(kChains),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PseudoHeaderChecksum, MatchesAHandComputedUdpDatagram) {
  Stack stack;
  // 10.0.0.1:1234 -> 10.0.0.2:80, "hi": pseudo header 0x141e, UDP header 0x052c, data 0x6869.
  Bytes datagram = fromHex("04d20050000a00006869");
  pbuf* chain = chainOver(stack, datagram, {5});
  const ip4_addr_t src = addr("10.0.0.1");
  const ip4_addr_t dst = addr("10.0.0.2");
  EXPECT_EQ(ntohs(ip_chksum_pseudo(chain, 17, 10, &src, &dst)), 0x7e4c);
  // Storing the computed sum in the UDP checksum field (bytes 6 and 7) makes the verification sum
  // zero. The chain sees this change because its pieces reference `datagram`.
  datagram[6] = 0x7e;
  datagram[7] = 0x4c;
  EXPECT_EQ(ip_chksum_pseudo(chain, 17, 10, &src, &dst), 0);
  stack.pbuf_free(chain);
}

}  // namespace
}  // namespace wirelark::netstack::testing
