#include "core/capture/flow_capture.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "persistence/search_indexer.h"
#include "shared/base/base64.h"
#include "shared/base/diag_log.h"
#include "shared/base/log.h"
#include "shared/base/text.h"
#include "shared/base/uuid.h"

namespace wirelark {

namespace {

const Log& captureLog() {
  static const Log log(Log::engineSubsystem, "FlowCapture");
  return log;
}

std::optional<std::string> headerValue(const std::vector<HeaderPair>& headers,
                                       std::string_view name) {
  for (const auto& header : headers) {
    if (text::asciiEqualsIgnoringCase(header.name, name)) return header.value;
  }
  return std::nullopt;
}

// "2024-05-01T12:00:00Z": whole seconds in UTC.
std::string internetDateTime(TimePoint time) {
  auto seconds = static_cast<std::time_t>(time.time_since_epoch().count());
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return out;
}

std::string versionText(int major, int minor) {
  if (major >= 2) return std::to_string(major);
  return std::to_string(major) + "." + std::to_string(minor);
}

}  // namespace

FlowCapture::FlowCapture(std::shared_ptr<CaptureSink> sink, std::string clientAddress,
                         std::optional<ClientApp> clientApp,
                         std::optional<std::string> serverAddress, std::string hostFallback,
                         std::string scheme)
    : sink_(std::move(sink)),
      clientAddress_(std::move(clientAddress)),
      serverAddress_(std::move(serverAddress)),
      hostFallback_(std::move(hostFallback)),
      scheme_(std::move(scheme)),
      clientApp_(std::move(clientApp)) {}

FlowCapture::~FlowCapture() {
  // Exchanges the relay did not know of, still open when the flow ended.
  try {
    while (tookPipelined_ || !pipelined_.empty()) {
      if (!current_) {
        takeNextPipelined();
        continue;
      }
      tookPipelined_ = false;
      auto [state, detail] = diagnosis();
      finalize(state, detail);
    }
  } catch (const std::exception& error) {
    captureLog().write(Log::Level::error, flowID,
                       std::string("pipelined exchanges left unrecorded: ") + error.what());
  }
}

void FlowCapture::takeNextPipelined() {
  if (pipelined_.empty()) return;
  std::unique_ptr<FlowCapture> next = std::move(pipelined_.front());
  pipelined_.pop_front();
  current_ = std::move(next->current_);
  reqBody_ = std::move(next->reqBody_);
  requestPrefix_ = std::move(next->requestPrefix_);
  requestFile_ = std::move(next->requestFile_);
  reqEnded_ = next->reqEnded_;
  marker_ = std::move(next->marker_);
  ruleNotes_ = std::move(next->ruleNotes_);
  capLoweredBecause_ = std::move(next->capLoweredBecause_);
  bodyNotSaved_ = next->bodyNotSaved_;
  responseBytesSeen = 0;
  tapParseError.reset();
  tookPipelined_ = current_.has_value();
}

void FlowCapture::submit() { sink_->submit(*current_); }

void FlowCapture::setMarker(std::optional<std::string> marker) {
  marker_ = std::move(marker);
  writeNote(*current_);
}

void FlowCapture::writeNote(Transaction& row) const {
  // The marker first, whatever came earlier: the predicates of the row read the note's first part.
  if (!marker_ && ruleNotes_.empty()) {
    row.note.reset();
  } else if (!marker_) {
    row.note = ruleNotes_;
  } else if (ruleNotes_.empty()) {
    row.note = marker_;
  } else {
    row.note = *marker_ + "; " + ruleNotes_;
  }
}

std::unique_ptr<BodyWriter> FlowCapture::openBody(const char* kind) {
  CaptureSink::BodyBudget budget = sink_->bodyBudget();
  if (budget.whyLowered) capLoweredBecause_ = std::move(budget.whyLowered);
  auto writer = std::make_unique<BodyWriter>(sink_->bodiesDir(), current_->id, kind, budget.cap,
                                             &sink_->bodyFiles());
  // The writer skips the pieces of an exchange the retention will delete unseen.
  writer->setRank(current_->seq);
  return writer;
}

void FlowCapture::keptOrSaysWhy(std::optional<BodyRef>& ref) {
  // A body the lowered cap kept nothing of names no file; the row says why instead.
  if (!ref || ref->storedSize > 0 || !capLoweredBecause_) return;
  ref.reset();
  bodyNotSaved_ = true;
}

std::unique_ptr<BodyWriter> FlowCapture::makeBodyWriter(const char* kind,
                                                        const std::vector<HeaderPair>& headers) {
  auto writer = openBody(kind);
  // Only text is indexed: other bodies are never read back, so nothing of them is kept.
  if (SearchIndexer::isTextual(headerValue(headers, "Content-Type"))) {
    writer->keepPrefix(sink_->options().keptBodyPrefix);
  }
  return writer;
}

std::optional<std::string> FlowCapture::keptBytes(BodyWriter& writer) {
  std::string kept = writer.takePrefix();
  if (kept.empty()) return std::nullopt;
  return kept;
}

void FlowCapture::applyClientFields(Transaction& row) const {
  if (clientApp_) {
    row.clientApp = clientApp_->name;
    row.clientAppID = clientApp_->id;
  }
  row.serverAddress = serverAddress_;
}

void FlowCapture::requestHead(const RequestHead& head) {
  if (current_ && reqEnded_) {
    // Sent before the open exchange's answer ended: its answer comes after that one.
    auto next = std::make_unique<FlowCapture>(sink_, clientAddress_, clientApp_, serverAddress_,
                                              hostFallback_, scheme_);
    next->flowID = flowID;
    next->requestHead(head);
    pipelined_.push_back(std::move(next));
    return;
  }
  if (current_) {
    auto [state, detail] = diagnosis();
    finalize(state, detail);
  }
  reqEnded_ = false;
  marker_.reset();
  ruleNotes_.clear();
  responseBytesSeen = 0;
  tapParseError.reset();
  wsBody_.reset();
  wsFrameCount_ = 0;

  capLoweredBecause_.reset();
  bodyNotSaved_ = false;
  std::string id = makeUUID();
  std::string host = headerValue(head.headers, "Host").value_or(hostFallback_);
  int64_t seq = sink_->nextSeq();
  Transaction row(id, sink_->sessionID(), seq, currentTime(), scheme_, head.method, host, host,
                  head.target, versionText(head.versionMajor, head.versionMinor), clientAddress_);
  applyClientFields(row);
  row.requestHeaders = head.headers;
  current_ = std::move(row);
  // The request body's writer comes with its first byte: most requests have none.
  reqBody_.reset();
  requestPrefix_.reset();
  requestFile_.reset();
  submit();

  if (Log::writes(Log::Level::debug)) {
    captureLog().write(
        Log::Level::debug, flowID,
        "req " + head.method + " " + host + head.target + " seq=" + std::to_string(seq));
  }
  if (!sink_->flooding()) {
    DiagLog::logDeferred("http", [&] { return "req " + head.method + " " + host + head.target; });
  }
}

void FlowCapture::requestBody(std::string_view chunk) {
  if (!pipelined_.empty()) return requestSide().requestBody(chunk);
  if (!reqBody_ && current_ && !reqEnded_) {
    reqBody_ = makeBodyWriter("req", current_->requestHeaders);
  }
  if (reqBody_) reqBody_->append(chunk);
}

void FlowCapture::responseBody(std::string_view chunk) {
  if (resBody_) resBody_->append(chunk);
}

void FlowCapture::responseBodyPages(UniqueFd pages, std::size_t count) {
  if (resBody_) resBody_->appendPages(std::move(pages), count);
}

void FlowCapture::requestEnd() {
  if (!pipelined_.empty()) return requestSide().requestEnd();
  reqEnded_ = true;
  if (!current_) return;
  // A request without a body (most are) leaves the row as its head made it: the copy for the
  // sink would only replace the pending version with the same one.
  bool hadBody = reqBody_ && reqBody_->totalBytes() > 0;
  closeRequestBody();
  if (hadBody) submit();
  if (answeredEarly_) finalize(State::completed, std::nullopt);
}

void FlowCapture::responseEnd() {
  if (current_ && !reqEnded_ && pipelined_.empty() && !answeredEarly_) {
    answeredEarly_ = true;
    submit();
    return;
  }
  finalize(State::completed, std::nullopt);
}

void FlowCapture::closeRequestBody() {
  if (reqBody_) {
    current_->requestBody =
        reqBody_->finish(headerValue(current_->requestHeaders, "Content-Encoding"),
                         headerValue(current_->requestHeaders, "Content-Type"));
    current_->requestBodySize = reqBody_->totalBytes();
    keptOrSaysWhy(current_->requestBody);
    requestPrefix_ = keptBytes(*reqBody_);
    // Only a file with pieces on the writer thread holds the row's final version back.
    if (reqBody_->handedOver()) requestFile_ = reqBody_->file();
  } else {
    current_->requestBody.reset();
    current_->requestBodySize = 0;
    requestFile_.reset();
  }
  reqBody_.reset();
}

void FlowCapture::responseHead(const ResponseHead& head) {
  if (!current_) return;
  current_->firstByteAt = currentTime();
  current_->statusCode = head.statusCode;
  current_->reasonPhrase = head.reasonPhrase;
  current_->responseHeaders = head.headers;
  resBody_ = makeBodyWriter("res", current_->responseHeaders);
  submit();
}

void FlowCapture::webSocketUpgrade() {
  if (!current_) return;
  setMarker("websocket");
  submit();
  DiagLog::logDeferred("ws", [&] { return "upgrade " + current_->host + current_->path; });
}

void FlowCapture::webSocketFrame(bool fromClient, std::string_view opcode, std::string_view payload,
                                 std::optional<std::uint64_t> fullSize) {
  if (!current_) return;
  if (!wsBody_) {
    wsBody_ = openBody("ws");
    // The window reads the frames of an open exchange: each frame goes to the file as it comes.
    wsBody_->handOverEachAppend();
  }
  if (wsFrameCount_ >= maxFrames) return;
  ++wsFrameCount_;
  std::string_view prefix = payload.substr(0, std::min(payload.size(), maxFramePayload));
  bool asText = opcode == "text" && text::isValidUTF8(prefix);

  nlohmann::ordered_json frame;
  frame["at"] = internetDateTime(currentTime());
  frame["fromClient"] = fromClient;
  frame["opcode"] = std::string(opcode);
  std::uint64_t size = std::max<std::uint64_t>(fullSize.value_or(0), payload.size());
  frame["size"] = size;
  frame["truncated"] = size > maxFramePayload;
  frame["payload"] = asText ? std::string(prefix) : base64::encode(prefix);
  frame["binary"] = !asText;
  try {
    // The opcode name comes from our own relays, but a bad byte in it must cost only the line.
    wsBody_->append(frame.dump() + "\n");
  } catch (const nlohmann::json::exception&) {
  }

  setMarker("websocket");
  current_->webSocketFrames = BodyRef{current_->id + ".ws", wsBody_->storedBytes(), std::nullopt,
                                      false, std::string("application/x-ndjson")};
  submit();
}

void FlowCapture::mapLocalMatched() {
  if (!pipelined_.empty()) return requestSide().mapLocalMatched();
  if (!current_) return;
  setMarker("map-local");
  submit();
}

void FlowCapture::mapRemoteApplied(const std::string& target) {
  if (!pipelined_.empty()) return requestSide().mapRemoteApplied(target);
  if (!current_) return;
  setMarker("map-remote:" + target);
  submit();
  captureLog().write(Log::Level::debug, flowID, "map remote -> " + target);
  DiagLog::logDeferred(
      "rule", [&] { return "map remote " + current_->host + current_->path + " -> " + target; });
}

void FlowCapture::requestRewritten(const RequestHead& head) {
  if (!pipelined_.empty()) return requestSide().requestRewritten(head);
  if (!current_) return;
  current_->method = head.method;
  current_->path = head.target;
  current_->requestHeaders = head.headers;
  if (auto host = headerValue(head.headers, "Host")) {
    current_->host = *host;
    current_->authority = *host;
  }
  if (!marker_) setMarker("rewritten");
  submit();
  DiagLog::logDeferred("rule", [&] {
    return "rewrote request " + current_->method + " " + current_->host + current_->path;
  });
}

void FlowCapture::responseRewritten(const ResponseHead& head) {
  if (!current_) return;
  current_->statusCode = head.statusCode;
  current_->reasonPhrase = head.reasonPhrase;
  current_->responseHeaders = head.headers;
  if (!marker_) setMarker("rewritten");
  submit();
  DiagLog::logDeferred("rule", [&] {
    return "rewrote response " + std::to_string(head.statusCode) + " " + current_->host +
           current_->path;
  });
}

void FlowCapture::addRuleNotes(const std::vector<std::string>& notes) {
  if (!current_ || notes.empty()) return;
  for (const auto& note : notes) {
    if (!ruleNotes_.empty()) ruleNotes_ += "; ";
    ruleNotes_ += note;
    DiagLog::logDeferred("rule", [&] { return note; });
  }
  writeNote(*current_);
  submit();
}

std::optional<std::string> FlowCapture::markBreakpointPaused(bool request) {
  if (request && !pipelined_.empty()) return requestSide().markBreakpointPaused();
  if (!current_) return std::nullopt;
  if (!marker_ || marker_->starts_with("breakpoint")) {
    setMarker("breakpoint-paused");
    submit();
  }
  return current_->id;
}

void FlowCapture::markBreakpointResumed(bool request) {
  if (request && !pipelined_.empty()) return requestSide().markBreakpointResumed();
  if (!current_) return;
  if (!marker_ || marker_->starts_with("breakpoint")) {
    setMarker("breakpoint-resumed");
    submit();
  }
}

void FlowCapture::markBreakpointDropped(bool request) {
  if (request && !pipelined_.empty()) return requestSide().markBreakpointDropped();
  if (!current_) return;
  if (marker_ == "breakpoint-paused") {
    setMarker(std::nullopt);
    submit();
  }
}

std::pair<FlowCapture::State, std::optional<std::string>> FlowCapture::diagnosis() const {
  if (current_ && answeredEarly_) {
    return {State::completed, std::string("request body cut short after the answer")};
  }
  if (current_ && current_->statusCode) {
    // An answer that ends is closed as it ends, so one still open here was cut short (the client
    // left, the relay was cancelled, the origin broke off), unless it switched protocols and
    // its connection has simply ended.
    if (*current_->statusCode == 101 || current_->webSocketFrames) {
      return {State::completed, std::nullopt};
    }
    if (tapParseError) return {State::failed, "response unparsed: " + *tapParseError};
    return {State::failed, std::string(cutShortDetail)};
  }
  if (tapParseError) return {State::failed, "response unparsed: " + *tapParseError};
  if (responseBytesSeen < 1) {
    return {State::failed,
            reqEnded_ ? "no response from origin" : "closed before request completed"};
  }
  return {State::failed,
          "response " + std::to_string(responseBytesSeen) + "B, no HTTP status parsed"};
}

void FlowCapture::finalize(State state, const std::optional<std::string>& detail) {
  if (!current_) {
    Transaction row(makeUUID(), sink_->sessionID(), sink_->nextSeq(), currentTime(), scheme_, "-",
                    hostFallback_, hostFallback_, "-", "1.1", clientAddress_);
    applyClientFields(row);
    current_ = std::move(row);
  }
  Transaction& row = *current_;
  // Answered before its request ended: what came of the body is kept.
  if (answeredEarly_ && reqBody_) closeRequestBody();
  std::shared_ptr<const BodyFile> responseFile;
  std::shared_ptr<const BodyFile> framesFile;
  // A small response body that is still all in memory goes to the sink with the row, which
  // writes its file only if it keeps the row.
  std::optional<std::string> responseHeld;
  if (resBody_) {
    auto encoding = headerValue(row.responseHeaders, "Content-Encoding");
    auto mediaType = headerValue(row.responseHeaders, "Content-Type");
    if (resBody_->holdable() && sink_->reserveHeldBody(resBody_->collectedBytes())) {
      responseHeld.emplace();
      row.responseBody = resBody_->finishHeld(encoding, mediaType, *responseHeld);
    } else {
      row.responseBody = resBody_->finish(encoding, mediaType);
      if (resBody_->handedOver()) responseFile = resBody_->file();
    }
    row.responseBodySize = resBody_->totalBytes();
    keptOrSaysWhy(row.responseBody);
  } else {
    row.responseBody.reset();
    row.responseBodySize = 0;
  }
  if (wsBody_) {
    if (auto frames = wsBody_->finish(std::nullopt, std::string("application/x-ndjson"))) {
      row.webSocketFrames = std::move(frames);
      keptOrSaysWhy(row.webSocketFrames);
      marker_ = "websocket";
      writeNote(row);
      framesFile = wsBody_->file();
    }
  }
  row.endedAt = currentTime();
  row.state = state;
  row.stateDetail = detail;
  // An exchange that ends while held at a breakpoint (the client left, a time-out) is no longer
  // paused: kept, the mark would count it as waiting for the user for good.
  if (marker_ == "breakpoint-paused") {
    marker_.reset();
    writeNote(row);
  }
  if (bodyNotSaved_) {
    std::string sentence = "body not saved: " + *capLoweredBecause_;
    row.stateDetail = detail ? *detail + "; " + sentence : sentence;
  }

  if (Log::writes(Log::Level::debug)) {
    captureLog().write(Log::Level::debug, flowID,
                       "fin " + row.method + " " + row.host + " -> " +
                           std::string(Transaction::rawValue(state)) + " " + detail.value_or("") +
                           " status=" + std::to_string(row.statusCode.value_or(-1)));
  }
  // A failed exchange is said even in a flood: it is what someone would look for.
  if (!sink_->flooding() || state != State::completed) {
    DiagLog::logDeferred("http", [&] {
      std::string line = "fin " + row.method + " " + row.host + row.path + " -> " +
                         std::string(Transaction::rawValue(state));
      if (detail) line += " (" + *detail + ")";
      line += " ";
      if (row.statusCode) line += std::to_string(*row.statusCode);
      return line;
    });
  }

  if (reqBody_) {
    // The request never ended, so no row names its file: without this it would stay on disk
    // for good, as the retention only deletes files that rows name.
    reqBody_->discard();
  }
  answeredEarly_ = false;
  // The last version of the row, with the body bytes kept for the index, goes to the sink behind
  // its files' last blocks: the window and the index read the files once the row is final. The
  // sink outlives the tasks of its own writer, which it drains when it stops.
  std::optional<std::string> responsePrefix;
  if (resBody_) responsePrefix = keptBytes(*resBody_);
  CaptureSink* sink = sink_.get();
  auto submitFinal = [sink](Transaction finalRow, std::optional<std::string> requestPrefix,
                            std::optional<std::string> responsePrefix,
                            std::optional<std::string> responseHeld) {
    if (responseHeld) {
      sink->submit(std::move(finalRow), std::move(requestPrefix), std::move(responsePrefix),
                   std::move(*responseHeld));
    } else {
      sink->submit(std::move(finalRow), std::move(requestPrefix), std::move(responsePrefix));
    }
  };
  if (!requestFile_ && !responseFile && !framesFile) {
    // No piece of its files is still on the writer's queue: nothing to wait for.
    submitFinal(std::move(row), std::move(requestPrefix_), std::move(responsePrefix),
                std::move(responseHeld));
  } else {
    size_t heldBytes = (requestPrefix_ ? requestPrefix_->size() : 0) +
                       (responsePrefix ? responsePrefix->size() : 0) +
                       (responseHeld ? responseHeld->size() : 0) + sizeof(Transaction);
    sink_->bodyFiles().then(
        [submitFinal, finalRow = std::move(row), requestPrefix = std::move(requestPrefix_),
         responsePrefix = std::move(responsePrefix), responseHeld = std::move(responseHeld),
         requestFile = std::move(requestFile_), responseFile = std::move(responseFile),
         framesFile = std::move(framesFile)]() mutable {
          if (requestFile) requestFile->settle(finalRow.requestBody, requestPrefix);
          if (responseFile) responseFile->settle(finalRow.responseBody, responsePrefix);
          if (framesFile) {
            std::optional<std::string> noPrefix;
            framesFile->settle(finalRow.webSocketFrames, noPrefix);
          }
          submitFinal(std::move(finalRow), std::move(requestPrefix), std::move(responsePrefix),
                      std::move(responseHeld));
        },
        heldBytes);
  }
  requestPrefix_.reset();
  requestFile_.reset();
  current_.reset();
  marker_.reset();
  ruleNotes_.clear();
  reqBody_.reset();
  resBody_.reset();
  wsBody_.reset();
  wsFrameCount_ = 0;
  capLoweredBecause_.reset();
  bodyNotSaved_ = false;
  tookPipelined_ = false;
  takeNextPipelined();
}

}  // namespace wirelark
