#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/attribution/client_app.h"
#include "core/capture/capture_sink.h"
#include "core/http1/http_head.h"
#include "persistence/body_writer.h"
#include "persistence/transaction.h"

namespace wirelark {

// The recorder of one client flow (a TCP or TLS connection, or one HTTP/2 stream): turns what the
// relay and its tap report into `Transaction` rows and body files. One exchange is open at a
// time; after every change a copy of the row goes to the capture sink, which keeps only the
// latest version until its next write. Confined to the relay's loop: no locks.
//
// A client may send its next requests before the open exchange's answer has ended (HTTP/1.1
// pipelining). Those are recorded at once, each as an exchange of its own, and the answers, which
// come in request order, go to them in turn: request-side reports go to the newest exchange,
// answer-side reports to the open one.
class FlowCapture {
 public:
  using State = Transaction::State;

  // Longest WebSocket payload prefix stored per frame, and frames recorded per exchange.
  static constexpr size_t maxFramePayload = 16384;
  static constexpr int maxFrames = 500;
  static constexpr std::string_view cutShortDetail = "response cut short";

  FlowCapture(std::shared_ptr<CaptureSink> sink, std::string clientAddress,
              std::optional<ClientApp> clientApp, std::optional<std::string> serverAddress,
              std::string hostFallback, std::string scheme);
  ~FlowCapture();
  FlowCapture(const FlowCapture&) = delete;
  FlowCapture& operator=(const FlowCapture&) = delete;

  void requestHead(const RequestHead& head);
  void requestBody(std::string_view chunk);
  void requestEnd();
  void responseHead(const ResponseHead& head);
  void responseBody(std::string_view chunk);
  // The same bytes, held by a pipe.
  void responseBodyPages(UniqueFd pages, std::size_t count);
  void webSocketUpgrade();
  // `opcode`: "text", "binary", "close", "ping", "pong" or "op" and the decimal opcode.
  // `fullSize`: the message's whole length when `payload` holds only its first part (the frame
  // assembler caps what it keeps).
  void webSocketFrame(bool fromClient, std::string_view opcode, std::string_view payload,
                      std::optional<std::uint64_t> fullSize = std::nullopt);
  void mapLocalMatched();
  void mapRemoteApplied(const std::string& target);
  void requestRewritten(const RequestHead& head);
  void responseRewritten(const ResponseHead& head);
  // What a rule could not do although it applied (a find and replace abandoned at one of its
  // limits, a breakpoint edit refused): added to the row's note after its marker, which stays
  // first whether it was set before the notes or after them.
  void addRuleNotes(const std::vector<std::string>& notes);
  // The paused exchange's identifier (also when its note was left alone). `request`: the pause
  // holds a request (the newest exchange), else an answer (the open one).
  std::optional<std::string> markBreakpointPaused(bool request = false);
  void markBreakpointResumed(bool request = false);
  void markBreakpointDropped(bool request = false);

  // The answer to the open exchange ended. It closes the exchange, unless the request is still
  // coming (an origin may answer before the body is in): then the exchange stays open until the
  // request ends, so the body bytes sent after the answer are recorded too.
  void responseEnd();

  // The state and detail that describe the open exchange if it ended now.
  std::pair<State, std::optional<std::string>> diagnosis() const;
  // Closes the open exchange, or records a synthesized one when none is open.
  void finalize(State state, const std::optional<std::string>& detail);

  // The open exchange, if any.
  const std::optional<Transaction>& current() const { return current_; }

  // Written by the relays: raw bytes from the origin for the open exchange, and the tap's
  // response parse error.
  int64_t responseBytesSeen = 0;
  std::optional<std::string> tapParseError;
  // The relay's flow id, carried on this capture's log lines.
  std::optional<uint64_t> flowID;

 private:
  void submit();
  // The open exchange's marker ("rewritten", "map-local", ...); the note is rewritten from it and
  // the rule notes.
  void setMarker(std::optional<std::string> marker);
  void writeNote(Transaction& row) const;
  void applyClientFields(Transaction& row) const;
  std::unique_ptr<BodyWriter> makeBodyWriter(const char* kind,
                                             const std::vector<HeaderPair>& headers);
  // A body writer with the sink's budget for a body opened now.
  std::unique_ptr<BodyWriter> openBody(const char* kind);
  void keptOrSaysWhy(std::optional<BodyRef>& ref);
  static std::optional<std::string> keptBytes(BodyWriter& writer);
  // Puts the request body into the row (what came of it, when it ended early).
  void closeRequestBody();

  // Where request-side reports go: the newest pipelined exchange, else this one.
  FlowCapture& requestSide() { return pipelined_.empty() ? *this : *pipelined_.back(); }
  // After the open exchange closed: the oldest pipelined one becomes the open one.
  void takeNextPipelined();

  std::shared_ptr<CaptureSink> sink_;
  std::string clientAddress_;
  std::optional<std::string> serverAddress_;
  std::string hostFallback_;
  std::string scheme_;
  std::optional<ClientApp> clientApp_;

  std::optional<Transaction> current_;
  std::unique_ptr<BodyWriter> reqBody_;
  std::unique_ptr<BodyWriter> resBody_;
  std::unique_ptr<BodyWriter> wsBody_;
  // The request body's first bytes, kept for the index until the row's final version, and its
  // file, whose outcome settles that version's reference.
  std::optional<std::string> requestPrefix_;
  std::shared_ptr<const BodyFile> requestFile_;
  int wsFrameCount_ = 0;
  bool reqEnded_ = false;
  // The open exchange was answered in full before its request ended.
  bool answeredEarly_ = false;
  // The open exchange's note in its two parts: one marker, and the rule notes ("; " between).
  std::optional<std::string> marker_;
  std::string ruleNotes_;
  // Why the open exchange's bodies were opened with a lowered cap, and whether one of them kept
  // nothing for it: its final row then says so.
  std::optional<std::string> capLoweredBecause_;
  bool bodyNotSaved_ = false;
  // Requests sent behind the open exchange, oldest first; each records into one of these until
  // it becomes the open exchange. They never hold pipelined exchanges of their own.
  std::deque<std::unique_ptr<FlowCapture>> pipelined_;
  // The open exchange came from `pipelined_`: the relay ends the flow knowing of one exchange,
  // so this recorder closes the rest itself when it goes.
  bool tookPipelined_ = false;
};

}  // namespace wirelark
