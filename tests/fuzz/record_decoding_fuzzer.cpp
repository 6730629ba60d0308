// Capture rows read back from "capture.sqlite", which other tools may have written: the JSON
// columns, the date texts and whole rows whose columns hold any SQLite type.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "persistence/record_coding.h"
#include "persistence/sql/connection.h"

using namespace wirelark;

namespace {

void columnTexts(std::string_view text) {
  if (auto headers = RecordCoding::decodeHeaders(text)) {
    FUZZ_CHECK(RecordCoding::decodeHeaders(RecordCoding::encodeHeaders(*headers)) == headers);
  }
  if (auto ref = RecordCoding::decodeBodyRef(text)) {
    FUZZ_CHECK(RecordCoding::decodeBodyRef(RecordCoding::encodeBodyRef(*ref)) == ref);
  }
  if (auto date = RecordCoding::decodeDate(text)) {
    // A stored date reads back as the same instant, to the millisecond.
    FUZZ_CHECK(RecordCoding::decodeDate(RecordCoding::encodeDate(*date)) == date);
    FUZZ_CHECK(RecordCoding::decodeDate(RecordCoding::encodeISODate(*date)) == date);
  }
}

// One row of the transaction columns, each from a piece of the input as text, integer, real or
// NULL, decoded as a transaction and as a session.
void wholeRow(fuzz::Pieces& input) {
  // In memory: "create" would make a file of that name.
  static Connection connection(":memory:", Connection::Options{.create = false});
  const auto& columns = RecordCoding::transactionColumns();
  std::string sql = "SELECT ";
  std::vector<std::string_view> values;
  for (size_t i = 0; i < columns.size() + 1; ++i) {
    std::string name = i < columns.size() ? columns[i] : "name";  // the session's own column
    std::string parameter = "?" + std::to_string(i + 1);
    static constexpr const char* forms[] = {"%", "CAST(% AS INTEGER)", "CAST(% AS REAL)",
                                            "NULLIF(%, %)"};
    std::string form = forms[input.choice() % 4];
    for (size_t at; (at = form.find('%')) != std::string::npos;) form.replace(at, 1, parameter);
    sql += (i ? ", " : "") + form + " AS \"" + name + "\"";
    values.push_back(input.next());
  }
  Statement row(connection, sql);
  for (size_t i = 0; i < values.size(); ++i) row.bind(static_cast<int>(i + 1), values[i]);
  if (!row.step()) return;
  try {
    RecordCoding::decodeTransaction(row);
  } catch (const RecordDecodingError&) {
  }
  try {
    RecordCoding::decodeSession(row);
  } catch (const RecordDecodingError&) {
  }
  RecordCoding::bodyFileNames(row);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  columnTexts(fuzz::text(data, size));
  fuzz::Pieces input(data, size);
  wholeRow(input);
  return 0;
}
