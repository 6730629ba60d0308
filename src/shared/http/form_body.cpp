/*
 * Splits form request bodies into fields. URL-encoded bodies go through the query-string reader;
 * multipart bodies are cut at every boundary delimiter, and each part between neighbours is parsed
 * on its own. Each part's header lines give its name, filename and content type, and its body is
 * kept as text only when it is UTF-8; otherwise only its size is recorded.
 */
#include "shared/http/form_body.h"

#include "shared/http/media_type.h"
#include "shared/http/query_string.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

constexpr std::string_view crlf = "\r\n";

}  // namespace

std::string FormField::id() const {
  // Example: a field "a" with no filename and 3 body bytes gives "a||3".
  return name + "|" + filename.value_or("") + "|" + std::to_string(byteCount);
}

std::vector<FormField> FormBody::urlEncoded(std::string_view body) {
  std::vector<FormField> fields;
  for (auto& item : QueryString::items(body)) {
    FormField field;
    // The size is taken before the value is moved out.
    field.byteCount = static_cast<int64_t>(item.value.size());
    field.name = std::move(item.name);
    field.value = std::move(item.value);
    fields.push_back(std::move(field));
  }
  return fields;
}

std::optional<std::vector<FormField>> FormBody::multipart(std::string_view body,
                                                          std::string_view boundary) {
  if (boundary.empty()) return std::nullopt;
  std::string delimiter = "--" + std::string(boundary);
  std::vector<std::pair<size_t, size_t>> occurrences;  // start, end
  for (size_t at = body.find(delimiter); at != std::string_view::npos;
       at = body.find(delimiter, at + delimiter.size())) {
    occurrences.emplace_back(at, at + delimiter.size());
  }
  // Example: "--b\r\nX\r\n--b--" has delimiters at 0 and 8, giving one part "\r\nX\r\n" that
  // becomes "X" after trimming; with fewer than two delimiters there is no part.
  if (occurrences.size() < 2) return std::nullopt;

  // The preamble before the first delimiter and whatever follows the last one are never read.
  std::vector<FormField> fields;
  for (size_t i = 0; i + 1 < occurrences.size(); ++i) {
    auto part =
        body.substr(occurrences[i].second, occurrences[i + 1].first - occurrences[i].second);
    if (part.empty()) continue;
    if (part.starts_with(crlf)) part.remove_prefix(crlf.size());
    if (part.ends_with(crlf)) part.remove_suffix(crlf.size());
    if (auto field = parsePart(part)) fields.push_back(std::move(*field));
  }
  // A body in which every part lacks a blank line or a name gives no list rather than an empty
  // one.
  if (fields.empty()) return std::nullopt;
  return fields;
}

std::optional<FormField> FormBody::parsePart(std::string_view part) {
  auto blankLine = part.find("\r\n\r\n");
  if (blankLine == std::string_view::npos) return std::nullopt;
  // Only the header block is repaired to UTF-8; the body bytes stay exact for the size and binary
  // checks.
  auto headerBlock = text::repairUTF8(part.substr(0, blankLine));
  auto partBody = part.substr(blankLine + 4);

  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> contentType;
  // Only CR LF separates header lines; a lone CR or LF stays inside its line.
  std::string_view rest = headerBlock;
  while (!rest.empty()) {
    auto end = rest.find(crlf);
    auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + crlf.size());
    if (line.empty()) continue;
    auto lower = text::lowercased(line);
    // The lowered copy only matches the prefix; parameters are read from the original line, so
    // their letter case is kept.
    if (lower.starts_with("content-disposition:")) {
      // The whole line goes to the parameter reader, which never looks at its first piece.
      name = MediaType::parameter("name", line).value_or("");
      filename = MediaType::parameter("filename", line);
    } else if (lower.starts_with("content-type:")) {
      contentType = text::trimBlanks(line.substr(line.find(':') + 1));
    }
  }
  // A part with a filename is kept even without a name; a part with neither is skipped.
  if (!filename && name.empty()) return std::nullopt;

  FormField field;
  field.name = std::move(name);
  field.filename = std::move(filename);
  field.contentType = std::move(contentType);
  field.byteCount = static_cast<int64_t>(partBody.size());
  field.isBinary = !text::isValidUTF8(partBody);
  if (!field.isBinary) field.value = std::string(partBody);
  return field;
}

}  // namespace wirelark
