/*
 * Exercises SocketSplice between two loopback TCP connections. fill pulls bytes from a
 * non-blocking source socket into the splice's pipe, up to a byte budget. held reports what the
 * pipe holds, drain pushes held bytes into a non-blocking target, and duplicateHeld or takeHeld
 * copy or remove what is held. fill and drain return a step whose status is moved, wouldBlock,
 * ended or failed, with a byte count and an error; the tests loop on them until the wanted bytes
 * have arrived. The checks cover order, the budget, an empty or ended source, a dead or full
 * target, and copies compared with what the client read.
 */
#include "core/relays/socket_splice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <string>
#include <thread>

namespace wirelark {
namespace {

// Two connected loopback TCP pairs: bytes written at `origin` come out of `fromOrigin`; what
// is spliced into `toClient` is read at `client`.
struct Sockets {
  // No handler is ever queued, so the context is never run; every asio call in these tests is
  // synchronous.
  asio::io_context io;
  asio::ip::tcp::socket origin{io}, fromOrigin{io}, toClient{io}, client{io};

  Sockets() {
    // As on the relay loops: a dead client is an error, not a signal.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // pthread_sigmask blocks SIGPIPE for the calling thread, and threads started from it
    // afterwards inherit the mask. With the signal blocked, writing to a peer that is gone returns
    // an error, which the dead-target test relies on.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    connect(origin, fromOrigin);
    connect(toClient, client);
    // Only the two ends the splice touches are non-blocking, so fill and drain can report
    // wouldBlock; origin and client keep blocking asio reads and writes.
    fromOrigin.non_blocking(true);
    toClient.non_blocking(true);
  }
  // Listens on an ephemeral loopback port (port 0), connects `a` to it and then accepts into `b`.
  // The connect completes through the listen backlog before accept runs, so one thread is enough;
  // the acceptor closes on return while the pair stays connected.
  void connect(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
  }
  // Blocks until exactly `size` bytes have arrived. It is called only with counts a drain reported
  // as moved, so those bytes are already on their way and the read ends.
  std::string readAtClient(std::size_t size) {
    std::string bytes(size, '\0');
    asio::read(client, asio::buffer(bytes));
    return bytes;
  }
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // Byte i is (i * 7 + i / 251) mod 256: i = 1 gives 7, and i = 251 gives 1758 mod 256 = 222. The
  // i / 251 term breaks the 256-byte period that i * 7 alone would have, so bytes landing at an
  // offset shifted by a multiple of 256 do not compare equal.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

// 300000 bytes are sent, but the fills together may take only 200000; the loop ends once those
// 200000 have reached the client.
TEST(SocketSpliceTest, MovesBytesInOrderAndNeverMoreThanAsked) {
  Sockets s;
  auto splice = SocketSplice::open(65536);
  ASSERT_TRUE(splice);
  std::string sent = pattern(300000);
  std::string received;
  std::size_t taken = 0;
  std::size_t offset = 0;
  // The origin writes in pieces; each fill takes what is there up to the budget left.
  while (received.size() < 200000) {
    if (offset < sent.size()) {
      // Pieces of 40000 bytes: seven full ones and a last one of 20000 make 300000, one piece per
      // pass.
      std::size_t piece = std::min<std::size_t>(40000, sent.size() - offset);
      asio::write(s.origin, asio::buffer(sent.data() + offset, piece));
      offset += piece;
    }
    // The budget shrinks with each moved step: after 120000 bytes are taken, at most 80000 may be
    // asked for.
    auto step = splice->fill(s.fromOrigin.native_handle(), 200000 - taken);
    // wouldBlock and ended steps add nothing to the count.
    if (step.status == SocketSplice::Status::moved) taken += step.bytes;
    ASSERT_NE(step.status, SocketSplice::Status::failed) << step.error;
    ASSERT_LE(taken, 200000u);
    // Loopback may take fewer bytes than the pipe holds; the rest goes on the next call.
    while (splice->held() > 0) {
      auto drained = splice->drain(s.toClient.native_handle());
      ASSERT_NE(drained.status, SocketSplice::Status::failed) << drained.error;
      // A wouldBlock drain leaves the bytes held, and the inner loop tries again.
      if (drained.status == SocketSplice::Status::moved) received += s.readAtClient(drained.bytes);
    }
  }
  EXPECT_EQ(received, sent.substr(0, 200000));
  // What lies beyond the budget is still in the origin's socket, for an ordinary read.
  asio::write(s.origin, asio::buffer(sent.data() + offset, sent.size() - offset));
  std::string rest(sent.size() - 200000, '\0');
  // Back to blocking, so asio::read waits for the 100000 bytes past the budget instead of failing
  // with would-block.
  s.fromOrigin.non_blocking(false);
  asio::read(s.fromOrigin, asio::buffer(rest));
  EXPECT_EQ(rest, sent.substr(200000));
}

// An empty non-blocking source reports wouldBlock, not ended; one whose sender shut down reports
// ended once its data is taken.
TEST(SocketSpliceTest, ReportsAnEmptySourceItsEndAndADeadTarget) {
  Sockets s;
  auto splice = SocketSplice::open(65536);
  ASSERT_TRUE(splice);
  EXPECT_EQ(splice->fill(s.fromOrigin.native_handle(), 1000).status,
            SocketSplice::Status::wouldBlock);

  asio::write(s.origin, asio::buffer(std::string("abc")));
  s.origin.shutdown(asio::socket_base::shutdown_send);
  SocketSplice::Step step;
  // The three bytes and the shutdown may not yet be visible at fromOrigin, so the fill is retried
  // while it would block.
  do {
    step = splice->fill(s.fromOrigin.native_handle(), 1000);
  } while (step.status == SocketSplice::Status::wouldBlock);
  ASSERT_EQ(step.status, SocketSplice::Status::moved);
  EXPECT_EQ(step.bytes, 3u);
  // After shutdown_send, the next fill sees end of stream and reports ended rather than a moved
  // step of zero bytes.
  EXPECT_EQ(splice->fill(s.fromOrigin.native_handle(), 1000).status, SocketSplice::Status::ended);

  // The client is gone: handing the bytes on fails instead of blocking or killing the process.
  s.client.close();
  // The client end is closed first, so the drain meets a connection whose peer is gone while the
  // three bytes are still held.
  s.toClient.shutdown(asio::socket_base::shutdown_send);
  auto drained = splice->drain(s.toClient.native_handle());
  EXPECT_EQ(drained.status, SocketSplice::Status::failed);
  // A failed step carries a nonzero error code.
  EXPECT_NE(drained.error, 0);
}

// The pipe holds more than the two 16384-byte socket buffers can take at once, so draining must
// hit wouldBlock before every byte reaches the client.
TEST(SocketSpliceTest, AFullClientSocketMakesTheDrainWaitWithoutLosingBytes) {
  Sockets s;
  s.client.set_option(asio::socket_base::receive_buffer_size(16384));
  s.toClient.set_option(asio::socket_base::send_buffer_size(16384));
  // The data is sized by capacity(), the size the splice reports, rather than by the 262144 asked
  // for.
  auto splice = SocketSplice::open(262144);
  ASSERT_TRUE(splice);
  std::string sent = pattern(splice->capacity());
  // asio::write returns only once all of `sent` is in the origin's socket, which needs fills
  // draining fromOrigin. On the test thread it could block before the first fill ever ran, so a
  // second thread writes.
  std::thread writer([&] { asio::write(s.origin, asio::buffer(sent)); });
  while (splice->held() < sent.size()) {
    // Asks only for the bytes still missing, so the pipe ends up holding exactly sent.size()
    // bytes.
    auto step = splice->fill(s.fromOrigin.native_handle(), sent.size() - splice->held());
    ASSERT_NE(step.status, SocketSplice::Status::failed);
  }
  writer.join();
  bool blocked = false;
  std::string received;
  while (received.size() < sent.size()) {
    auto step = splice->drain(s.toClient.native_handle());
    ASSERT_NE(step.status, SocketSplice::Status::failed);
    // Reading at the client frees room in both small buffers, so the next drain can move more.
    if (step.status == SocketSplice::Status::wouldBlock) {
      blocked = true;
      std::string some(65536, '\0');
      received.append(some.data(), s.client.read_some(asio::buffer(some)));
    }
    // Once the pipe is empty, the rest is in the sockets and is read at the client directly.
    if (splice->held() == 0) {
      while (received.size() < sent.size()) {
        std::string some(65536, '\0');
        received.append(some.data(), s.client.read_some(asio::buffer(some)));
      }
    }
  }
  EXPECT_TRUE(blocked) << "the client socket never filled; the case is not exercised";
  EXPECT_EQ(received, sent);
}

// Rounds of a full pipe: three are duplicated and then drained, and the last 1000 bytes are taken
// out into memory.
TEST(SocketSpliceTest, DuplicatesWhatItHoldsWithoutTakingItOrTakesItOut) {
  Sockets s;
  auto splice = SocketSplice::open(262144);
  ASSERT_TRUE(splice);
  // On an empty pipe, duplicateHeld gives an empty result.
  EXPECT_FALSE(splice->duplicateHeld()) << "nothing held, nothing to duplicate";
  // 3 * capacity + 1000 bytes make three full rounds and a partial fourth; the writer thread keeps
  // the origin's socket supplied.
  std::string sent = pattern(3 * splice->capacity() + 1000);
  std::thread writer([&] { asio::write(s.origin, asio::buffer(sent)); });
  std::string duplicated, received, taken;
  // Rounds of a full pipe, each duplicated and handed on; the last round is taken out instead.
  while (received.size() + taken.size() < sent.size()) {
    auto step = splice->fill(s.fromOrigin.native_handle(), splice->capacity());
    ASSERT_NE(step.status, SocketSplice::Status::failed) << step.error;
    // Keeps filling until the pipe is full. Once 3 * capacity bytes have been handed on, received
    // + held is at least 3 * capacity, so every later pass goes on to take whatever is held, even
    // a partial or empty pipe.
    if (splice->held() < splice->capacity() &&
        received.size() + splice->held() < 3 * splice->capacity()) {
      continue;
    }
    std::string buffer(splice->held(), '\0');
    if (received.size() < 3 * splice->capacity()) {
      auto copy = splice->duplicateHeld();
      ASSERT_TRUE(copy);
      EXPECT_EQ(splice->held(), buffer.size()) << "a duplicate leaves the bytes in the pipe";
      // readHeldBytes reads exactly buffer.size() bytes from the duplicate.
      ASSERT_TRUE(readHeldBytes(copy->get(), buffer.data(), buffer.size()));
      char more;
      // A read of 0 is end of data: the duplicate holds the pipe's bytes and nothing after them.
      EXPECT_EQ(::read(copy->get(), &more, 1), 0) << "the duplicate holds no more than that";
      duplicated += buffer;
      while (splice->held() > 0) {
        auto drained = splice->drain(s.toClient.native_handle());
        ASSERT_NE(drained.status, SocketSplice::Status::failed) << drained.error;
        if (drained.status == SocketSplice::Status::moved)
          received += s.readAtClient(drained.bytes);
      }
    } else {
      // takeHeld moves every held byte into a buffer sized from held(), leaving the pipe empty.
      ASSERT_TRUE(splice->takeHeld(buffer.data()));
      EXPECT_EQ(splice->held(), 0u);
      taken += buffer;
    }
  }
  writer.join();
  // Compared through EXPECT_TRUE, so a mismatch does not print both multi-megabyte strings.
  EXPECT_TRUE(duplicated == sent.substr(0, duplicated.size()))
      << "the copies differ from what came";
  EXPECT_TRUE(received == duplicated) << "what was duplicated is not what went on";
  EXPECT_TRUE(received + taken == sent);
}

}  // namespace
}  // namespace wirelark
