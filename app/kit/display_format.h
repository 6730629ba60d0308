#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>

namespace wirelark {

// Numbers shown to people, written without the C library's locale: Qt sets the process locale,
// and printf or streams would then write "1,00 s" under a decimal-comma locale.
class DisplayFormat {
 public:
  DisplayFormat() = delete;

  static std::string decimal(int64_t value);
  // Fixed-point with `digits` fraction digits, rounded to nearest.
  static std::string fixed(double value, int digits);
  // Below one second "999 ms" (fraction dropped), else "1.50 s".
  static std::string durationLabel(double seconds);
  // 1024-based sizes: "1 byte", "512 bytes", "1 KB", "1.5 MB", "1.25 GB"; KB without fraction
  // digits, MB with one, larger units with two, trailing zeros dropped.
  static std::string byteCount(int64_t bytes);
  // The standard reason phrase of an HTTP status code, lower-case as the platform gives it
  // ("not found"); "server error" and the like for a code of a known class but unknown number.
  static std::string reasonPhrase(int64_t code);
  // A count with its noun, singular for exactly one: "1 request", "0 requests", "12 requests".
  static QString counted(int64_t count, const char* noun);
};

}  // namespace wirelark
