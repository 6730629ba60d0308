#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "core/relays/app_side_flow.h"

namespace wirelark {

// The app-side flow of a client connection accepted by the loopback listener. Back-pressure by
// acknowledgement: a chunk is delivered and no further read is issued until every delivered byte
// has been acknowledged, so a slow consumer makes the flow hold at most one read plus the
// pre-read bytes. All state lives on the socket's loop; operations from elsewhere hop onto it.
//
// An idle flow holds no read buffer: it waits for readability and only then reads what the kernel
// has (up to `Options::readLimit`), so a thousand idle keep-alive connections cost little memory.
class SocketFlow final : public AppSideFlow, public std::enable_shared_from_this<SocketFlow> {
 public:
  struct Options {
    // Bytes taken from the client per delivery (at most LoopScratch::capacity). With
    // acknowledgement this bounds what one client can make the engine hold in the upload
    // direction.
    std::size_t readLimit = 65536;
  };

  // `socket` is connected and bound to its loop; `preread` holds bytes read before the flow
  // existed, delivered first. Nothing happens until resume().
  SocketFlow(asio::ip::tcp::socket socket, std::string preread);
  SocketFlow(asio::ip::tcp::socket socket, std::string preread, Options options);
  ~SocketFlow() override;

  // Starts delivery; called once by the creator after the router installed the callbacks.
  void resume();

  void setCallbacks(Callbacks callbacks) override;
  void send(std::string bytes, SendCompletion completion) override;
  void ackInbound(std::int64_t count) override;
  // Half-closes toward the client once every queued send has gone out; reading goes on.
  void closeWrite() override;
  void abort() override;
  void finish() override;
  asio::io_context* loop() const override;
  // Every send is taken whole (or fails).
  bool takesWholeSends() const override { return true; }
  int spliceTarget() override;
  void whenSpliceWritable(std::function<void(bool ready)> ready) override;

 private:
  struct PendingSend {
    std::string bytes;
    SendCompletion completion;
  };

  template <typename F>
  void onLoop(F&& work);
  void deliver(std::string bytes);
  bool mayRead() const;
  void readMore();
  void onReadable(const std::error_code& error);
  void writeNext();
  void close(bool notify);

  asio::ip::tcp::socket socket_;
  asio::io_context* loop_;
  Options options_;
  Callbacks callbacks_;
  std::string preread_;
  std::int64_t unacked_ = 0;
  bool reading_ = false;
  bool receivedEOF_ = false;
  bool closed_ = false;
  bool writing_ = false;
  bool closeWriteRequested_ = false;
  std::deque<PendingSend> sends_;
  std::string inFlight_;
};

}  // namespace wirelark
