#include "core/tunnel/fake_dns.h"

#include "shared/base/diag_log.h"

namespace wirelark {

namespace {

constexpr std::uint16_t kDNSPort = 53;
constexpr std::size_t kHeaderBytes = 12;
constexpr std::uint16_t kTypeA = 1;

std::uint16_t u16(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[offset]) << 8 |
                                    static_cast<std::uint8_t>(bytes[offset + 1]));
}

void append16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

void append32(std::string& out, std::uint32_t value) {
  append16(out, static_cast<std::uint16_t>(value >> 16));
  append16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

// A label fit to become part of a name that is logged, shown and connected to: printable ASCII
// without dots, or well-formed UTF-8 beyond ASCII. Control bytes would reach the log and the
// window; a dot inside a label would make two names out of one.
bool labelIsClean(std::string_view label) {
  std::size_t i = 0;
  while (i < label.size()) {
    const auto c = static_cast<std::uint8_t>(label[i]);
    if (c < 0x80) {
      if (c <= 0x20 || c == 0x7F || c == '.') return false;
      ++i;
      continue;
    }
    std::size_t more = 0;
    std::uint32_t codePoint = 0;
    if ((c & 0xE0) == 0xC0) {
      more = 1;
      codePoint = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
      codePoint = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3;
      codePoint = c & 0x07;
    } else {
      return false;
    }
    if (i + more >= label.size()) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto next = static_cast<std::uint8_t>(label[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = codePoint << 6 | (next & 0x3F);
    }
    // Overlong forms, surrogates, beyond Unicode, and the C1 controls.
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (codePoint < kMinimum[more] || (codePoint >= 0xD800 && codePoint <= 0xDFFF) ||
        codePoint > 0x10FFFF || (codePoint >= 0x80 && codePoint <= 0x9F)) {
      return false;
    }
    i += more + 1;
  }
  return true;
}

}  // namespace

FakeDNS::FakeDNS() : FakeDNS(Options{}) {}

FakeDNS::FakeDNS(Options options) : options_(options) {}

std::optional<FakeDNS::Question> FakeDNS::readQuestion(std::string_view message,
                                                       std::size_t maxNameWireBytes) {
  if (message.size() <= kHeaderBytes || u16(message, 4) == 0) return std::nullopt;
  Question question;
  std::size_t offset = kHeaderBytes;
  while (true) {
    if (offset >= message.size()) return std::nullopt;  // no room for the ending zero byte
    const auto length = static_cast<std::uint8_t>(message[offset]);
    if (length == 0) break;
    // Above 63 is either too long or a compression pointer, which a question never needs.
    if (length > 63) return std::nullopt;
    if (length > message.size() - offset - 1) return std::nullopt;
    const std::string_view label = message.substr(offset + 1, length);
    if (!labelIsClean(label)) return std::nullopt;
    if (!question.name.empty()) question.name.push_back('.');
    question.name.append(label);
    offset += 1 + length;
    if (offset + 1 - kHeaderBytes > maxNameWireBytes) return std::nullopt;
  }
  // The root name is no host to connect to.
  if (question.name.empty()) return std::nullopt;
  // The zero byte, QTYPE and QCLASS.
  if (message.size() < offset + 5) return std::nullopt;
  question.type = u16(message, offset + 1);
  question.end = offset + 5;
  return question;
}

std::optional<std::string> FakeDNS::answer(const IPv4Packet& packet) {
  const auto ports = packet.udpPorts();
  const auto query = packet.udpPayload();
  if (!ports || !query || ports->destination != kDNSPort) return std::nullopt;
  const auto question = readQuestion(*query, options_.maxNameWireBytes);
  if (!question) return std::nullopt;

  std::string response;
  response.reserve(question->end + 16);
  response.append(query->substr(0, 2));
  response.push_back(static_cast<char>(0x81));
  response.push_back(static_cast<char>(0x80));
  append16(response, 1);
  append16(response, question->type == kTypeA ? 1 : 0);
  append16(response, 0);
  append16(response, 0);
  response.append(query->substr(kHeaderBytes, question->end - kHeaderBytes));

  if (question->type == kTypeA) {
    std::uint32_t address = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      address = addressFor(question->name);
    }
    const std::string dotted = ipv4String(address);
    // Names are what people visit: debug level only.
    log_.debug("A " + question->name + " -> " + dotted);
    DiagLog::log("dns", "A " + question->name + " -> " + dotted);
    append16(response, 0xC00C);  // the name, as a pointer to the question's
    append16(response, kTypeA);
    append16(response, 1);  // IN
    append32(response, ttlSeconds);
    append16(response, 4);
    append32(response, address);
  }
  return UDPDatagram::build(packet.destinationAddress(), packet.sourceAddress(), kDNSPort,
                            ports->source, response);
}

std::uint32_t FakeDNS::addressFor(const std::string& name) {
  if (auto found = byHost_.find(name); found != byHost_.end()) return found->second;
  const std::uint32_t address = options_.base + (nextHostID_ % options_.span);
  ++nextHostID_;
  // The address goes round the pool: whatever name had it loses it in both maps, so the old
  // name is not answered with an address that now leads to another host.
  if (auto previous = byAddr_.find(address); previous != byAddr_.end()) {
    byHost_.erase(previous->second);
    byAddr_.erase(previous);
  }
  byHost_.emplace(name, address);
  byAddr_.emplace(address, name);
  return address;
}

std::optional<std::string> FakeDNS::name(std::uint32_t address) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (auto found = byAddr_.find(address); found != byAddr_.end()) return found->second;
  return std::nullopt;
}

bool FakeDNS::inPool(std::uint32_t address) const {
  return address - options_.base < options_.span;
}

std::size_t FakeDNS::nameCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return byHost_.size();
}

}  // namespace wirelark
