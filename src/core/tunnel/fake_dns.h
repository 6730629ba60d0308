#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/tunnel/ipv4_packet.h"
#include "shared/base/log.h"

namespace wirelark {

// Answers the tunnel's DNS queries itself, at once: every queried name gets a synthetic address
// from a pool (198.18.0.0/15), remembered both ways, so a later connection to that address is
// routed by the name the application asked for. Only type A gets an answer record; other types
// get a response without answers. Safe from any thread; one lock guards the maps.
class FakeDNS {
 public:
  struct Options {
    // The pool. Its size also bounds both maps: handing out an address again forgets the name it
    // had, so a peer that asks for endless distinct names cycles the pool instead of growing it.
    std::uint32_t base = 0xC6120000;  // 198.18.0.0
    std::uint32_t span = 0x20000;
    // Longest name, in wire bytes (RFC 1035: 255). A peer asking for names of tens of kilobytes
    // would otherwise make each map entry as big as its packet, times the pool.
    std::size_t maxNameWireBytes = 255;
  };

  // An answer record's lifetime: applications ask again soon, and the pool can be reused.
  static constexpr std::uint32_t ttlSeconds = 1;

  FakeDNS();
  explicit FakeDNS(Options options);

  // The complete answer packet (IPv4/UDP, from the address and port the query went to), or
  // nothing when the packet is not a DNS query to port 53 that can be answered: no question, a
  // truncated or compressed name, a label above 63 bytes, a name too long, a name with control
  // bytes, dots inside a label, invalid UTF-8 or an empty label.
  std::optional<std::string> answer(const IPv4Packet& packet);

  // The name that was handed this address, when it is still the address's name.
  std::optional<std::string> name(std::uint32_t address) const;
  bool inPool(std::uint32_t address) const;

  // For tests.
  std::size_t nameCount() const;

  // The first question of a DNS message: its name and where its QTYPE/QCLASS end. Nothing when
  // it cannot be read safely (the parser the fuzzer drives).
  struct Question {
    std::string name;
    std::uint16_t type = 0;
    std::size_t end = 0;  // offset just past QCLASS
  };
  static std::optional<Question> readQuestion(std::string_view message,
                                              std::size_t maxNameWireBytes);

 private:
  std::uint32_t addressFor(const std::string& name);

  const Options options_;
  Log log_{Log::engineSubsystem, "FakeDNS"};
  mutable std::mutex lock_;
  std::uint32_t nextHostID_ = 4;
  std::unordered_map<std::string, std::uint32_t> byHost_;
  std::unordered_map<std::uint32_t, std::string> byAddr_;
};

}  // namespace wirelark
