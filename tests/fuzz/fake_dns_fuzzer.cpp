// The fake DNS: queries any application in the tunnel sends to port 53.
#include "core/tunnel/fake_dns.h"
#include "fuzz_support.h"

using namespace wirelark;

namespace {

// 10.55.0.2:40000 -> 10.55.0.1:53, the fuzzer's bytes as the DNS message.
std::string query(std::string_view message) {
  // A 20-byte IPv4 header (version 4, five words, TTL 64, protocol 17), then an 8-byte UDP header;
  // lengths and checksums are left zero.
  std::string p = {
      0x45, 0, 0,  0, 0, 0, 0, 0, 64, 17, 0, 0, 10, 55, 0, 2, 10, 55, 0, 1, static_cast<char>(0x9C),
      0x40, 0, 53, 0, 0, 0, 0};
  return p + std::string(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the pool and its names carry over from input to input; the small span lets the pool
  // wrap and reuse addresses.
  static FakeDNS dns([] {
    FakeDNS::Options options;
    options.span = 64;  // small, so the fuzzer reaches the reuse of addresses
    return options;
  }());
  std::string_view message(reinterpret_cast<const char*>(data), size);
  auto question = FakeDNS::readQuestion(message, 255);
  if (question) {
    // A question ends past the 12-byte DNS header and within the message.
    FUZZ_CHECK(question->end <= size && question->end > 12);
    FUZZ_CHECK(!question->name.empty() && question->name.size() < 255);
    // Names hold only visible ASCII or bytes above 0x7F: no spaces, control bytes or DEL.
    for (unsigned char c : question->name) FUZZ_CHECK(c > 0x20 && c != 0x7F);
  }
  auto packet = IPv4Packet::parse(query(message));
  auto answer = dns.answer(*packet);
  // The DNS answers exactly the messages that readQuestion accepts.
  FUZZ_CHECK(answer.has_value() == question.has_value());
  if (answer) {
    auto parsed = IPv4Packet::parse(*answer);
    FUZZ_CHECK(parsed && parsed->udpPorts()->source == 53);
    const auto response = *parsed->udpPayload();
    FUZZ_CHECK(response.substr(0, 2) == message.substr(0, 2));
    // The response echoes the message up to the end of the question; an A query (type 1) adds a
    // 16-byte answer record ending in the four address bytes.
    FUZZ_CHECK(response.size() == question->end + (question->type == 1 ? 16 : 0));
    if (question->type == 1) {
      const auto* tail =
          reinterpret_cast<const unsigned char*>(response.data() + response.size() - 4);
      const std::uint32_t address =
          std::uint32_t{tail[0]} << 24 | tail[1] << 16 | tail[2] << 8 | tail[3];
      FUZZ_CHECK(dns.inPool(address));
      // The big-endian address must come from the pool and map back to the queried name.
      FUZZ_CHECK(dns.name(address) == question->name);
    }
  }
  // Since dns lives across inputs, this bounds the names held over the whole run.
  FUZZ_CHECK(dns.nameCount() <= 64);
  return 0;
}
