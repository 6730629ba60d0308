#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/capture_session.h"
#include "persistence/sql/statement.h"
#include "persistence/transaction.h"

namespace wirelark {

// A stored row that cannot be read back into its record. Reading is strict: one bad column fails
// the whole read.
class RecordDecodingError : public std::runtime_error {
 public:
  enum class Reason { missingColumn, badHeaders, badBodyRef, badState, badDate };

  RecordDecodingError(Reason reason, const std::string& column);
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// How records become column values and back.
namespace RecordCoding {

// "yyyy-MM-dd HH:mm:ss.SSS" in UTC, rounded to the millisecond.
std::string encodeDate(TimePoint time);
// "yyyy-MM-ddTHH:mm:ss.SSSZ" in UTC, rounded to the millisecond: the same instant as
// encodeDate, in the form exported documents carry.
std::string encodeISODate(TimePoint time);
// Also accepts "T" between date and time, 0 to 9 fraction digits, an optional "Z", and a date
// alone.
std::optional<TimePoint> decodeDate(std::string_view text);

// Compact JSON, sorted keys: [{"name":…,"value":…}, …].
std::string encodeHeaders(const std::vector<HeaderPair>& headers);
std::optional<std::vector<HeaderPair>> decodeHeaders(std::string_view text);

// Compact JSON with the members in ascending name order; absent optionals left out.
std::string encodeBodyRef(const BodyRef& ref);
std::optional<BodyRef> decodeBodyRef(std::string_view text);

// The columns of "txn", in table order.
const std::vector<std::string>& transactionColumns();

// Binds every column of `transaction` to `statement`, in transactionColumns() order, from
// parameter `firstIndex` on.
void bindTransaction(Statement& statement, const Transaction& transaction, int firstIndex = 1);

// Reads the current row by column name. Throws RecordDecodingError.
Transaction decodeTransaction(const Statement& row);
CaptureSession decodeSession(const Statement& row);

// The body file names of a row's references (request, response, frames), skipping references
// that are absent or unreadable: deleting a row must not depend on its other columns.
std::vector<std::string> bodyFileNames(const Statement& row);

}  // namespace RecordCoding

}  // namespace wirelark
