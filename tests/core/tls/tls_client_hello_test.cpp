/*
 * Builds TLS bytes by hand and checks what TLSClientHello makes of them. Helpers build a handshake
 * message of type 1 with chosen extensions and wrap it in handshake records, cut into pieces when
 * asked. The tests compare parse and a Reader fed one byte at a time against expected answers. An
 * empty Info with complete false means wait for more bytes, nullopt means not a client hello, and
 * complete true is final. A byte cap turns endless waiting into a complete answer with no name.
 */
#include "core/tls/tls_client_hello.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wirelark {
namespace {

std::string u16(std::size_t value) {
  // Big-endian two bytes, as TLS length fields: 300 gives 0x01 0x2C.
  return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}
// Three big-endian bytes, the width of a handshake message length.
std::string u24(std::size_t value) {
  return {static_cast<char>(value >> 16), static_cast<char>((value >> 8) & 0xFF),
          static_cast<char>(value & 0xFF)};
}

std::string extension(int type, const std::string& data) {
  // An extension is its type, its data length, then its data.
  return u16(static_cast<std::size_t>(type)) + u16(data.size()) + data;
}
std::string serverNames(const std::vector<std::string>& names) {
  std::string list;
  // Each entry is name type 0 (host name), a two-byte length and the name. The list then gets its
  // own length inside extension 0.
  for (const auto& name : names) list += std::string(1, '\0') + u16(name.size()) + name;
  return extension(0, u16(list.size()) + list);
}
std::string alpn(const std::vector<std::string>& names) {
  std::string list;
  // ALPN entries carry a one-byte length, and the list goes inside extension 16.
  for (const auto& name : names) list += static_cast<char>(name.size()) + name;
  return extension(16, u16(list.size()) + list);
}

// A handshake message of type 1 with the given extension block (absent: no extensions field).
std::string helloMessage(const std::optional<std::string>& extensions) {
  // Version 3.3, then 32 random bytes filled with 'r'.
  std::string body = "\x03\x03" + std::string(32, 'r');
  body += '\0';                                 // session id
  body += u16(2) + std::string("\x13\x01", 2);  // one cipher suite
  body += std::string("\x01\x00", 2);           // null compression
  if (extensions) body += u16(extensions->size()) + *extensions;
  // Handshake type 1 and a 24-bit length go in front of the body.
  return std::string(1, '\x01') + u24(body.size()) + body;
}

std::string record(const std::string& payload) {
  // Content type 22 (handshake), version 3.1, then a two-byte payload length.
  return std::string("\x16\x03\x01", 3) + u16(payload.size()) + payload;
}

// The message cut into records of at most `size` payload bytes.
std::string records(const std::string& message, std::size_t size) {
  std::string out;
  // The last record holds what remains: 1030 bytes cut at 512 give records of 512, 512 and 6.
  for (std::size_t at = 0; at < message.size(); at += size) out += record(message.substr(at, size));
  return out;
}

TEST(TLSClientHelloTest, ReadsNamesAndProtocolsAndTellsWhatIsMissing) {
  // full carries two host names, an empty extension 23 between the others, and ALPN last. Only the
  // first name is expected back.
  std::string full = record(helloMessage(serverNames({"first.example", "second.example"}) +
                                         extension(23, "") + alpn({"h2", "http/1.1"})));
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<TLSClientHello::Info> expected;
  } cases[] = {
      {"four bytes wait", std::string("\x16\x03\x01\x00", 4), TLSClientHello::Info{}},
      {"header without record waits", full.substr(0, 20), TLSClientHello::Info{}},
      {"plain HTTP is not TLS", "GET / HTTP/1.1\r\n", std::nullopt},
      {"server hello is not a client hello", record(std::string("\x02\x00\x00\x00", 4)),
       std::nullopt},
      {"no extensions", record(helloMessage(std::nullopt)), TLSClientHello::Info{{}, {}, true}},
      {"first host name and both protocols", full,
       TLSClientHello::Info{"first.example", {"h2", "http/1.1"}, true}},
      {"truncated server name keeps what came before",
       record(helloMessage(alpn({"http/1.1"}) + u16(0) + u16(40) + "short")),
       TLSClientHello::Info{{}, {"http/1.1"}, true}},
      {"invalid UTF-8 becomes replacement characters",
       record(helloMessage(serverNames({"a\xff"
                                        "b"}))),
       TLSClientHello::Info{"a\xEF\xBF\xBD"
                            "b",
                            {},
                            true}},
  };
  for (const auto& c : cases) {
    // The same bytes serve every case; only the expectation differs.
    EXPECT_EQ(TLSClientHello::parse(c.bytes), c.expected) << c.name;
  }
}

TEST(TLSClientHelloTest, JoinsAHelloSplitOverRecordsAndReads) {
  std::string message =
      helloMessage(std::string(3000, '\0').replace(0, 4, extension(21, std::string(2996, '\0'))) +
                   serverNames({"split.example"}) + alpn({"http/1.1"}));
  std::string bytes = records(message, 512);
  // The hello must span several records, or the cuts below would test nothing.
  ASSERT_GT(bytes.size(), 3000u);
  // Every prefix short of the last record is incomplete; the whole is read.
  for (std::size_t cut : {std::size_t(5), std::size_t(600), bytes.size() - 1}) {
    // Cuts at a bare record header, partway into the second record, and one byte short. Each must
    // read as waiting.
    auto partial = TLSClientHello::parse(bytes.substr(0, cut));
    ASSERT_TRUE(partial) << cut;
    EXPECT_FALSE(partial->complete) << cut;
  }
  EXPECT_EQ(TLSClientHello::parse(bytes),
            (TLSClientHello::Info{"split.example", {"http/1.1"}, true}));
}

// Legal TLS may put every byte of the hello in a record of its own; fed a byte at a time or all at
// once, the reader joins them.
TEST(TLSClientHelloTest, JoinsAHelloInOneByteRecords) {
  // With 1-byte records, each record is 6 bytes: a 5-byte header plus one message byte.
  std::string message = helloMessage(serverNames({"tiny.example"}) + alpn({"h2", "http/1.1"}));
  const TLSClientHello::Info expected{"tiny.example", {"h2", "http/1.1"}, true};
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<TLSClientHello::Info> expected;
  } cases[] = {
      {"1-byte records", records(message, 1), expected},
      {"3-byte records", records(message, 3), expected},
      {"1-byte records, the last one missing",
       records(message, 1).substr(0, 6 * (message.size() - 1)), TLSClientHello::Info{}},
      {"1-byte records of another handshake type", records("\x02" + message.substr(1), 1),
       std::nullopt},
      {"an alert record before the type is known",
       record("") + std::string("\x15\x03\x01\x00\x02\x02\x28", 7), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TLSClientHello::parse(c.bytes), c.expected) << c.name;
    TLSClientHello::Reader reader;
    // Starts as a waiting Info, so the answer compares as waiting until a final one comes.
    std::optional<TLSClientHello::Info> fed = TLSClientHello::Info{};
    for (char byte : c.bytes) {
      fed = reader.feed(std::string_view(&byte, 1));
      // Stops at the first final answer, as a caller would.
      if (!fed || fed->complete) break;
    }
    EXPECT_EQ(fed, c.expected) << c.name << " (fed a byte at a time)";
  }
  // Fed past the bound without completing: the caller stops collecting.
  std::string oneByteRecords = records(message, 1);
  ASSERT_GT(oneByteRecords.size(), 300u);
  // 300 bytes of 6-byte records carry only 50 message bytes, which ends before the server name.
  // The cap therefore answers complete with no sni.
  TLSClientHello::Reader capped(300);
  auto answer = capped.feed(oneByteRecords.substr(0, 300));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->complete);
  EXPECT_FALSE(answer->sni);
}

TEST(TLSClientHelloTest, GivesUpWaitingAtTheByteCap) {
  // A hello announcing 1 MiB never completes; at the cap the caller is told to stop collecting.
  std::string header = std::string("\x16\x03\x01\x40\x00\x01", 6) + u24(1 << 20);
  // 16384 - 4 fills the first record exactly, since the 4 handshake header bytes belong to it.
  std::string bytes = header + std::string(16384 - 4, 'x');
  bytes += record(std::string(16000, 'y'));
  // A cap above the bytes given keeps waiting.
  auto waiting = TLSClientHello::parse(bytes, 65536);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->complete);
  // A cap equal to the bytes given stops waiting: the answer is complete with no name.
  auto capped = TLSClientHello::parse(bytes, bytes.size());
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->complete);
  EXPECT_FALSE(capped->sni);
}

TEST(TLSClientHelloTest, OnlyDNSNamesAreUsableServerNames) {
  for (const char* good :
       {"example.com", "a-b.c_d.example", "localhost", "EXAMPLE.com.", "127.0.0.1"}) {
    EXPECT_TRUE(TLSClientHello::isUsableServerName(good)) << good;
  }
  for (std::string bad :
       {std::string(""), std::string("a..b"), std::string(".a"), std::string("a b"),
        std::string("a/b"), std::string("x\0y", 3), std::string("caf\xC3\xA9.example"),
        std::string(64, 'a') + ".com", std::string(254, 'a'), std::string("evil.com\r\nHost: x")}) {
    EXPECT_FALSE(TLSClientHello::isUsableServerName(bad)) << bad;
  }
}

}  // namespace
}  // namespace wirelark
