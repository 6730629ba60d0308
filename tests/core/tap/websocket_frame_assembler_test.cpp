/*
 * Tests WSFrameAssembler, which takes one direction's WebSocket bytes in arbitrary chunks through
 * push and returns each complete message as a ParsedWSFrame. Payloads come out unmasked, fragments
 * are joined, control frames pass out between them, and payloads are capped while size still
 * counts the whole message. After enablePerMessageDeflate the assembler also inflates RSV1
 * messages and keeps the shared window across messages unless no context takeover was agreed.
 * encode builds raw frames and DeflateSender builds compressed payloads with zlib, so every
 * expected result can be written as plain text. WSDeflateNegotiation is checked against server
 * response headers.
 */
#include "core/tap/websocket_frame_assembler.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wirelark {
namespace {

using Frames = std::vector<ParsedWSFrame>;
using Mask = std::array<std::uint8_t, 4>;

// Frame opcodes as WebSocket defines them.
constexpr std::uint8_t text = 1;
constexpr std::uint8_t binary = 2;
constexpr std::uint8_t continuation = 0;
constexpr std::uint8_t ping = 9;
// 2^20 bytes, the payload cap these tests expect by default: a 1 MiB frame comes out whole, and
// anything larger is cut to this length.
constexpr std::size_t mebibyte = 1048576;

// One frame's bytes; `announced` is the length the header claims when it is not the payload's.
std::string encode(bool fin, std::uint8_t opcode, std::string_view payloadText,
                   std::optional<Mask> mask = std::nullopt, bool rsv1 = false,
                   std::optional<std::uint64_t> announced = std::nullopt) {
  std::string out;
  // First byte: FIN is 0x80, RSV1 is 0x40, and the opcode fills the low bits.
  out += static_cast<char>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | opcode);
  std::uint64_t length = announced.value_or(payloadText.size());
  char maskBit = mask ? static_cast<char>(0x80) : 0;
  // A length up to 125 goes in the 7-bit field. Up to 65535 it is marker 126 plus 16 bits
  // big-endian, so 300 gives 126, 0x01, 0x2c. Anything larger is marker 127 plus 64 bits
  // big-endian.
  if (length <= 125) {
    out += static_cast<char>(maskBit | static_cast<char>(length));
  } else if (length <= 65535) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xff);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  }
  std::string payload(payloadText);
  // The 4-byte key follows the length. Payload byte i is XORed with key byte i mod 4.
  if (mask) {
    for (std::uint8_t b : *mask) out += static_cast<char>(b);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      payload[i] = static_cast<char>(payload[i] ^ (*mask)[i % 4]);
    }
  }
  return out + payload;
}

// An expected whole message: size equals the payload length, and the other fields keep their
// defaults.
ParsedWSFrame message(std::uint8_t opcode, std::string payload) {
  ParsedWSFrame frame;
  frame.opcode = opcode;
  frame.size = payload.size();
  frame.payload = std::move(payload);
  return frame;
}

// Concatenates the frames returned by each push in order, so a test can feed one stream split at
// any points.
Frames pushAll(WSFrameAssembler& assembler, const std::vector<std::string>& chunks) {
  Frames all;
  for (const std::string& chunk : chunks) {
    for (ParsedWSFrame& frame : assembler.push(chunk)) all.push_back(std::move(frame));
  }
  return all;
}

TEST(WSFrameAssembler, CutsBaseFramesAsTheyComplete) {
  std::string bigPayload(65535, 'x');
  std::string mebibytePayload(mebibyte, 'y');
  struct Case {
    const char* name;
    std::string bytes;
    Frames expected;
  };
  // "\x81\x00" is a FIN text frame of length 0. A FIN continuation with no open message yields
  // nothing. RSV1 is ignored while no extension is enabled.
  const Case cases[] = {
      {"empty text frame", std::string("\x81\x00", 2), {message(text, "")}},
      {"opcode 3 keeps its number", encode(true, 3, "r"), {message(3, "r")}},
      {"16-bit length of 65535", encode(true, binary, bigPayload), {message(binary, bigPayload)}},
      {"64-bit length of exactly 1 MiB is collected whole",
       encode(true, binary, mebibytePayload),
       {message(binary, mebibytePayload)}},
      {"continuation with FIN and no open message", encode(true, continuation, "lost"), {}},
      {"RSV bits mean nothing without an extension",
       encode(true, text, "plain", std::nullopt, true),
       {message(text, "plain")}},
      {"two frames in one chunk",
       encode(true, text, "a") + encode(true, ping, "p"),
       {message(text, "a"), message(ping, "p")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WSFrameAssembler assembler;
    EXPECT_EQ(assembler.push(c.bytes), c.expected);
  }
}

TEST(WSFrameAssembler, ReturnsEachFrameOnceWhenItsLastByteArrives) {
  // A ping arrives in the middle of a fragmented, masked text message, and the 300-byte fragment
  // uses the 16-bit length. Output follows completion order: the ping first, the joined text once
  // its FIN continuation lands, then the binary frame.
  std::string conversation =
      encode(false, text, "Hel", Mask{1, 2, 3, 4}) + encode(true, ping, "are you there") +
      encode(false, continuation, std::string(300, 'l'), Mask{9, 8, 7, 6}) +
      encode(true, continuation, "o", Mask{5, 5, 5, 5}) +
      encode(true, binary, std::string(1000, '\x81'), Mask{0x81, 0x7e, 0, 0xff});
  Frames expected = {message(ping, "are you there"),
                     message(text, "Hel" + std::string(300, 'l') + "o"),
                     message(binary, std::string(1000, '\x81'))};

  WSFrameAssembler whole;
  EXPECT_EQ(whole.push(conversation), expected);

  // Every two-way split of the stream must give the same frames as one whole push.
  for (std::size_t split = 1; split < conversation.size(); ++split) {
    WSFrameAssembler halves;
    EXPECT_EQ(pushAll(halves, {conversation.substr(0, split), conversation.substr(split)}),
              expected)
        << "split at " << split;
  }

  WSFrameAssembler bytewise;
  Frames seen;
  std::vector<std::size_t> completedAt;
  // Fed one byte at a time, completedAt holds how many bytes had been pushed when each frame came
  // out. The last frame must appear on the stream's final byte.
  for (std::size_t i = 0; i < conversation.size(); ++i) {
    for (ParsedWSFrame& frame : bytewise.push(conversation.substr(i, 1))) {
      seen.push_back(std::move(frame));
      completedAt.push_back(i + 1);
    }
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(completedAt.back(), conversation.size());
}

TEST(WSFrameAssembler, UnmasksEachByteWithTheKeyByteAtItsPositionModFour) {
  // The payload repeats the key bytes in order, so the five zero bytes expected come out only if
  // byte i is unmasked with key byte i mod 4.
  std::string bytes = {'\x82', '\x85', '\x11', '\x22', '\x33', '\x44',
                       '\x11', '\x22', '\x33', '\x44', '\x11'};
  WSFrameAssembler assembler;
  EXPECT_EQ(assembler.push(bytes), Frames{message(binary, std::string(5, '\0'))});
}

TEST(WSFrameAssembler, JoinsFragmentsAroundControlFramesAndReplacesAnAbandonedMessage) {
  WSFrameAssembler assembler;
  // The complete binary "between" comes out on its own while the text message is still open, and
  // it does not disturb that message.
  EXPECT_EQ(
      pushAll(assembler, {encode(false, text, "one "), encode(true, ping, "p"),
                          encode(false, continuation, "two "), encode(true, binary, "between"),
                          encode(true, continuation, "three")}),
      (Frames{message(ping, "p"), message(binary, "between"), message(text, "one two three")}));

  // A new first fragment replaces the open message; its continuations join the new one.
  EXPECT_EQ(pushAll(assembler, {encode(false, text, "old"), encode(false, binary, "new "),
                                encode(true, continuation, "end")}),
            Frames{message(binary, "new end")});
}

TEST(WSFrameAssembler, CapsMessagesAndSkipsTheRestOfAnOversizedFrame) {
  // The rest of an oversized frame looks like frames of its own: none of them may come out.
  std::string decoys;
  while (decoys.size() < mebibyte + 4096) decoys += encode(true, text, "decoy");
  decoys.resize(mebibyte + 4096);

  WSFrameAssembler assembler;
  std::string header = encode(true, binary, "", std::nullopt, false, decoys.size());
  // The frame is split across pushes. The first mebibyte bytes are kept, size counts the whole
  // payload, and parsing resumes at the frame's announced end, which is where "after" begins.
  Frames frames = pushAll(assembler, {header + decoys.substr(0, 1000), decoys.substr(1000),
                                      encode(true, text, "after")});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].opcode, binary);
  EXPECT_EQ(frames[0].payload, decoys.substr(0, mebibyte));
  EXPECT_EQ(frames[0].size, decoys.size());
  EXPECT_TRUE(frames[0].truncated);
  EXPECT_EQ(frames[1], message(text, "after"));

  // A fragmented message stops growing at the cap but counts its whole size.
  WSFrameAssembler small(WSFrameAssembler::Options{16, 1 << 20});
  frames = pushAll(small, {encode(false, text, "0123456789", Mask{1, 1, 1, 1}),
                           encode(false, continuation, "abcdefghij", Mask{2, 2, 2, 2}),
                           encode(true, continuation, "ABCDEFGHIJ", Mask{3, 3, 3, 3}),
                           encode(true, text, "fits")});
  // Three 10-byte fragments make 30 bytes; the first 16 are kept.
  ParsedWSFrame capped = message(text, "0123456789abcdef");
  capped.size = 30;
  capped.truncated = true;
  EXPECT_EQ(frames, (Frames{capped, message(text, "fits")}));

  // A length with the top bit set never ends: everything after it belongs to it.
  WSFrameAssembler endless(WSFrameAssembler::Options{16, 1 << 20});
  // A 64-bit length with the top bit set. Pushing twice mebibyte + 4096 bytes after it brings out
  // no frame.
  std::string forever = encode(true, binary, "", std::nullopt, false, 0x8000000000000000ull);
  EXPECT_TRUE(pushAll(endless, {forever, decoys, decoys}).empty());
}

TEST(WSFrameAssembler, NamesOpcodesForTheRecord) {
  const std::pair<std::uint8_t, const char*> names[] = {{1, "text"}, {2, "binary"}, {8, "close"},
                                                        {9, "ping"}, {10, "pong"},  {3, "op3"},
                                                        {15, "op15"}};
  // Known opcodes get names; any other opcode gets "op" followed by its number.
  for (auto [opcode, name] : names) EXPECT_EQ(WSFrameAssembler::opcodeName(opcode), name);
}

// A permessage-deflate sender: one raw deflate stream, every message flushed and its 00 00 ff ff
// tail removed; without context takeover the stream starts afresh for every message.
class DeflateSender {
 public:
  // A negative windowBits selects raw deflate with no zlib header or trailer, the form that
  // permessage-deflate carries.
  DeflateSender(int windowBits, bool noContextTakeover) : noContextTakeover_(noContextTakeover) {
    EXPECT_EQ(
        deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -windowBits, 8, Z_DEFAULT_STRATEGY),
        Z_OK);
  }
  ~DeflateSender() { deflateEnd(&z_); }
  DeflateSender(const DeflateSender&) = delete;
  DeflateSender& operator=(const DeflateSender&) = delete;

  std::string compress(std::string_view plain, int flush = Z_SYNC_FLUSH) {
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z_.avail_in = static_cast<uInt>(plain.size());
    std::array<unsigned char, 65536> buffer;
    int rc = Z_OK;
    do {
      z_.next_out = buffer.data();
      z_.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z_, flush);
      out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z_.avail_out);
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    // A sync flush ends in an empty stored block, 00 00 ff ff, which permessage-deflate leaves off
    // the wire.
    if (flush == Z_SYNC_FLUSH) {
      EXPECT_EQ(out.substr(out.size() - 4), std::string("\x00\x00\xff\xff", 4));
      out.resize(out.size() - 4);
    }
    // Resetting drops the window, so the next message cannot refer back. A stream ended with
    // Z_FINISH must be reset before it takes more input.
    if (noContextTakeover_ || flush == Z_FINISH) deflateReset(&z_);
    return out;
  }

 private:
  z_stream z_{};
  bool noContextTakeover_;
};

TEST(WSFrameAssembler, InflatesEveryMessageOfADeflateDirection) {
  const std::string first =
      R"({"type":"hello","text":"the quick brown fox jumps over the lazy dog"})";
  const std::string second =
      R"({"type":"hello","text":"the quick brown fox jumps over the lazy cat"})";
  // Covers every agreed window from 8 to 15 bits, with and without context takeover, in both
  // directions (the client side masks its frames).
  for (int bits = 8; bits <= 15; ++bits) {
    for (bool noContextTakeover : {false, true}) {
      for (bool fromClient : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "bits " << bits << " no_context_takeover "
                                          << noContextTakeover << " client " << fromClient);
        // zlib cannot write a raw 8-bit window and uses 9 bits, as a zlib peer that agreed to 8
        // does.
        DeflateSender sender(std::max(bits, 9), noContextTakeover);
        std::optional<Mask> mask;
        if (fromClient) mask = Mask{0x37, 0xfa, 0x21, 0x3d};
        std::string one = sender.compress(first);
        std::string two = sender.compress(second);
        // With context takeover, three may refer back into the two earlier messages, so it
        // inflates correctly only if the shared window is carried along.
        std::string three = sender.compress(first + second);

        WSFrameAssembler assembler;
        assembler.enablePerMessageDeflate(WSDeflateParameters{noContextTakeover, bits});
        Frames frames =
            pushAll(assembler,
                    {encode(true, text, one, mask, true),
                     // Only the first frame of a fragmented message carries RSV1; a ping in between
                     // is never compressed.
                     encode(false, text, two.substr(0, 5), mask, true),
                     encode(true, ping, "", mask), encode(true, continuation, two.substr(5), mask),
                     // A message sent uncompressed on a deflate connection stays as it is.
                     encode(true, text, "plain", mask), encode(true, binary, three, mask, true)});
        EXPECT_EQ(frames, (Frames{message(text, first), message(ping, ""), message(text, second),
                                  message(text, "plain"), message(binary, first + second)}));
      }
    }
  }
}

TEST(WSFrameAssembler, KeepsTheSharedContextInStepPastTheCap) {
  // Random-looking bytes compress poorly; the cap cuts the message inside them.
  std::string noise;
  // A fixed-seed linear congruential generator, keeping the top byte of each state, gives the same
  // 3 MiB every run.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < 3 * mebibyte; ++i) {
    state = state * 1103515245 + 12345;
    noise += static_cast<char>(state >> 24);
  }
  DeflateSender sender(15, false);
  std::string big = sender.compress(noise);
  // Its text refers back into the window that the oversized message filled.
  std::string tailRepeat = noise.substr(noise.size() - 20000);
  // The 20000-byte tail lies inside the sender's 32 KiB window. echo therefore inflates correctly
  // only if the assembler kept inflating the first message past the 1 MiB cap.
  std::string echo = sender.compress(tailRepeat);

  WSFrameAssembler assembler;
  assembler.enablePerMessageDeflate(WSDeflateParameters{});
  Frames frames = pushAll(assembler, {encode(true, binary, big, std::nullopt, true),
                                      encode(true, binary, echo, std::nullopt, true)});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, noise.substr(0, mebibyte));
  EXPECT_EQ(frames[0].size, noise.size());
  EXPECT_TRUE(frames[0].truncated);
  // The stored payload is the inflated text, so the frame is not marked compressed.
  EXPECT_FALSE(frames[0].compressed);
  EXPECT_EQ(frames[1], message(binary, tailRepeat));
}

TEST(WSFrameAssembler, RecordsMessagesAsTheyTravelledOnceTheContextIsLost) {
  struct Case {
    const char* name;
    bool noContextTakeover;
    bool corrupt;  // else a bomb past the inflate bound
  };
  const Case cases[] = {{"bomb, shared context", false, false},
                        {"corrupt data, shared context", false, true},
                        {"bomb, fresh context per message", true, false},
                        {"corrupt data, fresh context per message", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeflateSender sender(15, c.noContextTakeover);
    std::string bad = c.corrupt ? std::string("\xff\xff\xff\xff\xff\xff", 6)
                                : sender.compress(std::string(8 * mebibyte, '\0'));
    std::string next = sender.compress("next message");
    WSFrameAssembler assembler(WSFrameAssembler::Options{mebibyte, 2 * mebibyte});
    assembler.enablePerMessageDeflate(WSDeflateParameters{c.noContextTakeover, 15});
    Frames frames = pushAll(assembler, {encode(true, binary, bad, std::nullopt, true),
                                        encode(true, text, next, std::nullopt, true)});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].truncated);
    EXPECT_FALSE(frames[0].compressed);
    EXPECT_LE(frames[0].payload.size(), mebibyte);
    // With a fresh context per message, the next message still inflates. With a shared context the
    // history is lost, so it is recorded as sent, with compressed set.
    if (c.noContextTakeover) {
      EXPECT_EQ(frames[1], message(text, "next message"));
    } else {
      ParsedWSFrame raw = message(text, next);
      raw.compressed = true;
      EXPECT_EQ(frames[1], raw);
    }
  }
}

TEST(WSFrameAssembler, CarriesTheWindowIntoANewDeflateStreamAfterAFinalBlock) {
  std::string first = "a sentence that the second message repeats word for word";
  DeflateSender sender(15, false);
  // Z_FINISH closes the raw stream with a final block.
  std::string closed = sender.compress(first, Z_FINISH);
  // A sender that ended its stream but kept its context starts the next one primed with it.
  z_stream primed{};
  // A second raw stream at level 9, primed with the first message as its dictionary. The second
  // message can then refer back to the first as if the window had been kept.
  ASSERT_EQ(deflateInit2(&primed, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  ASSERT_EQ(deflateSetDictionary(&primed, reinterpret_cast<const Bytef*>(first.data()),
                                 static_cast<uInt>(first.size())),
            Z_OK);
  std::array<unsigned char, 4096> buffer;
  primed.next_in = reinterpret_cast<Bytef*>(first.data());
  primed.avail_in = static_cast<uInt>(first.size());
  primed.next_out = buffer.data();
  primed.avail_out = static_cast<uInt>(buffer.size());
  ASSERT_EQ(deflate(&primed, Z_SYNC_FLUSH), Z_OK);
  // Drops the 4-byte 00 00 ff ff sync tail, as a permessage-deflate sender does.
  std::string second(reinterpret_cast<char*>(buffer.data()), buffer.size() - primed.avail_out - 4);
  deflateEnd(&primed);

  WSFrameAssembler assembler;
  assembler.enablePerMessageDeflate(WSDeflateParameters{});
  EXPECT_EQ(pushAll(assembler, {encode(true, text, closed, std::nullopt, true),
                                encode(true, text, second, std::nullopt, true)}),
            (Frames{message(text, first), message(text, first)}));
}

TEST(WSFrameAssembler, RecordsTheSameMessageHoweverItsBytesAreRead) {
  // A back-reference 700 bytes long, past an agreed 8-bit window (zlib senders use 9 bits, and
  // others may reach further): inflating must not depend on where the reads split the message.
  std::string noise;
  std::uint32_t state = 777;
  for (int i = 0; i < 700; ++i) {
    state = state * 1103515245 + 12345;
    noise += static_cast<char>('a' + (state >> 24) % 26);
  }
  // Repeating 700 lowercase letters makes the second copy a 700-byte back-reference, longer than
  // the 8-bit window agreed below.
  const std::string plain = noise + noise + "!";
  DeflateSender sender(15, false);
  std::string wire = encode(true, text, sender.compress(plain), std::nullopt, true);
  wire += encode(true, text, sender.compress(noise), std::nullopt, true);
  // The same stream is read whole, in 12-byte reads and in 1-byte reads.
  for (std::size_t readSize : {wire.size(), std::size_t{12}, std::size_t{1}}) {
    SCOPED_TRACE(::testing::Message() << "reads of " << readSize << " bytes");
    std::vector<std::string> reads;
    for (std::size_t at = 0; at < wire.size(); at += readSize) {
      reads.push_back(wire.substr(at, readSize));
    }
    WSFrameAssembler assembler;
    assembler.enablePerMessageDeflate(WSDeflateParameters{false, 8});
    EXPECT_EQ(pushAll(assembler, reads), (Frames{message(text, plain), message(text, noise)}));
  }
}

TEST(WSDeflateNegotiation, ReadsTheServersAcceptedParameters) {
  struct Case {
    const char* name;
    std::vector<HeaderPair> headers;
    std::optional<WSDeflateNegotiation> expected;
  };
  // Header names and parameters match without regard to case, elements split at commas outside
  // quotes, and quoted values are read. The first member is the client's parameters and the second
  // the server's, as in {{false, 10}, {true, 15}}. A window of 99, or a bare
  // client_max_window_bits, reads as 15.
  const Case cases[] = {
      {"no extensions", {{"Upgrade", "websocket"}}, std::nullopt},
      {"another extension only",
       {{"Sec-WebSocket-Extensions", "x-webkit-deflate-frame"}},
       std::nullopt},
      {"defaults", {{"Sec-WebSocket-Extensions", "permessage-deflate"}}, WSDeflateNegotiation{}},
      {"both sides narrowed",
       {{"sec-websocket-extensions",
         "permessage-deflate; server_no_context_takeover; client_max_window_bits=10"}},
       WSDeflateNegotiation{{false, 10}, {true, 15}}},
      {"second element, quoted value, mixed case",
       {{"Sec-WebSocket-Extensions", "foo; bar=\"a,b\""},
        {"Sec-WebSocket-Extensions",
         "x-other, PerMessage-Deflate ; Client_No_Context_Takeover ; "
         "server_max_window_bits=\"9\""}},
       WSDeflateNegotiation{{true, 15}, {false, 9}}},
      {"out-of-range windows read as the widest",
       {{"Sec-WebSocket-Extensions",
         "permessage-deflate; server_max_window_bits=99; client_max_window_bits"}},
       WSDeflateNegotiation{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WSDeflateNegotiation::fromResponseHeaders(c.headers), c.expected);
  }
}

}  // namespace
}  // namespace wirelark
