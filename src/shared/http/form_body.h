#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wirelark {

// One value of a form submission.
struct FormField {
  std::string name;   // "" for a multipart part that has only a file name
  std::string value;  // a multipart part's body as UTF-8 text, "" when it is not UTF-8
  std::optional<std::string> filename;     // multipart only
  std::optional<std::string> contentType;  // multipart only, as written
  int64_t byteCount = 0;  // url-encoded: UTF-8 length of the value; multipart: body length
  bool isBinary = false;  // a multipart body that is not valid UTF-8

  // name|filename|byteCount: two fields of equal name, file name and size share it.
  std::string id() const;
  bool operator==(const FormField&) const = default;
};

// Decodes form bodies for display. Input that cannot be read gives an absent result or no field.
class FormBody {
 public:
  FormBody() = delete;

  static std::vector<FormField> urlEncoded(std::string_view body);
  // `boundary` without the leading "--". Absent for an empty boundary, fewer than two delimiters,
  // or when no part yields a field.
  static std::optional<std::vector<FormField>> multipart(std::string_view body,
                                                         std::string_view boundary);
  static std::optional<FormField> parsePart(std::string_view part);
};

}  // namespace wirelark
