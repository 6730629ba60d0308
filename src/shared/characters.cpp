#include "shared/characters.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace wirelark::text {

std::vector<size_t> characterBoundaries(std::string_view utf8) {
  std::vector<size_t> bounds{0};
  if (utf8.empty()) return bounds;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* source = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  if (U_FAILURE(status) || !iterator) {
    if (source) utext_close(source);
    // Without ICU data every byte stands alone; callers still see a consistent split.
    for (size_t i = 1; i <= utf8.size(); ++i) bounds.push_back(i);
    return bounds;
  }
  iterator->setText(source, status);
  // UText over UTF-8 reports native byte offsets, so the boundaries index the original text.
  for (int32_t at = iterator->next(); at != icu::BreakIterator::DONE; at = iterator->next()) {
    bounds.push_back(static_cast<size_t>(at));
  }
  iterator.reset();
  utext_close(source);
  if (bounds.back() != utf8.size()) bounds.push_back(utf8.size());
  return bounds;
}

size_t characterCount(std::string_view utf8) { return characterBoundaries(utf8).size() - 1; }

std::vector<std::string_view> splitOmittingEmpty(std::string_view text, char separator,
                                                 size_t maxSplits) {
  std::vector<std::string_view> pieces;
  if (text.empty()) return pieces;
  const bool plainASCII = [&] {
    for (unsigned char c : text) {
      if (c >= 0x80) return false;
    }
    return true;
  }();
  std::vector<size_t> bounds;
  if (!plainASCII) bounds = characterBoundaries(text);
  // A separator counts only when it is a character of its own (CR LF is one character too).
  auto isSeparatorAt = [&](size_t i) {
    if (text[i] != separator) return false;
    if (plainASCII) return !(separator == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    auto it = std::lower_bound(bounds.begin(), bounds.end(), i);
    return it != bounds.end() && *it == i && std::next(it) != bounds.end() &&
           *std::next(it) == i + 1;
  };
  size_t start = 0;
  if (maxSplits > 0) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (!isSeparatorAt(i)) continue;
      bool appended = i > start;
      if (appended) pieces.push_back(text.substr(start, i - start));
      start = i + 1;
      if (appended && pieces.size() == maxSplits) break;
    }
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace wirelark::text
