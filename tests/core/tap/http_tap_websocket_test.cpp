// The tap after a WebSocket upgrade: frames recorded per message (inflated when the 101 answer
// accepted permessage-deflate), the bytes relayed exactly as they came.

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/tap/http_tap.h"

namespace wirelark {
namespace {

// One frame as the test saw it, where size falls back to the payload length when the callback
// gives none; the defaulted equality lets whole vectors of frames be compared at once.
struct Reported {
  bool fromClient;
  std::string opcode;
  std::string payload;
  std::uint64_t size;
  bool operator==(const Reported&) const = default;
};

// Gives gtest a readable form of each frame, so a failed vector comparison shows direction,
// opcode, payload and size.
std::ostream& operator<<(std::ostream& out, const Reported& r) {
  return out << (r.fromClient ? "client " : "origin ") << r.opcode << " [" << r.payload << "] "
             << r.size;
}

// Raw deflate with the shared context kept, each message flushed and its 00 00 ff ff tail cut.
class Deflater {
 public:
  // Window bits of -15 select raw deflate with no zlib header or trailer; each side keeps one
  // stream for all its messages, so later messages may refer back to earlier ones.
  Deflater() { deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  // Z_SYNC_FLUSH ends each message on a byte boundary with an empty stored block whose last four
  // bytes are 00 00 ff ff; those are dropped as permessage-deflate requires. All output must fit
  // the 4096-byte buffer in this one call.
  std::string message(std::string_view plain) {
    std::array<unsigned char, 4096> out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z_.avail_in = static_cast<uInt>(plain.size());
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    deflate(&z_, Z_SYNC_FLUSH);
    // Written length is the buffer size minus what is left, minus the four-byte tail.
    return std::string(reinterpret_cast<char*>(out.data()), out.size() - z_.avail_out - 4);
  }

 private:
  z_stream z_{};
};

// The first byte is passed through as FIN, RSV and opcode bits; the second carries the mask bit
// and a 7-bit length, so payloads must stay under 126 bytes.
std::string frame(std::uint8_t first, std::string_view payload, bool masked) {
  std::string out(1, static_cast<char>(first));
  out += static_cast<char>((masked ? 0x80 : 0) | payload.size());  // short frames only
  std::string body(payload);
  if (masked) {
    // Client frames are masked: each payload byte is XORed with key[i % 4], and the key goes
    // before the masked payload.
    const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
    out.append(key, 4);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ key[i % 4]);
  }
  return out + body;
}

TEST(HTTPTapWebSocket, RecordsInflatedMessagesAndRelaysTheBytesUntouched) {
  const std::string upgrade =
      "GET /chat HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n";
  const std::string hello = R"({"text":"hello hello hello"})";
  const std::string again = R"({"text":"hello again, hello"})";

  // Four runs cover relayed or not, and extension accepted or not.
  for (bool forwarding : {false, true}) {
    for (bool accepted : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "forwarding " << forwarding << " deflate " << accepted);
      Deflater client;
      Deflater origin;
      // 0xc1 is FIN 0x80, RSV1 0x40 and text opcode 1.
      std::string clientFrames = frame(0xc1, client.message(hello), true);  // FIN, RSV1, text
      // A fragmented message: RSV1 on its first frame only, a ping between the fragments.
      std::string compressedAgain = client.message(again);
      // 0x41 is RSV1 with text but no FIN, 0x89 is a FIN ping with an empty payload, and 0x80 is
      // the final continuation frame (opcode 0).
      std::string clientLater = frame(0x41, compressedAgain.substr(0, 3), true) +
                                frame(0x89, "", true) +
                                frame(0x80, compressedAgain.substr(3), true);
      // Origin frames go out unmasked, as server-to-client frames do.
      std::string originFrame = frame(0xc1, origin.message(hello), false);

      HTTPTap tap;
      std::string toOrigin;
      std::string toClient;
      if (forwarding) {
        tap.onForwardRequest = [&](std::string bytes) { toOrigin += bytes; };
        tap.onForwardResponse = [&](std::string bytes) { toClient += bytes; };
      }
      std::vector<Reported> reported;
      tap.onWebSocketFrame = [&](bool fromClient, const std::string& opcode,
                                 std::string_view payload, std::optional<std::uint64_t> size) {
        reported.push_back(
            {fromClient, opcode, std::string(payload), size.value_or(payload.size())});
      };

      std::string switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n";
      if (accepted) switching += "Sec-WebSocket-Extensions: permessage-deflate\r\n";
      switching += "Connection: Upgrade\r\n\r\n";
      // Client frames right behind the upgrade request, origin frames right behind the 101.
      tap.consumeRequestBytes(upgrade + clientFrames);
      tap.consumeResponseBytes(switching + originFrame);
      ASSERT_TRUE(tap.webSocketMode());
      // Feeding one byte at a time requires frames to be rebuilt across any split of the input.
      for (char byte : clientLater) tap.consumeRequestBytes(std::string_view(&byte, 1));

      std::vector<Reported> fromClient;
      std::vector<Reported> fromOrigin;
      // Only the order within each direction is asserted, not how the two directions interleave.
      for (const Reported& r : reported) (r.fromClient ? fromClient : fromOrigin).push_back(r);
      if (accepted) {
        // The ping is reported between the fragments, and the fragmented message once, whole and
        // inflated.
        EXPECT_EQ(fromClient, (std::vector<Reported>{{true, "text", hello, hello.size()},
                                                     {true, "ping", "", 0},
                                                     {true, "text", again, again.size()}}));
        EXPECT_EQ(fromOrigin, (std::vector<Reported>{{false, "text", hello, hello.size()}}));
      } else {
        // Without the server's consent RSV1 means nothing: the bytes are recorded as they came.
        ASSERT_EQ(fromClient.size(), 3u);
        // The first payload is still the compressed bytes, so it differs from the plain text.
        EXPECT_NE(fromClient[0].payload, hello);
        EXPECT_EQ(fromClient[2].payload, compressedAgain);
        ASSERT_EQ(fromOrigin.size(), 1u);
      }
      if (forwarding) {
        // Relayed bytes must match the input exactly, masking and compression included.
        EXPECT_EQ(toOrigin, upgrade + clientFrames + clientLater);
        EXPECT_EQ(toClient, switching + originFrame);
      }
    }
  }
}

TEST(HTTPTapWebSocket, AnUpgradeAnswerIsReadOnlyUpToTheHeaderBlockLimit) {
  HTTPTap::Limits limits;
  // A 256-byte cap on the head of the 101 answer.
  limits.maxHeaderBytes = 256;
  HTTPTap tap(limits);
  std::string parseError;
  tap.onResponseParseError = [&](const std::string& error) { parseError = error; };
  tap.consumeRequestBytes(
      "GET /chat HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  // An origin that never ends its head while the upgrade is awaited is not collected forever.
  tap.consumeResponseBytes("HTTP/1.1 101 Switching Protocols\r\nX-Filler: ");
  // At most 64 chunks of 64 bytes, 4096 in all, well past the 256-byte cap; the loop stops as soon
  // as the response is marked broken.
  for (int i = 0; i < 64 && !tap.responseBroken(); ++i)
    tap.consumeResponseBytes(std::string(64, 'a'));
  EXPECT_TRUE(tap.responseBroken());
  EXPECT_FALSE(parseError.empty());
  // The head never completed, so the switch to WebSocket mode never happens.
  EXPECT_FALSE(tap.webSocketMode());
}

}  // namespace
}  // namespace wirelark
