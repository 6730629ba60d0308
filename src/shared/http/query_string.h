#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wirelark {

// Splits the query of a request target into decoded items and joins items back into a target.
// Reading and joining are not inverse: a join writes the whole query in one normal form.
struct QueryString {
  struct Item {
    std::string name;   // decoded
    std::string value;  // decoded; empty when the piece had no "="
    bool operator==(const Item&) const = default;
  };

  struct Target {
    std::string path;
    std::vector<Item> items;
    bool operator==(const Target&) const = default;
  };

  // The query without its leading "?". Pieces are cut at "&" (";" is ordinary), empty pieces
  // dropped; "+" reads as a blank, then percent escapes are decoded as UTF-8. A part that does not
  // decode (a stray "%", bytes that are not UTF-8) stays exactly as written.
  static std::vector<Item> items(std::string_view query);
  // At the first "?": the path before it and the items after it.
  static Target split(std::string_view target);
  // The path unchanged when there are no items; otherwise path "?" name=value&… with every byte
  // outside ASCII letters, digits and "-._~" percent-escaped (upper-case hex).
  static std::string join(std::string_view path, const std::vector<Item>& items);

  // One name or value of a query or form: "+" reads as a blank, then percent escapes are decoded;
  // a malformed escape or bytes that are not UTF-8 leave the part exactly as written.
  static std::string decodeComponent(std::string_view part);
  // Percent-escapes every byte outside ASCII letters, digits and "-._~".
  static std::string encodeComponent(std::string_view text);
};

}  // namespace wirelark
