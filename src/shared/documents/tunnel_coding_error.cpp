#include "shared/documents/tunnel_coding_error.h"

#include "shared/base/json_fields.h"
#include "shared/base/text.h"

namespace wirelark::tunnel_json {

namespace {

using Kind = TunnelCodingError::Kind;

// The decoding errors of the platform's JSON decoder, word for word, for a member that did not
// read.
[[noreturn]] void translate(const jsonfields::Mismatch& mismatch) {
  std::string key = "(key \"" + mismatch.key + "\").";
  switch (mismatch.problem) {
    case jsonfields::Mismatch::Problem::absent:
      throw TunnelCodingError(Kind::keyNotFound,
                              "No value associated with key \"" + mismatch.key + "\".");
    case jsonfields::Mismatch::Problem::null:
      throw TunnelCodingError(Kind::valueNotFound, "Expected " + mismatch.expected +
                                                       " value but found null instead " + key);
    case jsonfields::Mismatch::Problem::outOfRange:
      throw TunnelCodingError(Kind::dataCorrupted, "Parsed JSON number <" + mismatch.foundText +
                                                       "> does not fit in " + mismatch.expected +
                                                       " " + key);
    case jsonfields::Mismatch::Problem::wrongType:
      break;
  }
  throw TunnelCodingError(Kind::typeMismatch, "Expected to decode " + mismatch.expected +
                                                  " but found " + mismatch.foundType + " instead " +
                                                  key);
}

template <typename Read>
auto translated(Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const jsonfields::Mismatch& mismatch) {
    translate(mismatch);
  }
}

}  // namespace

json::Value parseObject(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) {
    throw TunnelCodingError(Kind::dataCorrupted, "The given data was not valid JSON.");
  }
  object(*parsed, "the top level");
  return std::move(*parsed);
}

const json::Value& object(const json::Value& value, std::string_view what) {
  return translated([&]() -> const json::Value& { return jsonfields::requireObject(value, what); });
}

bool requiredBool(const json::Value& object, std::string_view key) {
  return translated([&] { return jsonfields::requiredBool(object, key); });
}

double requiredDouble(const json::Value& object, std::string_view key) {
  return translated([&] { return jsonfields::requiredNumber(object, key); });
}

int64_t requiredInt64(const json::Value& object, std::string_view key) {
  return translated([&] { return jsonfields::requiredInteger(object, key); });
}

uint64_t requiredUInt64(const json::Value& object, std::string_view key) {
  return translated([&] { return jsonfields::requiredUnsigned(object, key); });
}

std::string requiredString(const json::Value& object, std::string_view key) {
  return translated([&] { return jsonfields::requiredString(object, key); });
}

std::optional<int64_t> optionalInt64(const json::Value& object, std::string_view key) {
  return translated([&] { return jsonfields::optionalInteger(object, key); });
}

std::optional<std::string> optionalString(const json::Value& object, std::string_view key) {
  return translated([&] { return jsonfields::optionalString(object, key); });
}

const json::Value* optionalArray(const json::Value& object, std::string_view key) {
  return translated([&] { return jsonfields::optionalArray(object, key); });
}

std::string write(const json::Value& value) {
  std::string bytes;
  try {
    bytes = json::write(value);
  } catch (const json::WriteError& error) {
    throw TunnelCodingError(Kind::invalidValue, error.what());
  }
  // Text is written unescaped, so a string that is not UTF-8 would make bytes no reader takes.
  if (!text::isValidUTF8(bytes)) {
    throw TunnelCodingError(Kind::invalidValue, "Invalid string value (not UTF-8) in JSON write");
  }
  return bytes;
}

}  // namespace wirelark::tunnel_json
