/*
 * Turns JSON text into json::Value through nlohmann's SAX interface, and turns a Value back into
 * text with its own serializer. parse feeds the events to DocumentBuilder, which keeps a stack of
 * pointers to the open arrays and objects and refuses to open one past maxDepth. isValid runs the
 * same parse with DocumentChecker, which only counts depth. A refusal, a parse error or a thrown
 * parse exception all become absent or false. write walks the value recursively and checks the
 * output against WriteOptions::maxBytes at line breaks, after strings and keys, and once at the
 * end.
 */
#include "shared/base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace wirelark::json {

namespace {

// Builds the document from the parser's events. nlohmann's own builders either lack a depth limit
// or, with the callback that would add one, scan the enclosing array or object each time a nested
// one ends, which makes a long array of objects quadratic.
class DocumentBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(number_integer_t value) { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) { return scalar(value); }
  bool number_float(number_float_t value, const string_t&) { return scalar(value); }
  bool string(string_t& value) { return scalar(std::move(value)); }
  bool binary(binary_t& value) { return scalar(Value::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(string_t& key) {
    // A key only arrives while an object is the innermost open container, so open_ is non-empty
    // and its last entry is that object.
    auto& members = open_.back()->get_ref<Value::object_t&>();
    // A repeated key keeps its place; its new value replaces the old one.
    member_ = &members.emplace(std::move(key), nullptr).first->second;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  // Returning false makes sax_parse stop and return false, which parse and isValid report as
  // absent or false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  Value take() { return std::move(root_); }

 private:
  // The new value's place: the root, the end of the open array, or the member whose key came last.
  // The place stays valid while the value is open, since its parent takes nothing else meanwhile.
  Value* add(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Value::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool scalar(Value value) {
    add(std::move(value));
    return true;
  }
  bool open(Value container) {
    // open_.size() is the current depth, so with maxDepth 512 up to 512 nested containers open and
    // the 513th fails the parse.
    if (open_.size() >= static_cast<size_t>(maxDepth)) return false;
    open_.push_back(add(std::move(container)));
    return true;
  }
  bool close() {
    // The parser only ends containers it started, so the stack holds an entry to pop.
    open_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Value*> open_;
  Value* member_ = nullptr;
};

// Follows the same events without keeping anything but the depth.
class DocumentChecker {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  // The depth is counted the same way as the builder's stack: 512 levels pass and the 513th
  // returns false, which stops the parse.
  bool start_object(std::size_t) { return ++depth_ <= maxDepth; }
  bool key(string_t&) { return true; }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) { return ++depth_ <= maxDepth; }
  bool end_array() { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  bool leave() {
    --depth_;
    return true;
  }

  int depth_ = 0;
};

}  // namespace

std::optional<Value> parse(std::string_view text) {
  DocumentBuilder builder;
  try {
    // strict makes anything after the first complete value, other than whitespace, a parse error.
    if (!Value::sax_parse(text.begin(), text.end(), &builder, Value::input_format_t::json,
                          /*strict=*/true)) {
      return std::nullopt;
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return builder.take();
}

bool isValid(std::string_view text) {
  DocumentChecker checker;
  try {
    return Value::sax_parse(text.begin(), text.end(), &checker, Value::input_format_t::json,
                            /*strict=*/true);
  } catch (const nlohmann::json::exception&) {
    return false;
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
  // Whole values under 1e15 in magnitude go through long long, so 3.0 becomes "3" with no
  // fraction. Other values get to_chars' shortest round-trip form, e.g. 0.1 gives "0.1" and 1e20
  // gives "1e+20".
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

void checkSize(const std::string& out, const WriteOptions& options) {
  if (out.size() > options.maxBytes) {
    throw OutputTooLarge("JSON output longer than " + std::to_string(options.maxBytes) + " bytes");
  }
}

// Every line break is where the output can grow faster than the document: the size is checked
// there, and after every string (which may be long).
void newline(std::string& out, const WriteOptions& options, int depth) {
  if (!options.pretty) return;
  out += '\n';
  // Two spaces per level, capped at maxIndentLevels, with a negative cap counting as 0. Example:
  // with displayIndentLevels 32, a line at depth 40 gets 64 spaces.
  out.append(static_cast<size_t>(std::min(depth, std::max(options.maxIndentLevels, 0))) * 2, ' ');
  checkSize(out, options);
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
      checkSize(out, options);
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
      // The closing bracket goes on its own line at the parent's indentation, one level less than
      // the elements.
      newline(out, options, depth);
      out += ']';
      break;
    }
    case Value::value_t::object: {
      if (value.empty()) {
        out += "{}";
        break;
      }
      // Iterators are collected so that sorting changes only the written order and leaves the
      // object itself as it is.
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
        // A key is checked like any string, since a long key alone can push the output past the
        // bound.
        checkSize(out, options);
        out += options.pretty ? " : " : ":";
        writeValue(out, member.value(), options, depth + 1);
      }
      newline(out, options, depth);
      out += '}';
      break;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded:
      // These types have no JSON text form.
      throw WriteError("Invalid type in JSON write");
  }
}

}  // namespace

std::string write(const Value& value, const WriteOptions& options) {
  std::string out;
  writeValue(out, value, options, 0);
  // This final check covers output with no line break and no string, such as a compact array of
  // many numbers.
  checkSize(out, options);
  return out;
}

}  // namespace wirelark::json
