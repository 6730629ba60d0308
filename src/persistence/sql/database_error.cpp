/*
 * Keeps SQLite's extended result code beside the message that what() returns.
 */
#include "persistence/sql/database_error.h"

namespace wirelark {

DatabaseError::DatabaseError(int extendedCode, const std::string& message)
    : std::runtime_error(message), extendedCode_(extendedCode) {}

}  // namespace wirelark
