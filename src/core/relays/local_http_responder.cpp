/*
 * Serves one client flow with a response built locally. Each flow callback holds the responder
 * weakly and hops onto its loop through onLoop, so all state is touched only there. ingest gathers
 * the request head until a blank line, headLimit or the client's end of input, then respond builds
 * outbound_ and pump sends it. pump resends any remainder after a partial take, then half-closes
 * and finishes; finished_ makes finishResponder run once.
 */
#include "core/relays/local_http_responder.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "core/http1/proxy_handshake.h"
#include "shared/base/diag_log.h"
#include "shared/base/log.h"
#include "shared/base/text.h"

namespace wirelark {

LocalHTTPResponder::LocalHTTPResponder(asio::io_context& loop, std::shared_ptr<AppSideFlow> flow,
                                       Provider provide, DoneHandler onDone)
    : loop_(loop),
      flow_(std::move(flow)),
      provide_(std::move(provide)),
      onDone_(std::move(onDone)) {}

template <typename F>
void LocalHTTPResponder::onLoop(F&& work) {
  // dispatch runs the work inline when already on the loop, else queues it; the weak pointer drops
  // the work if the responder is gone by then.
  asio::dispatch(loop_, [weak = weak_from_this(), work = std::forward<F>(work)]() mutable {
    if (auto self = weak.lock()) work(*self);
  });
}

void LocalHTTPResponder::start() {
  std::weak_ptr<LocalHTTPResponder> weak = weak_from_this();
  flow_->setCallbacks({
      [weak](std::string bytes) {
        if (auto self = weak.lock()) {
          self->onLoop([bytes = std::move(bytes)](LocalHTTPResponder& responder) mutable {
            responder.ingest(std::move(bytes));
          });
        }
      },
      [weak] {
        if (auto self = weak.lock()) {
          self->onLoop(
              [](LocalHTTPResponder& responder) { responder.respond(path(responder.request_)); });
        }
      },
      [weak] {
        if (auto self = weak.lock()) self->onLoop([](LocalHTTPResponder& r) { r.pump(); });
      },
      [weak] {
        if (auto self = weak.lock()) {
          self->onLoop([](LocalHTTPResponder& r) { r.finishResponder(); });
        }
      },
  });
}

void LocalHTTPResponder::cancel() {
  // post always queues, so cancel never finishes the responder inside its caller's stack.
  asio::post(loop_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->finishResponder();
  });
}

void LocalHTTPResponder::finishResponder() {
  if (finished_) return;
  finished_ = true;
  // Keeps this object alive while the done handler runs, even if that call releases its other
  // owners.
  auto keepAlive = shared_from_this();
  flow_->finish();
  // Moving the handler out empties onDone_, so it can run only once.
  if (auto done = std::move(onDone_)) done(*this);
}

void LocalHTTPResponder::ingest(std::string bytes) {
  // Every chunk is acknowledged, even after responding, because the flow takes no more client
  // bytes until it is.
  flow_->ackInbound(static_cast<std::int64_t>(bytes.size()));
  if (responded_) return;
  request_ += bytes;
  // A 20000-byte head with no blank line passes headLimit (16384) and is answered from its first
  // line.
  if (request_.find("\r\n\r\n") != std::string::npos || request_.size() > headLimit) {
    respond(path(request_));
  }
}

std::string LocalHTTPResponder::path(std::string_view request) {
  std::string head = text::repairUTF8(request.substr(0, 1024));
  std::string_view rest = head;
  std::string_view line;
  // Skips leading empty lines: "\r\nGET /x HTTP/1.1" yields the line "GET /x HTTP/1.1".
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (!line.empty()) break;
  }
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Splitting on single spaces drops empty pieces, so "GET  /a" gives "GET" and "/a".
  while (start <= line.size()) {
    std::size_t space = line.find(' ', start);
    if (space == std::string_view::npos) space = line.size();
    if (space > start) pieces.push_back(line.substr(start, space - start));
    start = space + 1;
  }
  if (pieces.size() < 2) return "/";
  std::string_view target = pieces[1];
  if (auto absolute = ProxyHandshake::splitAbsolute(target)) return absolute->path;
  return std::string(target);
}

void LocalHTTPResponder::respond(const std::string& path) {
  // Both ingest and the client's end of input reach here; the flags keep it to one response.
  if (responded_ || finished_) return;
  responded_ = true;
  auto [body, contentType] = provide_(path);
  outbound_ = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType +
              "\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
  static const Log log(Log::engineSubsystem, "LocalHTTPResponder");
  log.info("serving " + path + " (" + std::to_string(body.size()) + " B)");
  // The size goes in by value: clang cannot capture a structured binding.
  DiagLog::log("portal",
               [&path, size = body.size()] { return path + " -> " + std::to_string(size) + " B"; });
  pump();
}

void LocalHTTPResponder::pump() {
  if (finished_ || sending_) return;
  if (outbound_.empty()) {
    // An empty buffer after responding means every byte was taken.
    if (responded_) {
      flow_->closeWrite();
      finishResponder();
    }
    return;
  }
  sending_ = true;
  std::size_t length = outbound_.size();
  // outbound_ is copied into the send and kept until the completion says how much went.
  flow_->send(outbound_, [weak = weak_from_this(), length](std::int64_t taken) {
    if (auto self = weak.lock()) {
      self->onLoop([length, taken](LocalHTTPResponder& r) {
        r.sending_ = false;
        // Nothing taken leaves outbound_ intact; a later writable callback pumps again.
        if (r.finished_ || taken <= 0) return;
        if (static_cast<std::size_t>(taken) >= length) {
          r.outbound_.clear();
        } else {
          // Example: 500 bytes offered, 200 taken, so the last 300 go next.
          r.outbound_.erase(0, static_cast<std::size_t>(taken));
        }
        r.pump();
      });
    }
  });
}

}  // namespace wirelark
