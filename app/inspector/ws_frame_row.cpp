/*
 * Reads a capture's frames file back into rows. parse cuts the bytes at line feeds, skips empty
 * lines and numbers the rest, then turns each valid UTF-8 JSON object into a WSFrameRow, taking a
 * field only when its JSON type matches and otherwise keeping the struct's default. The "at"
 * string goes through parseInternetDateTime, which checks a fixed-position layout, range-checks
 * each part with daysInMonth, and counts seconds from the epoch with daysFromCivil.
 */
#include "app/inspector/ws_frame_row.h"

#include "shared/base/json.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

// Reads exactly `count` decimal digits starting at `at`; a span past the end or any non-digit (a
// sign, a space) gives nullopt, e.g. "2026" gives 2026.
std::optional<int> digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t year, int month, int day) {
  // Years are counted from March so February comes last and a leap day never moves the month
  // offsets: January 2024 is handled as month 11 of 2023. Check: 1970-01-01 gives dayOfYear 306,
  // dayOfEra 135080, era 4, and 4*146097+135080-719468 = 0.
  year -= month <= 2;
  // Rounds toward minus infinity, which matters when year 0 in January or February becomes -1
  // above.
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yearOfEra = year - era * 400;
  int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

int daysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::optional<TimePoint> WSFrameRow::parseInternetDateTime(std::string_view text) {
  // yyyy-MM-ddTHH:mm:ss then Z or ±HH:MM
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The month is checked before daysInMonth so its table index stays within 0..11; a leap second
  // (60) is rejected.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  int offsetSeconds = 0;
  // Everything after the seconds; fractional seconds such as ".5Z" match neither branch and are
  // rejected.
  std::string_view zone = text.substr(19);
  // UTC keeps an offset of 0.
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    auto offsetHours = digits(zone, 1, 2), offsetMinutes = digits(zone, 4, 2);
    if (!offsetHours || !offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) {
      return std::nullopt;
    }
    // "+02:00" gives 7200, and "-05:30" gives -19800.
    offsetSeconds = (*offsetHours * 3600 + *offsetMinutes * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Subtracting the offset gives UTC: 12:00:00+02:00 becomes 10:00:00 on the same day, and
  // 1970-01-02T00:00:00Z gives 86400.
  int64_t seconds = daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 +
                    *second - offsetSeconds;
  return timePointFromSeconds(static_cast<double>(seconds));
}

std::vector<WSFrameRow> WSFrameRow::parse(const std::optional<std::string>& bytes) {
  std::vector<WSFrameRow> rows;
  // No bytes, no rows.
  if (!bytes) return rows;
  std::string_view rest = *bytes;
  int64_t lineNumber = 0;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line with no line feed is taken whole and ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    // The id is taken before the line is checked, so a skipped line still uses its number.
    int64_t id = lineNumber++;
    // Each line stands alone: one bad byte or a cut line costs that line, not the file.
    if (!text::isValidUTF8(line)) continue;
    auto object = json::parse(line);
    // JSON that parses to an array or scalar is skipped like unparsable text.
    if (!object || !object->is_object()) continue;
    WSFrameRow row;
    row.id = id;
    if (auto it = object->find("at"); it != object->end() && it->is_string()) {
      row.at = parseInternetDateTime(it->get_ref<const std::string&>());
    }
    if (auto it = object->find("fromClient"); it != object->end() && it->is_boolean()) {
      row.fromClient = it->get<bool>();
    }
    if (auto it = object->find("opcode"); it != object->end() && it->is_string()) {
      row.opcode = it->get<std::string>();
    }
    if (auto it = object->find("payload"); it != object->end() && it->is_string()) {
      row.payload = it->get<std::string>();
    }
    // Only an integer fills `size`; a fractional number keeps 0.
    if (auto it = object->find("size"); it != object->end() && it->is_number_integer()) {
      row.size = it->get<int64_t>();
    }
    if (auto it = object->find("binary"); it != object->end() && it->is_boolean()) {
      row.binary = it->get<bool>();
    }
    if (auto it = object->find("truncated"); it != object->end() && it->is_boolean()) {
      row.truncated = it->get<bool>();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace wirelark
