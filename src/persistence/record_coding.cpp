/*
 * Converts transactions and capture sessions to and from SQLite column values, and back. Dates
 * become fixed-width UTC text, while header lists and body references become compact JSON with
 * sorted keys. bindTransaction writes a record's columns as statement parameters in
 * transactionColumns() order. decodeTransaction and decodeSession read the current row by column
 * name through RowReader, which throws RecordDecodingError at the first required column that is
 * missing, NULL or malformed. Wire text is made valid UTF-8 before it is encoded, and
 * bodyFileNames reads only the reference columns without throwing.
 */
#include "persistence/record_coding.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "shared/base/json.h"
#include "shared/base/text.h"

namespace wirelark {

// The message names only the column; callers tell the failures apart through reason().
RecordDecodingError::RecordDecodingError(Reason reason, const std::string& column)
    : std::runtime_error("cannot read column " + column), reason_(reason) {}

namespace RecordCoding {

namespace {

using namespace std::chrono;

// Rounds toward negative infinity where C++ division truncates: floorDiv(-1, 86'400'000) gives 0 -
// 1 = -1, so one millisecond before 1970 falls on day -1 with 86,399,999 ms into that day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly `digits` ASCII digits at `pos`.
std::optional<int> readNumber(std::string_view text, size_t& pos, size_t digits) {
  // Fails when fewer than `digits` characters remain. `pos` moves only on success, so "202" cannot
  // be read as a four-digit year.
  if (pos + digits > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < digits; ++i) {
    char c = text[pos + i];
    // Signs and spaces are rejected as well, so "-001" and " 01" are not numbers here.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += digits;
  return value;
}

// Consumes the character only when it is the expected one.
bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Header values and media types arrive as wire bytes, which need not be UTF-8 (Latin-1 file names
// are common). A JSON text holding such bytes could never be parsed again, and one such column
// would make every listing that reads its row fail; invalid sequences become U+FFFD instead.
std::string validText(const std::string& text) {
  return text::isValidUTF8(text) ? text : text::repairUTF8(text);
}

// UTC date and time to the millisecond, rounded; `separator` between date and time.
std::string formatDate(TimePoint time, char separator, const char* suffix) {
  // The count times 1000 is rounded half away from zero to whole milliseconds before it is
  // range-checked.
  double millisDouble = std::round(time.time_since_epoch().count() * 1000.0);
  // The form has four-digit years, and whole milliseconds outside them could overflow: an instant
  // beyond either end (or not a number) is written as that end. No stored row gives one, since
  // reading range-checks every date.
  int64_t millis = earliestStoredMillis;
  // NaN is false in both comparisons, so, like anything below the earliest end, it keeps the
  // initial value.
  if (millisDouble > static_cast<double>(latestStoredMillis)) {
    millis = latestStoredMillis;
  } else if (millisDouble >= static_cast<double>(earliestStoredMillis)) {
    millis = static_cast<int64_t>(millisDouble);
  }
  // Splits into a day number and milliseconds within it: 90,061,001 gives day 1 and 3,661,001,
  // which is 01:01:01.001 on 1970-01-02.
  int64_t days = floorDiv(millis, 86'400'000);
  int64_t inDay = millis - days * 86'400'000;
  // Turns the day count since 1970-01-01 into a civil year, month and day.
  year_month_day date{sys_days{std::chrono::days{days}}};
  char buffer[64];
  // Every field is zero-padded to a fixed width, and floorDiv keeps inDay within 0 to 86,399,999,
  // so the hour is never negative.
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u%c%02d:%02d:%02d.%03d%s",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), separator, static_cast<int>(inDay / 3'600'000),
                static_cast<int>(inDay / 60'000 % 60), static_cast<int>(inDay / 1000 % 60),
                static_cast<int>(inDay % 1000), suffix);
  return buffer;
}

// Only key sorting is changed from the writer's defaults. Sorted keys make equal records encode to
// equal text.
json::WriteOptions compactSorted() {
  json::WriteOptions options;
  options.sortedKeys = true;
  return options;
}

}  // namespace

// The stored form, for example "1970-01-02 01:01:01.001".
std::string encodeDate(TimePoint time) { return formatDate(time, ' ', ""); }

// The same digits as the stored form, with "T" between date and time and a trailing "Z".
std::string encodeISODate(TimePoint time) { return formatDate(time, 'T', "Z"); }

std::optional<TimePoint> decodeDate(std::string_view text) {
  size_t pos = 0;
  // Widths are exact: the year takes four digits and the month and day two each, so "2024-1-05" is
  // rejected.
  auto year = readNumber(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  auto month = readNumber(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  auto day = readNumber(text, pos, 2);
  if (!day) return std::nullopt;
  year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                      std::chrono::day{static_cast<unsigned>(*day)}};
  // Rejects dates that do not exist, such as month 13 or February 30.
  if (!date.ok()) return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  double fraction = 0;
  // The time is optional, and so are the seconds and fraction after it. "2024-01-05 10:30" reads
  // as 10:30:00.
  if (pos < text.size() && (text[pos] == ' ' || text[pos] == 'T')) {
    ++pos;
    auto h = readNumber(text, pos, 2);
    if (!h || !expect(text, pos, ':')) return std::nullopt;
    auto m = readNumber(text, pos, 2);
    if (!m) return std::nullopt;
    hour = *h;
    minute = *m;
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      auto s = readNumber(text, pos, 2);
      if (!s) return std::nullopt;
      second = *s;
      if (pos < text.size() && text[pos] == '.') {
        ++pos;
        double scale = 0.1;
        size_t digits = 0;
        // At most nine fraction digits are read. A tenth digit stays unconsumed and fails the end
        // check below.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 9) {
          fraction += (text[pos] - '0') * scale;
          scale /= 10;
          ++pos;
          ++digits;
        }
        // A "." with no digits after it is malformed.
        if (digits == 0) return std::nullopt;
      }
    }
    // The ranges are checked only after parsing. Second 60 is allowed so a leap second parses, and
    // is then range-checked as an instant.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // "Z" is accepted only after a time, so "2024-01-05Z" fails the end check.
    if (pos < text.size() && text[pos] == 'Z') ++pos;
  }
  // Any text left over, such as a time zone offset, rejects the whole date.
  if (pos != text.size()) return std::nullopt;
  // Days since 1970-01-01; negative for earlier dates.
  int64_t days = sys_days{date}.time_since_epoch().count();
  // Whole milliseconds first, so the stored form reads back as exactly the same instant.
  auto millis = static_cast<int64_t>(std::llround(fraction * 1000.0));
  // For example "1970-01-01T00:00:01.25Z": days 0, second 1 and fraction 0.25 give 250 ms, so the
  // total is 1250 ms, read back as 1.25 s.
  int64_t total = (days * 86'400 + hour * 3600 + minute * 60 + second) * 1000 + millis;
  // A leap second or a rounded fraction at the very end of 9999 lies beyond what can be stored.
  if (total < earliestStoredMillis || total > latestStoredMillis) return std::nullopt;
  return timePointFromSeconds(static_cast<double>(total) / 1000.0);
}

// List order is kept as array order, and only the keys inside each object are sorted, so duplicate
// header names survive in wire order.
std::string encodeHeaders(const std::vector<HeaderPair>& headers) {
  json::Value array = json::Value::array();
  for (const auto& header : headers) {
    array.push_back({{"name", validText(header.name)}, {"value", validText(header.value)}});
  }
  return json::write(array, compactSorted());
}

// One element without a string "name" and a string "value" fails the whole list. Extra members are
// ignored, and "[]" gives an empty list.
std::optional<std::vector<HeaderPair>> decodeHeaders(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<HeaderPair> headers;
  // Pre-sizes to the array's element count.
  headers.reserve(value->size());
  for (const auto& element : *value) {
    if (!element.is_object()) return std::nullopt;
    auto name = element.find("name");
    auto headerValue = element.find("value");
    if (name == element.end() || headerValue == element.end() || !name->is_string() ||
        !headerValue->is_string()) {
      return std::nullopt;
    }
    headers.push_back({name->get<std::string>(), headerValue->get<std::string>()});
  }
  return headers;
}

// Absent optionals are left out. The file name, the size and the truncation flag are always
// written, which decodeBodyRef requires.
std::string encodeBodyRef(const BodyRef& ref) {
  json::Value object = json::Value::object();
  if (ref.contentEncoding) object["contentEncoding"] = validText(*ref.contentEncoding);
  object["fileName"] = validText(ref.fileName);
  if (ref.mediaType) object["mediaType"] = validText(*ref.mediaType);
  object["storedSize"] = ref.storedSize;
  object["truncated"] = ref.truncated;
  return json::write(object, compactSorted());
}

// fileName, storedSize and truncated must each be present with their kind of value, and any other
// members are ignored.
std::optional<BodyRef> decodeBodyRef(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto fileName = value->find("fileName");
  auto storedSize = value->find("storedSize");
  auto truncated = value->find("truncated");
  if (fileName == value->end() || !fileName->is_string()) return std::nullopt;
  if (storedSize == value->end() || !storedSize->is_number_integer()) return std::nullopt;
  if (truncated == value->end() || !truncated->is_boolean()) return std::nullopt;
  BodyRef ref;
  ref.fileName = fileName->get<std::string>();
  ref.storedSize = storedSize->get<int64_t>();
  ref.truncated = truncated->get<bool>();
  // Optional members: absent when missing or null; any other kind of value is malformed.
  for (auto [key, target] : {std::pair{"contentEncoding", &ref.contentEncoding},
                             std::pair{"mediaType", &ref.mediaType}}) {
    // An explicit null is read the same as a missing member.
    auto member = value->find(key);
    if (member == value->end() || member->is_null()) continue;
    if (!member->is_string()) return std::nullopt;
    *target = member->get<std::string>();
  }
  return ref;
}

// Built once on first call. Each entry lines up by position with one bind in bindTransaction, so a
// column added here must be bound at the same position there.
const std::vector<std::string>& transactionColumns() {
  static const std::vector<std::string> columns = {"id",
                                                   "sessionId",
                                                   "seq",
                                                   "startedAt",
                                                   "firstByteAt",
                                                   "endedAt",
                                                   "scheme",
                                                   "httpVersion",
                                                   "method",
                                                   "host",
                                                   "authority",
                                                   "path",
                                                   "statusCode",
                                                   "reasonPhrase",
                                                   "requestHeaders",
                                                   "responseHeaders",
                                                   "requestBodySize",
                                                   "responseBodySize",
                                                   "requestBody",
                                                   "responseBody",
                                                   "clientAddress",
                                                   "serverAddress",
                                                   "state",
                                                   "stateDetail",
                                                   "note",
                                                   "webSocketFrames",
                                                   "clientApp",
                                                   "clientAppID"};
  return columns;
}

namespace {

// An absent date stays an empty optional for bind rather than becoming encoded text.
std::optional<std::string> encodeOptionalDate(const std::optional<TimePoint>& time) {
  if (!time) return std::nullopt;
  return encodeDate(*time);
}

// An absent reference stays an empty optional for bind.
std::optional<std::string> encodeOptionalRef(const std::optional<BodyRef>& ref) {
  if (!ref) return std::nullopt;
  return encodeBodyRef(*ref);
}

}  // namespace

// Binds one parameter per column, 28 in all, so with firstIndex 1 the statement's parameters 1 to
// 28 are filled. The statement needs at least firstIndex + 27 parameters.
void bindTransaction(Statement& statement, const Transaction& t, int firstIndex) {
  int i = firstIndex;
  statement.bind(i++, t.id);
  statement.bind(i++, t.sessionId);
  statement.bind(i++, t.seq);
  statement.bind(i++, encodeDate(t.startedAt));
  statement.bind(i++, encodeOptionalDate(t.firstByteAt));
  statement.bind(i++, encodeOptionalDate(t.endedAt));
  statement.bind(i++, t.scheme);
  statement.bind(i++, t.httpVersion);
  statement.bind(i++, t.method);
  statement.bind(i++, t.host);
  statement.bind(i++, t.authority);
  statement.bind(i++, t.path);
  statement.bind(i++, t.statusCode);
  statement.bind(i++, t.reasonPhrase);
  statement.bind(i++, encodeHeaders(t.requestHeaders));
  statement.bind(i++, encodeHeaders(t.responseHeaders));
  statement.bind(i++, t.requestBodySize);
  statement.bind(i++, t.responseBodySize);
  statement.bind(i++, encodeOptionalRef(t.requestBody));
  statement.bind(i++, encodeOptionalRef(t.responseBody));
  statement.bind(i++, t.clientAddress);
  statement.bind(i++, t.serverAddress);
  // The state is stored as its raw text, which decodeTransaction maps back with stateFromRaw.
  statement.bind(i++, Transaction::rawValue(t.state));
  statement.bind(i++, t.stateDetail);
  statement.bind(i++, t.note);
  statement.bind(i++, encodeOptionalRef(t.webSocketFrames));
  statement.bind(i++, t.clientApp);
  statement.bind(i++, t.clientAppID);
}

namespace {

// Reads a row's columns by name with the strictness of the record: required columns must be
// present and not NULL.
class RowReader {
 public:
  explicit RowReader(const Statement& row) : row_(row) {}

  // A column the row lacks and a column holding NULL both count as not present.
  std::optional<int> present(const char* column) const {
    auto index = row_.columnIndex(column);
    if (!index || row_.isNull(*index)) return std::nullopt;
    return index;
  }

  // Throws missingColumn for an absent column and for a NULL one alike.
  int required(const char* column) const {
    auto index = present(column);
    if (!index) throw RecordDecodingError(RecordDecodingError::Reason::missingColumn, column);
    return *index;
  }

  std::string text(const char* column) const { return row_.columnText(required(column)); }
  int64_t integer(const char* column) const { return row_.columnInt64(required(column)); }

  std::optional<std::string> optionalText(const char* column) const {
    auto index = present(column);
    if (!index) return std::nullopt;
    return row_.columnText(*index);
  }

  std::optional<int64_t> optionalInteger(const char* column) const {
    auto index = present(column);
    if (!index) return std::nullopt;
    return row_.columnInt64(*index);
  }

  TimePoint date(const char* column) const { return dateAt(required(column), column); }

  std::optional<TimePoint> optionalDate(const char* column) const {
    auto index = present(column);
    if (!index) return std::nullopt;
    return dateAt(*index, column);
  }

  // Required: a NULL column throws missingColumn, while text that is not a valid header list
  // throws badHeaders.
  std::vector<HeaderPair> headers(const char* column) const {
    auto headers = decodeHeaders(text(column));
    if (!headers) throw RecordDecodingError(RecordDecodingError::Reason::badHeaders, column);
    return *headers;
  }

  // A NULL column means no body. Text that is present but malformed throws badBodyRef instead of
  // being dropped.
  std::optional<BodyRef> optionalRef(const char* column) const {
    auto json = optionalText(column);
    if (!json) return std::nullopt;
    auto ref = decodeBodyRef(*json);
    if (!ref) throw RecordDecodingError(RecordDecodingError::Reason::badBodyRef, column);
    return ref;
  }

 private:
  // Accepts either storage kind, chosen by the value's SQLite type in this row rather than by the
  // column's declaration.
  TimePoint dateAt(int index, const char* column) const {
    int type = row_.columnType(index);
    // Numbers are seconds since 1970, as other SQLite date writers store them; one outside the
    // dates the store can hold is as damaged as a text that is no date.
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
      auto time = storedTimePoint(row_.columnDouble(index));
      if (!time) throw RecordDecodingError(RecordDecodingError::Reason::badDate, column);
      return *time;
    }
    // Every other type is read as text and parsed by decodeDate, which also range-checks it.
    auto time = decodeDate(row_.columnText(index));
    if (!time) throw RecordDecodingError(RecordDecodingError::Reason::badDate, column);
    return *time;
  }

  const Statement& row_;
};

}  // namespace

// Columns are found by name, so the SELECT may list them in any order. The order of reads decides
// which bad column is reported first.
Transaction decodeTransaction(const Statement& row) {
  RowReader r(row);
  Transaction t;
  t.id = r.text("id");
  t.sessionId = r.text("sessionId");
  t.seq = r.integer("seq");
  t.startedAt = r.date("startedAt");
  t.firstByteAt = r.optionalDate("firstByteAt");
  t.endedAt = r.optionalDate("endedAt");
  t.scheme = r.text("scheme");
  t.httpVersion = r.text("httpVersion");
  t.method = r.text("method");
  t.host = r.text("host");
  t.authority = r.text("authority");
  t.path = r.text("path");
  t.statusCode = r.optionalInteger("statusCode");
  t.reasonPhrase = r.optionalText("reasonPhrase");
  t.requestHeaders = r.headers("requestHeaders");
  t.responseHeaders = r.headers("responseHeaders");
  t.requestBodySize = r.integer("requestBodySize");
  t.responseBodySize = r.integer("responseBodySize");
  t.requestBody = r.optionalRef("requestBody");
  t.responseBody = r.optionalRef("responseBody");
  t.webSocketFrames = r.optionalRef("webSocketFrames");
  t.clientAddress = r.text("clientAddress");
  t.serverAddress = r.optionalText("serverAddress");
  t.clientApp = r.optionalText("clientApp");
  t.clientAppID = r.optionalText("clientAppID");
  // An unknown state text fails with badState. A NULL state fails as missingColumn first.
  auto state = Transaction::stateFromRaw(r.text("state"));
  if (!state) throw RecordDecodingError(RecordDecodingError::Reason::badState, "state");
  t.state = *state;
  t.stateDetail = r.optionalText("stateDetail");
  t.note = r.optionalText("note");
  return t;
}

// Only id and startedAt are required; the end date and the name may be NULL.
CaptureSession decodeSession(const Statement& row) {
  RowReader r(row);
  CaptureSession session;
  session.id = r.text("id");
  session.startedAt = r.date("startedAt");
  session.endedAt = r.optionalDate("endedAt");
  session.name = r.optionalText("name");
  return session;
}

// Does not use RowReader and never throws. A malformed reference is skipped, and the names come in
// request, response, frames order.
std::vector<std::string> bodyFileNames(const Statement& row) {
  std::vector<std::string> names;
  for (const char* column : {"requestBody", "responseBody", "webSocketFrames"}) {
    auto index = row.columnIndex(column);
    if (!index || row.isNull(*index)) continue;
    if (auto ref = decodeBodyRef(row.columnText(*index))) names.push_back(ref->fileName);
  }
  return names;
}

}  // namespace RecordCoding

}  // namespace wirelark
