// WebSocket frames files read back line by line.
#include <QCheckBox>
#include <QLabel>

#include "app/fixtures/app_test_main.h"
#include "app/inspector/websocket_frames_view.h"
#include "app/inspector/ws_frame_row.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// Collects row ids in their original order, so a whole parse or filter result can be checked with
// one vector comparison.
std::vector<int64_t> ids(const std::vector<WSFrameRow>& rows) {
  std::vector<int64_t> out;
  for (const auto& row : rows) out.push_back(row.id);
  return out;
}

const std::string textLine =
    R"({"at":"2026-05-01T10:00:00Z","fromClient":true,"opcode":"text","size":5,"truncated":false,"payload":"hello","binary":false})";
// A server frame two seconds after textLine, flagged truncated: its size says 20000 while the
// payload holds only the short Base64 text.
const std::string binaryLine =
    R"({"at":"2026-05-01T10:00:02Z","fromClient":false,"opcode":"binary","size":20000,"truncated":true,"payload":"AAEC","binary":true})";

// Builds a row directly, without parsing; the time stays unset unless a seconds value is passed.
WSFrameRow frame(int64_t id, bool fromClient, std::string opcode, std::string payload,
                 std::optional<double> at = std::nullopt) {
  WSFrameRow row;
  row.id = id;
  row.fromClient = fromClient;
  row.opcode = std::move(opcode);
  row.payload = std::move(payload);
  // Size follows the payload's byte length, so "ping me" gives 7 and the empty ping payload gives
  // 0.
  row.size = static_cast<int64_t>(row.payload.size());
  if (at) row.at = timePointFromSeconds(*at);
  return row;
}

// Six frames whose directions alternate, so client ids are 0, 2 and 4 and server ids are 1, 3 and
// 5; the first three share time 100.
std::vector<WSFrameRow> sample() {
  return {
      frame(0, true, "text", "{\"type\":\"connection_init\"}", 100),
      frame(1, false, "text", "{\"type\":\"ka\"}", 100),
      frame(2, true, "text",
            "{\"id\":\"1\",\"type\":\"subscribe\",\"payload\":{\"query\":\"subscription OnTick { t "
            "}\"}}",
            100),
      frame(3, false, "text", "ping me", 102),
      frame(4, true, "ping", "", 102),
      frame(5, false, "binary", "AAEC", 103),
  };
}

std::vector<int64_t> shown(const std::vector<WSFrameRow>& rows) { return ids(rows); }

}  // namespace

class WebSocketFramesTest : public QObject {
  Q_OBJECT

 private slots:
  // Ids come from line position, so the first line gets 0 and the second gets 1.
  void linesBecomeRowsWithTheirFields() {
    auto rows = WSFrameRow::parse(textLine + "\n" + binaryLine + "\n");
    QCOMPARE(rows.size(), size_t(2));
    QCOMPARE(rows[0].id, int64_t(0));
    QVERIFY(rows[0].fromClient);
    QCOMPARE(rows[0].opcode, std::string("text"));
    QCOMPARE(rows[0].payload, std::string("hello"));
    QCOMPARE(rows[0].size, int64_t(5));
    // Times count seconds since the epoch as a double, so the exact value can be compared and so
    // can the difference between two rows.
    QCOMPARE(rows[0].at->time_since_epoch().count(), 1777629600.0);
    QVERIFY(rows[1].binary && rows[1].truncated && !rows[1].fromClient);
    QCOMPARE((*rows[1].at - *rows[0].at).count(), 2.0);
  }

  // Each line must still give exactly one row: a mistyped value, a fractional-second time or a
  // numeric time leaves its field at the default, and an unknown key is ignored while a known one
  // is kept.
  void missingAndMistypedKeysTakeDefaults() {
    struct Case {
      std::string line;
      WSFrameRow expected;
    } cases[] = {
        {"{}", WSFrameRow{}},
        {R"({"size":"12","opcode":7,"fromClient":"yes"})", WSFrameRow{}},
        {R"({"at":"2026-05-01T10:00:00.250Z"})", WSFrameRow{}},
        {R"({"at":1777629600})", WSFrameRow{}},
        {R"({"opcode":"op11","extra":[1,2]})",
         [] {
           WSFrameRow row;
           row.opcode = "op11";
           return row;
         }()},
    };
    for (const auto& c : cases) {
      auto rows = WSFrameRow::parse(c.line);
      QCOMPARE(rows.size(), size_t(1));
      // Whole rows are compared with ==, and the failing line is printed as the message.
      QVERIFY2(rows[0] == c.expected, c.line.c_str());
    }
    // An offset time is read as the same instant as its UTC form; an impossible day or a space in
    // place of the separator gives no value.
    QCOMPARE(
        WSFrameRow::parseInternetDateTime("2026-05-01T12:00:00+02:00")->time_since_epoch().count(),
        1777629600.0);
    QVERIFY(!WSFrameRow::parseInternetDateTime("2026-02-30T10:00:00Z"));
    QVERIFY(!WSFrameRow::parseInternetDateTime("2026-05-01 10:00:00Z"));
  }

  // Parse takes an optional string, and a missing, empty or all-blank file gives no rows.
  void badLinesCostOnlyThemselves() {
    QVERIFY(WSFrameRow::parse(std::nullopt).empty());
    QVERIFY(WSFrameRow::parse(std::string()).empty());
    QVERIFY(WSFrameRow::parse(std::string("\n\n\n")).empty());
    // A broken line in the middle, an array, a bare string, a line with a bad UTF-8 byte, and the
    // last line cut inside a multi-byte character by the capture's byte cap: every other line
    // stays.
    std::string badByte = "{\"payload\":\"caf" + std::string{static_cast<char>(0xC3), '('} + "\"}";
    // Drops textLine's last 20 characters and ends on two of a three-byte sequence's bytes, as a
    // byte cap can leave it.
    std::string cut = textLine.substr(0, textLine.size() - 20) +
                      std::string{static_cast<char>(0xE2), static_cast<char>(0x82)};
    std::string file = textLine + "\n" + "{not json\n" + "[1,2]\n\n" + "\"text\"\n" + badByte +
                       "\n" + binaryLine + "\n" + cut;
    auto rows = WSFrameRow::parse(file);
    // Only the first and last whole lines survive. Their ids 0 and 5 show that each rejected
    // non-blank line still uses up an id, while the blank line does not.
    QCOMPARE(ids(rows), std::vector<int64_t>({0, 5}));
    QCOMPARE(rows[1].opcode, std::string("binary"));
  }

  void filtersNarrowByDirectionAndSearch() {
    using D = WebSocketFramesView::Direction;
    auto frames = sample();
    struct Case {
      D direction;
      const char* search;
      bool decode;
      std::vector<int64_t> expected;
    } cases[] = {
        {D::all, "", false, {0, 1, 2, 3, 4, 5}},
        {D::sent, "", false, {0, 2, 4}},
        {D::received, "", false, {1, 3, 5}},
        {D::all, "  \t ", false, {0, 1, 2, 3, 4, 5}},  // blanks only count as empty
        {D::all, "PING", false, {3, 4}},               // payload and opcode, any case
        {D::sent, "ping", false, {4}},
        {D::all, "aaec", false, {5}},  // a binary payload through its Base64 text
        {D::all, "ontick", false, {2}},
        {D::all, "subscribe", false, {2}},
        {D::all, "connection", true, {0}},
        {D::all, "ka", true, {1}},
    };
    // Visible filters on direction, a trimmed case-insensitive search over opcode and payload, and
    // a flag to decode GraphQL messages.
    for (const auto& c : cases) {
      QCOMPARE(shown(WebSocketFramesView::visible(frames, c.direction, c.search, c.decode)),
               c.expected);
    }
  }

  // The second argument is the GraphQL decode flag. A ping is compact either way, while the "ka"
  // keep-alive is compact only when decoded.
  void controlAndKeepAliveMessagesAreCompact() {
    auto frames = sample();
    QVERIFY(WebSocketFramesView::isCompact(frames[4], false));   // ping
    QVERIFY(!WebSocketFramesView::isCompact(frames[1], false));  // "ka" as plain text
    QVERIFY(WebSocketFramesView::isCompact(frames[1], true));
    QVERIFY(!WebSocketFramesView::isCompact(frames[2], true));
    // Offsets below a second print whole milliseconds, and two seconds prints with two decimals.
    QCOMPARE(
        WebSocketFramesView::relativeTime(timePointFromSeconds(100), timePointFromSeconds(100)),
        QString("+0ms"));
    QCOMPARE(
        WebSocketFramesView::relativeTime(timePointFromSeconds(102), timePointFromSeconds(100)),
        QString("+2.00s"));
    // Pretty printing trims the surrounding whitespace, keeps key order, leaves "/" unescaped and
    // indents by two spaces with " : " between key and value.
    QCOMPARE(WebSocketFramesView::prettyJSON(" \n{\"b\":1,\"a\":\"x/y\"}\n"),
             std::optional<QString>("{\n  \"b\" : 1,\n  \"a\" : \"x/y\"\n}"));
    QVERIFY(!WebSocketFramesView::prettyJSON("[not json"));
    QVERIFY(!WebSocketFramesView::prettyJSON("AAEC"));
    // The subprotocol match ignores case, and a missing subprotocol never turns decoding on.
    QVERIFY(WebSocketFramesView::decodesByDefault(std::string("GraphQL-TRANSPORT-ws")));
    QVERIFY(!WebSocketFramesView::decodesByDefault(std::string("chat")));
    QVERIFY(!WebSocketFramesView::decodesByDefault(std::nullopt));
  }

  // The frame count always shows the total, and the truncation note shows when any frame, here
  // frame 3, is truncated; a search with no results adds a noMatch label instead of changing the
  // count.
  void theViewSummarisesEveryFrameWhateverTheFilters() {
    WebSocketFramesView empty({}, std::nullopt);
    QVERIFY(empty.findChild<QLabel*>("noFrames"));
    auto frames = sample();
    frames[3].truncated = true;
    WebSocketFramesView view(frames, std::string("graphql-transport-ws"));
    QVERIFY(view.decodeGraphQL());
    QCOMPARE(view.findChild<QLabel*>("frameCount")->text(), QString("6 frames"));
    QVERIFY(view.findChild<QWidget*>("truncatedNote"));
    view.setSearch("nothing matches this");
    QVERIFY(view.findChild<QLabel*>("noMatch"));
    QCOMPARE(view.findChild<QLabel*>("frameCount")->text(), QString("6 frames"));
    view.setSearch("");
    view.setDecodeGraphQL(false);
    QVERIFY(!view.decodeGraphQL());
    QCOMPARE(view.shownIds().size(), size_t(6));

    // Five hundred messages: cards are made a batch at a time.
    std::vector<WSFrameRow> many;
    // Frames alternate direction, and each one has a distinct payload.
    for (int i = 0; i < 500; ++i)
      many.push_back(frame(i, i % 2 == 0, "text", "message " + std::to_string(i)));
    WebSocketFramesView big(many, std::nullopt);
    QCOMPARE(big.shownIds().size(), size_t(500));
    // Only the first batch of cards exists after construction, although all 500 ids are shown.
    QCOMPARE(big.cardsMade(), WebSocketFramesView::cardBatch);
  }
};

WIRELARK_APP_TEST_MAIN(WebSocketFramesTest)
#include "websocket_frames_test.moc"
