#include "shared/base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace wirelark::json {

std::optional<Value> parse(std::string_view text) {
  bool tooDeep = false;
  auto limit = [&](int depth, Value::parse_event_t, Value&) {
    if (depth >= maxDepth) tooDeep = true;  // depth counts from 0
    return !tooDeep;
  };
  try {
    auto value = Value::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/true);
    if (tooDeep) return std::nullopt;
    return value;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

namespace {

void writeString(std::string& out, const std::string& s, bool escapeSlashes) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '/':
        out += escapeSlashes ? "\\/" : "/";
        break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) throw WriteError("Invalid number value (infinite or NaN) in JSON write");
  if (d == std::trunc(d) && std::fabs(d) < 1e15) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(d));
    out.append(buffer, end);
    return;
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  out.append(buffer, end);
}

void newline(std::string& out, const WriteOptions& options, int depth) {
  if (!options.pretty) return;
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void writeValue(std::string& out, const Value& value, const WriteOptions& options, int depth) {
  switch (value.type()) {
    case Value::value_t::null:
      out += "null";
      break;
    case Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      break;
    case Value::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      break;
    case Value::value_t::number_float:
      writeDouble(out, value.get<double>());
      break;
    case Value::value_t::string:
      writeString(out, value.get_ref<const std::string&>(), options.escapeSlashes);
      break;
    case Value::value_t::array: {
      if (value.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        newline(out, options, depth + 1);
        writeValue(out, element, options, depth + 1);
      }
      newline(out, options, depth);
      out += ']';
      break;
    }
    case Value::value_t::object: {
      if (value.empty()) {
        out += "{}";
        break;
      }
      std::vector<Value::const_iterator> members;
      for (auto it = value.begin(); it != value.end(); ++it) members.push_back(it);
      if (options.sortedKeys) {
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.key() < b.key(); });
      }
      out += '{';
      bool first = true;
      for (const auto& member : members) {
        if (!first) out += ',';
        first = false;
        newline(out, options, depth + 1);
        writeString(out, member.key(), options.escapeSlashes);
        out += options.pretty ? " : " : ":";
        writeValue(out, member.value(), options, depth + 1);
      }
      newline(out, options, depth);
      out += '}';
      break;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded:
      throw WriteError("Invalid type in JSON write");
  }
}

}  // namespace

std::string write(const Value& value, const WriteOptions& options) {
  std::string out;
  writeValue(out, value, options, 0);
  return out;
}

}  // namespace wirelark::json
