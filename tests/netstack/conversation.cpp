/*
 * Runs scripted TCP conversations between a simulated peer and the stack inside a PacketHarness,
 * one text step at a time. Steps inject peer segments, compare the stack's next output with a
 * rendered line, advance the clock, drive the accepted connection's application side, or assert on
 * its state. Sequence numbers in both directions are written relative to an initial number: the
 * fixed kPeerIsn for the peer, and stackIsn_ for the stack, learned when render sees a SYN-ACK.
 * Payload bytes follow streamByte, so scripts name only ranges.
 */
#include "conversation.h"

#include <gtest/gtest.h>

#include <sstream>

namespace wirelark::netstack::testing {

namespace {

// Empty parts are dropped, so runs of separators and leading or trailing ones count as nothing: "a
// b" gives two tokens.
std::vector<std::string> split(const std::string& text, char separator = ' ') {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Letter order does not matter and unknown letters are ignored, so "SA" and "AS" give the same
// flags.
std::uint8_t parseFlags(const std::string& letters) {
  std::uint8_t flags = 0;
  for (char c : letters) {
    switch (c) {
      case 'S':
        flags |= TCP_SYN;
        break;
      case 'F':
        flags |= TCP_FIN;
        break;
      case 'R':
        flags |= TCP_RST;
        break;
      case 'P':
        flags |= TCP_PSH;
        break;
      case 'A':
        flags |= TCP_ACK;
        break;
      case 'U':
        flags |= TCP_URG;
        break;
      default:
        break;
    }
  }
  return flags;
}

// Reads two hex digits per byte; an odd trailing digit is dropped, and std::stoul throws if a pair
// starts with no hex digit.
Bytes hexBytes(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Appends v big-endian, as TCP option fields are laid out: 0x01020304 gives bytes 01 02 03 04.
void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::string errText(err_t err) { return errName(err); }

// Collapses whitespace runs to single spaces and trims both ends, matching the single-spaced text
// that render produces.
std::string normalise(const std::string& line) {
  std::string out;
  for (const std::string& part : split(line)) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

}  // namespace

// Each step is traced with its 1-based number and text; the run stops at the first failing step,
// so one mismatch does not cascade.
void Conversation::run(const std::vector<std::string>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + steps[i]);
    if (!step(steps[i])) return;
  }
}

PacketHarness::Connection* Conversation::connection() { return harness_.connection(kPeerPort); }

// tokens[1] holds flag letters and tokens[2] holds seq or seq:end, relative to kPeerIsn; the
// payload for [seq, end) is streamByte(s - 1), so relative seq 1 carries stream byte 0. For
// example, "> PA 1:4" sends stream bytes 0 to 2.
Bytes Conversation::peerSegment(const std::vector<std::string>& tokens) {
  TcpSpec spec;
  spec.src = addr("10.55.0.2");
  spec.dst = addr("203.0.113.5");
  spec.sport = kPeerPort;
  spec.dport = kStackPort;
  spec.flags = parseFlags(tokens.at(1));
  spec.win = 65535;
  const std::string& range = tokens.at(2);
  const auto colon = range.find(':');
  const std::uint32_t seq = static_cast<std::uint32_t>(std::stoul(range.substr(0, colon)));
  spec.seq = kPeerIsn + seq;
  if (colon != std::string::npos) {
    const auto end = static_cast<std::uint32_t>(std::stoul(range.substr(colon + 1)));
    for (std::uint32_t s = seq; s < end; ++s) spec.payload.push_back(streamByte(s - 1));
  }
  Bytes sacks;
  for (std::size_t i = 3; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    const auto eq = t.find('=');
    const std::string key = t.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : t.substr(eq + 1);
    if (key == "ack") {
      // Relative to stackIsn_, so ack= only means something once a "<" step has rendered the
      // stack's SYN-ACK.
      spec.ack = stackIsn_ + static_cast<std::uint32_t>(std::stoul(value));
    } else if (key == "win") {
      spec.win = static_cast<std::uint16_t>(std::stoul(value));
    } else if (key == "mss") {
      const auto mss = static_cast<std::uint16_t>(std::stoul(value));
      spec.options.insert(spec.options.end(), {2, 4, static_cast<std::uint8_t>(mss >> 8),
                                               static_cast<std::uint8_t>(mss)});
    } else if (key == "ws") {
      // NOPs come before the shorter options to keep 4-byte alignment: one before ws, and two
      // before sackok and ts.
      spec.options.insert(spec.options.end(),
                          {1, 3, 3, static_cast<std::uint8_t>(std::stoul(value))});
    } else if (key == "sackok") {
      spec.options.insert(spec.options.end(), {1, 1, 4, 2});
    } else if (key == "ts") {
      spec.options.insert(spec.options.end(), {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0});
    } else if (key == "opt") {
      const Bytes raw = hexBytes(value);
      spec.options.insert(spec.options.end(), raw.begin(), raw.end());
    } else if (key == "sack") {
      // Blocks are collected and appended as one option after all the others; each "a-b" edge is
      // relative to stackIsn_.
      for (const std::string& block : split(value, ',')) {
        const auto dash = block.find('-');
        put32(sacks, stackIsn_ + static_cast<std::uint32_t>(std::stoul(block.substr(0, dash))));
        put32(sacks, stackIsn_ + static_cast<std::uint32_t>(std::stoul(block.substr(dash + 1))));
      }
    } else if (key == "bad") {
      spec.badChecksum = true;
    } else if (key == "to") {
      spec.dst = addr(value.c_str());
    } else {
      ADD_FAILURE() << "unknown segment key " << key;
    }
  }
  if (!sacks.empty()) {
    // Two NOPs, then kind 5 and a length of 2 plus 8 per block: sack=1-100,200-300 gives 16 edge
    // bytes and length 18.
    spec.options.insert(spec.options.end(), {1, 1, 5, static_cast<std::uint8_t>(2 + sacks.size())});
    spec.options.insert(spec.options.end(), sacks.begin(), sacks.end());
  }
  return buildTcp(spec);
}

// Turns a stack packet into the same text a "<" step is written in, so a step compares plain
// strings.
std::string Conversation::render(const Bytes& packet) {
  const auto parsed = parsePacket(packet);
  if (!parsed) return "unparseable packet";
  std::ostringstream out;
  if (parsed->protocol != 6) {
    out << "protocol " << int{parsed->protocol};
    return out.str();
  }
  // A SYN-ACK fixes the stack's initial sequence number; this and every later stack sequence
  // number renders relative to it.
  if ((parsed->flags & TCP_SYN) && (parsed->flags & TCP_ACK)) stackIsn_ = parsed->seq;
  const std::uint32_t seq = parsed->seq - stackIsn_;
  out << flagLetters(parsed->flags) << ' ' << seq;
  // A payload shows as seq:end, the range form that peerSegment reads.
  if (!parsed->payload.empty()) out << ':' << seq + parsed->payload.size();
  if (parsed->flags & TCP_ACK) out << " ack=" << parsed->ack - kPeerIsn;
  out << " win=" << parsed->win;
  Bytes sack;
  for (const TcpOption& option : parsed->options) {
    switch (option.kind) {
      case 1:
        break;
      case 2:
        out << " mss=" << ((option.data.at(0) << 8) | option.data.at(1));
        break;
      case 3:
        out << " ws=" << int{option.data.at(0)};
        break;
      case 4:
        out << " sackok";
        break;
      case 5: {
        out << " sack=";
        // Each block is two big-endian 32-bit edges, printed relative to kPeerIsn because the
        // stack acknowledges peer data.
        for (std::size_t i = 0; i + 8 <= option.data.size(); i += 8) {
          auto edge = [&](std::size_t at) {
            return (std::uint32_t{option.data[at]} << 24) |
                   (std::uint32_t{option.data[at + 1]} << 16) |
                   (std::uint32_t{option.data[at + 2]} << 8) | option.data[at + 3];
          };
          if (i > 0) out << ',';
          out << edge(i) - kPeerIsn << '-' << edge(i + 4) - kPeerIsn;
        }
        break;
      }
      default:
        // Unknown options appear as optN, so an unexpected one fails the comparison.
        out << " opt" << int{option.kind};
        break;
    }
  }
  // Anything unexpected about the packet is part of what the step compares.
  if (!parsed->ipChecksumOk) out << " BAD-IP-CHECKSUM";
  if (!parsed->l4ChecksumOk) out << " BAD-TCP-CHECKSUM";
  if (parsed->ttl != 255) out << " ttl=" << int{parsed->ttl};
  if (parsed->src != addr("203.0.113.5") || parsed->sport != kStackPort) {
    out << " from=" << ip4AddrToString(parsed->src) << ':' << parsed->sport;
  }
  if (parsed->dst != addr("10.55.0.2") || parsed->dport != kPeerPort) {
    out << " to=" << ip4AddrToString(parsed->dst) << ':' << parsed->dport;
  }
  // The stack's payload must follow the same streamByte layout as the peer's (relative seq 1 is
  // stream byte 0); the first differing byte adds WRONG-DATA once.
  for (std::size_t i = 0; i < parsed->payload.size(); ++i) {
    if (parsed->payload[i] != streamByte(seq - 1 + static_cast<std::uint32_t>(i))) {
      out << " WRONG-DATA";
      break;
    }
  }
  return out.str();
}

// Carries out one script line and returns false on failure, which ends run; verbs that need the
// accepted connection come last.
bool Conversation::step(const std::string& line) {
  const std::vector<std::string> tokens = split(line);
  if (tokens.empty()) return true;
  const std::string& verb = tokens[0];
  if (verb == ">") {
    harness_.input(peerSegment(tokens));
    return true;
  }
  if (verb == "<") {
    const auto packet = harness_.nextOutput();
    if (!packet) {
      ADD_FAILURE() << "expected a packet, the stack sent nothing";
      return false;
    }
    // The expected text is everything after '<', with its spacing normalised.
    const std::string expected = normalise(line.substr(line.find('<') + 1));
    const std::string actual = render(*packet);
    EXPECT_EQ(actual, expected);
    return actual == expected;
  }
  if (verb == "quiet") {
    // Passes only when the stack has no pending output; a leftover packet fails and is shown
    // rendered.
    if (auto packet = harness_.nextOutput()) {
      ADD_FAILURE() << "unexpected packet: " << render(*packet);
      return false;
    }
    return true;
  }
  if (verb == "tick") {
    harness_.tick(static_cast<std::uint32_t>(std::stoul(tokens.at(1))));
    return true;
  }
  PacketHarness::Connection* c = connection();
  if (verb == "app") {
    if (c == nullptr) {
      ADD_FAILURE() << "no accepted connection";
      return false;
    }
    const std::string& action = tokens.at(1);
    const std::uint32_t n =
        tokens.size() > 2 ? static_cast<std::uint32_t>(std::stoul(tokens[2])) : 0;
    if (action == "write") {
      // Kept for a later "expect write".
      lastWrite_ = harness_.write(*c, n);
    } else if (action == "recved") {
      harness_.recved(*c, n);
    } else if (action == "hold") {
      c->mode = PacketHarness::Mode::Hold;
    } else if (action == "confirm") {
      c->mode = PacketHarness::Mode::Confirm;
    } else if (action == "refuse") {
      c->mode = PacketHarness::Mode::Refuse;
    } else if (action == "abort-on-data") {
      c->mode = PacketHarness::Mode::Abort;
    } else if (action == "close") {
      harness_.close(*c);
    } else if (action == "abort") {
      harness_.abort(*c);
    } else {
      ADD_FAILURE() << "unknown action";
      return false;
    }
    return true;
  }
  if (verb == "expect") {
    const std::string& what = tokens.at(1);
    const std::string arg = tokens.size() > 2 ? tokens[2] : "";
    if (what == "state") {
      // Found by port pair rather than through the accepted connection, so this works before
      // acceptance and reports GONE once the pcb is gone.
      tcp_pcb* pcb = harness_.findPcb(kPeerPort, kStackPort);
      const std::string state = pcb ? tcp_debug_state_str(pcb->state) : "GONE";
      EXPECT_EQ(state, arg);
      return state == arg;
    }
    // Without an accepted connection, only notaccepted can pass.
    if (c == nullptr) {
      EXPECT_EQ(what, "notaccepted");
      return what == "notaccepted";
    }
    if (what == "accepted") return true;
    if (what == "notaccepted") {
      ADD_FAILURE() << "a connection was accepted";
      return false;
    }
    // Checks the byte count and that the received bytes are stream bytes from 0 onward, stopping
    // at the first wrong one.
    if (what == "data") {
      const auto n = std::stoul(arg);
      EXPECT_EQ(c->received.size(), n);
      for (std::size_t i = 0; i < c->received.size(); ++i) {
        if (c->received[i] != streamByte(static_cast<std::uint32_t>(i))) {
          ADD_FAILURE() << "received byte " << i << " is wrong";
          return false;
        }
      }
      return c->received.size() == n;
    }
    if (what == "fin" || what == "nofin") {
      EXPECT_EQ(c->fin, what == "fin");
      return c->fin == (what == "fin");
    }
    if (what == "err" || what == "noerr") {
      // A missing error reads as "none", so "expect noerr" and "expect err X" share one
      // comparison.
      const std::string actual = c->error ? errText(*c->error) : "none";
      const std::string expected = what == "err" ? arg : "none";
      EXPECT_EQ(actual, expected);
      return actual == expected;
    }
    if (what == "acked") {
      EXPECT_EQ(c->acked, std::stoul(arg));
      return c->acked == std::stoul(arg);
    }
    if (what == "write") {
      EXPECT_EQ(errText(lastWrite_), arg);
      return errText(lastWrite_) == arg;
    }
    ADD_FAILURE() << "unknown expectation " << what;
    return false;
  }
  ADD_FAILURE() << "unknown step";
  return false;
}

}  // namespace wirelark::netstack::testing
