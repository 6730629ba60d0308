// WebSocket frames files read back line by line.
#include "app/ws_frame_row.h"
#include "app_test_main.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// Collects row ids in order, so a test can compare which lines survived parsing in one assertion.
std::vector<int64_t> ids(const std::vector<WSFrameRow>& rows) {
  std::vector<int64_t> out;
  for (const auto& row : rows) out.push_back(row.id);
  return out;
}

const std::string textLine =
    R"({"at":"2026-05-01T10:00:00Z","fromClient":true,"opcode":"text","size":5,"truncated":false,"payload":"hello","binary":false})";
const std::string binaryLine =
    R"({"at":"2026-05-01T10:00:02Z","fromClient":false,"opcode":"binary","size":20000,"truncated":true,"payload":"AAEC","binary":true})";

}  // namespace

class WebSocketFramesTest : public QObject {
  Q_OBJECT

 private slots:
  void linesBecomeRowsWithTheirFields() {
    // Each line yields one row; ids count from 0, and the second row's time is two seconds after
    // the first.
    auto rows = WSFrameRow::parse(textLine + "\n" + binaryLine + "\n");
    QCOMPARE(rows.size(), size_t(2));
    QCOMPARE(rows[0].id, int64_t(0));
    QVERIFY(rows[0].fromClient);
    QCOMPARE(rows[0].opcode, std::string("text"));
    QCOMPARE(rows[0].payload, std::string("hello"));
    QCOMPARE(rows[0].size, int64_t(5));
    QCOMPARE(rows[0].at->time_since_epoch().count(), 1777629600.0);
    QVERIFY(rows[1].binary && rows[1].truncated && !rows[1].fromClient);
    QCOMPARE((*rows[1].at - *rows[0].at).count(), 2.0);
  }

  // A key that is missing or has the wrong JSON type takes its default instead of dropping the
  // row; unknown keys are ignored.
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
      QVERIFY2(rows[0] == c.expected, c.line.c_str());
    }
    // A +02:00 offset is converted, so noon there equals the first line's instant.
    QCOMPARE(
        WSFrameRow::parseInternetDateTime("2026-05-01T12:00:00+02:00")->time_since_epoch().count(),
        1777629600.0);
    // An impossible day and a space in place of "T" both give no time.
    QVERIFY(!WSFrameRow::parseInternetDateTime("2026-02-30T10:00:00Z"));
    QVERIFY(!WSFrameRow::parseInternetDateTime("2026-05-01 10:00:00Z"));
  }

  void badLinesCostOnlyThemselves() {
    // No text, empty text and blank lines all give no rows.
    QVERIFY(WSFrameRow::parse(std::nullopt).empty());
    QVERIFY(WSFrameRow::parse(std::string()).empty());
    QVERIFY(WSFrameRow::parse(std::string("\n\n\n")).empty());
    // A broken line in the middle, an array, a bare string, a line with a bad UTF-8 byte, and the
    // last line cut inside a multi-byte character by the capture's byte cap: every other line
    // stays.
    std::string badByte = "{\"payload\":\"caf" + std::string{static_cast<char>(0xC3), '('} + "\"}";
    std::string cut = textLine.substr(0, textLine.size() - 20) +
                      std::string{static_cast<char>(0xE2), static_cast<char>(0x82)};
    std::string file = textLine + "\n" + "{not json\n" + "[1,2]\n\n" + "\"text\"\n" + badByte +
                       "\n" + binaryLine + "\n" + cut;
    auto rows = WSFrameRow::parse(file);
    // The surviving rows have ids 0 and 5: the blank line is not counted, so the binary line,
    // sixth of the non-blank lines, gets 5.
    QCOMPARE(ids(rows), std::vector<int64_t>({0, 5}));
    QCOMPARE(rows[1].opcode, std::string("binary"));
  }
};

WIRELARK_APP_TEST_MAIN(WebSocketFramesTest)
#include "websocket_frames_test.moc"
