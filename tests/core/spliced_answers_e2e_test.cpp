// Answer bodies that no rule changes go from the origin's socket to the client's through a kernel
// pipe; with capture on, a copy of the pipe is read for the body file. These tests drive the
// engine with real clients and check that every byte still arrives in order (and is recorded
// byte for byte), that kept connections go on after a spliced body, and that cut and stalled
// transfers behave as they do when bodies are copied.

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fixtures/engine_e2e_fixture.h"
#include "core/fixtures/origin_server.h"
#include "core/fixtures/test_origin.h"
#include "core/routing/flow_router.h"
#include "persistence/body_files.h"
#include "persistence/capture_store.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;
using testing::TestOrigin;

class SplicedAnswersE2E : public wirelark::testing::EngineE2ETest {
 protected:
  void startWithoutCapture() {
    launchEngine(0);
    engine_->setCaptureEnabled(false);
  }
  // What a client with a small receive buffer gets for "GET `url`" when it reads nothing for
  // half a second (the pipe and the sockets fill up) and then reads until the connection ends or
  // `complete` says the answer is whole; and why the reading stopped.
  std::pair<std::string, std::error_code> readAfterAPause(
      const std::string& url, const std::function<bool(const std::string&)>& complete) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(16384));
    socket.connect({asio::ip::make_address("127.0.0.1"), proxyPort_});
    asio::write(socket, asio::buffer("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(500ms);
    std::string received;
    std::string some(65536, '\0');
    std::error_code error;
    while (!error && !complete(received)) {
      std::size_t n = socket.read_some(asio::buffer(some), error);
      received.append(some.data(), n);
    }
    return {received, error};
  }
  // The body of a received answer, or nothing without a complete head.
  static std::optional<std::string> bodyOf(const std::string& received) {
    auto end = received.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    return received.substr(end + 4);
  }
  // What curl received for each of `urls`, fetched one after another on one kept proxy
  // connection.
  std::vector<std::string> fetchOnOneConnection(const std::vector<std::string>& urls) {
    std::vector<std::string> args{"-v"};
    for (std::size_t i = 0; i < urls.size(); ++i) {
      args.push_back("-o");
      args.push_back((temp_.path() / ("body" + std::to_string(i))).string());
      args.push_back(urls[i]);
    }
    auto result = curl(args, 120s);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Re-using existing connection"), std::string::npos)
        << "curl did not keep the proxy connection; the case is not exercised";
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < urls.size(); ++i) {
      bodies.push_back(wirelark::testing::readFile(temp_.path() / ("body" + std::to_string(i))));
    }
    return bodies;
  }
  // The spliced total once every relay of the test ended (bounded wait).
  std::uint64_t splicedOnceIdle() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (engine_->router().relayCount() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return engine_->router().splicedBytes();
  }
};

std::string patternOf(std::uint64_t size) {
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = TestOrigin::patternByte(i);
  return bytes;
}

// Serves one request with an answer that announces `announced` body bytes, sends `sent` of them
// and closes.
std::function<void(int)> cutAnswer(std::size_t announced, std::size_t sent) {
  return [announced, sent](int fd) {
    std::string request;
    char some[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, some, sizeof some, 0);
      if (n <= 0) return;
      request.append(some, static_cast<std::size_t>(n));
    }
    std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n";
    answer += patternOf(sent);
    std::size_t offset = 0;
    while (offset < answer.size()) {
      ssize_t n = ::send(fd, answer.data() + offset, answer.size() - offset, MSG_NOSIGNAL);
      if (n <= 0) return;
      offset += static_cast<std::size_t>(n);
    }
  };
}

TEST_F(SplicedAnswersE2E, BodiesOnAKeptConnectionArriveIntactAndTheNextOriginIsReached) {
  TestOrigin first;
  TestOrigin second;
  startWithoutCapture();
  // Bodies below, at and above the size that is spliced.
  const std::vector<std::uint64_t> sizes{3u << 20, 65536, 10, 100000, 2u << 20};
  std::vector<std::string> urls;
  for (auto size : sizes) urls.push_back(first.url("/bytes/" + std::to_string(size)));
  urls.push_back(second.url("/text"));
  auto received = fetchOnOneConnection(urls);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(received[i].size(), sizes[i]) << "body " << i;
    EXPECT_TRUE(received[i] == patternOf(sizes[i])) << "body " << i << " changed on the way";
  }
  EXPECT_EQ(received.back(), "hello from " + std::to_string(second.port()));
  EXPECT_EQ(first.requests().size(), sizes.size());
  ASSERT_EQ(second.requests().size(), 1u);

  auto head = curl({"-s", "-I", first.url("/bytes/5000000")});
  EXPECT_EQ(head.status, 0) << head.output;
  EXPECT_NE(head.output.find("Content-Length: 5000000"), std::string::npos) << head.output;

  // Most of the two large bodies went through the pipe, not through the engine's memory.
  EXPECT_GE(splicedOnceIdle(), (5u << 20) - 2 * 262144);
}

TEST_F(SplicedAnswersE2E, RecordedBodiesOnAKeptConnectionAreStoredByteForByte) {
  TestOrigin origin;
  launchEngine(0);
  // Below and above the size that is spliced; the last one past the capture's cap.
  const std::vector<std::uint64_t> sizes{2u << 20, 100, 300000, 7u << 20};
  std::vector<std::string> urls;
  for (auto size : sizes) urls.push_back(origin.url("/bytes/" + std::to_string(size)));
  auto received = fetchOnOneConnection(urls);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_TRUE(received[i] == patternOf(sizes[i])) << "body " << i << " changed on the way";
  }

  auto rows = rowsWhen([&](const auto& rows) {
    return rows.size() >= sizes.size() &&
           std::all_of(rows.begin(), rows.end(), [](const Transaction& row) {
             return row.state != Transaction::State::active;
           });
  });
  auto bodies = CaptureStore::open(CaptureStore::Role::reader)->bodiesDirectory();
  for (std::uint64_t size : sizes) {
    const Transaction* row = find(
        rows, [&](const Transaction& r) { return r.path == "/bytes/" + std::to_string(size); });
    ASSERT_NE(row, nullptr) << size;
    EXPECT_EQ(row->state, Transaction::State::completed) << size;
    EXPECT_EQ(row->responseBodySize, static_cast<std::int64_t>(size));
    ASSERT_TRUE(row->responseBody) << size;
    auto stored = BodyFiles::read(*row->responseBody, bodies);
    ASSERT_TRUE(stored) << size;
    EXPECT_EQ(stored->size(), static_cast<std::size_t>(row->responseBody->storedSize));
    EXPECT_EQ(row->responseBody->truncated, stored->size() < size) << size;
    EXPECT_TRUE(*stored == patternOf(size).substr(0, stored->size()))
        << "stored body of " << size << " differs";
  }
  EXPECT_GE(splicedOnceIdle(), (9u << 20) - 2 * 262144);
}

TEST_F(SplicedAnswersE2E, AnAnswerCutShortReachesTheClientAsFarAsItCameAndThenCloses) {
  constexpr std::size_t announced = 4u << 20;
  constexpr std::size_t sent = 1u << 20;
  wirelark::testing::OriginServer origin(cutAnswer(announced, sent));
  startWithoutCapture();
  auto file = temp_.path() / "cut";
  auto result = curl(
      {"-s", "-o", file.string(), "http://127.0.0.1:" + std::to_string(origin.port()) + "/cut"});
  EXPECT_EQ(result.status, 18) << "curl: transfer closed with outstanding read data remaining\n"
                               << result.output;
  std::string received = wirelark::testing::readFile(file);
  EXPECT_EQ(received.size(), sent);
  EXPECT_TRUE(received == patternOf(sent)) << "the part that came changed on the way";
  EXPECT_GT(splicedOnceIdle(), 0u);
  origin.stop();
}

TEST_F(SplicedAnswersE2E, AClientThatPausesReadingGetsEveryByteOnceItReadsAgain) {
  TestOrigin origin;
  startWithoutCapture();
  constexpr std::size_t size = 24u << 20;
  // The relay waits for room in the client's socket, not for the origin.
  auto [received, error] =
      readAfterAPause(origin.url("/bytes/" + std::to_string(size)), [](const std::string& bytes) {
        auto end = bytes.find("\r\n\r\n");
        return end != std::string::npos && bytes.size() - (end + 4) >= size;
      });
  auto body = bodyOf(received);
  ASSERT_TRUE(body) << error.message();
  EXPECT_EQ(body->size(), size) << error.message();
  EXPECT_TRUE(*body == patternOf(size)) << "body changed on the way";
  EXPECT_GE(splicedOnceIdle(), size - 262144);
}

TEST_F(SplicedAnswersE2E, AnAnswerCutShortWhileTheClientPausesStillEndsAfterItsLastByte) {
  constexpr std::size_t announced = 16u << 20;
  constexpr std::size_t sent = 6u << 20;
  wirelark::testing::OriginServer origin(cutAnswer(announced, sent));
  startWithoutCapture();
  // The origin's end comes while the pipe is full and waits for the client.
  auto [received, error] =
      readAfterAPause("http://127.0.0.1:" + std::to_string(origin.port()) + "/cut",
                      [](const std::string&) { return false; });
  EXPECT_EQ(error, asio::error::eof) << error.message();
  auto body = bodyOf(received);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), sent);
  EXPECT_TRUE(*body == patternOf(sent)) << "the part that came changed on the way";
  EXPECT_GT(splicedOnceIdle(), 0u);
  origin.stop();
}

}  // namespace
}  // namespace wirelark
