#pragma once

#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/relays/app_side_flow.h"
#include "core/relays/relay.h"

namespace wirelark {

// Answers one client flow with a single "200 OK" that the proxy makes itself (the certificate
// portal), then closes the flow. Collects the request head (up to 16384 bytes, or the client's end
// of input), asks `provide` for the body and content type of its path, sends, half-closes and
// finishes. Bytes after the head are acknowledged and dropped.
class LocalHTTPResponder final : public Relay,
                                 public std::enable_shared_from_this<LocalHTTPResponder> {
 public:
  // Body and content type for a request path; may be called on the responder's loop.
  using Provider = std::function<std::pair<std::string, std::string>(const std::string& path)>;
  using DoneHandler = std::function<void(LocalHTTPResponder&)>;

  // A client that never ends its head is answered once it has sent this much.
  static constexpr std::size_t headLimit = 16384;

  LocalHTTPResponder(asio::io_context& loop, std::shared_ptr<AppSideFlow> flow, Provider provide,
                     DoneHandler onDone);

  void start() override;
  void cancel() override;

  // The path of a request head's target, from its first 1024 bytes: an absolute-form target
  // gives its path ("/" when it has none); no usable request line gives "/".
  static std::string path(std::string_view request);

 private:
  template <typename F>
  void onLoop(F&& work);
  void ingest(std::string bytes);
  void respond(const std::string& path);
  void pump();
  void finishResponder();

  asio::io_context& loop_;
  std::shared_ptr<AppSideFlow> flow_;
  Provider provide_;
  DoneHandler onDone_;
  std::string request_;
  std::string outbound_;
  bool sending_ = false;
  bool responded_ = false;
  bool finished_ = false;
};

}  // namespace wirelark
