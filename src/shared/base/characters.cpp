#include "shared/base/characters.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

#include "shared/base/c_handle.h"
#include "shared/base/text.h"

namespace wirelark::text {

namespace {

int32_t clusterBreak(UChar32 c) { return u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK); }

}  // namespace

std::vector<size_t> characterBoundaries(std::string_view utf8) {
  std::vector<size_t> bounds{0};
  if (utf8.empty()) return bounds;
  if (isASCII(utf8)) {
    // Every ASCII character stands alone except CR LF, which is one character.
    bounds.reserve(utf8.size() + 1);
    for (size_t i = 1; i <= utf8.size(); ++i) {
      if (i < utf8.size() && utf8[i - 1] == '\r' && utf8[i] == '\n') continue;
      bounds.push_back(i);
    }
    return bounds;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  CHandle<UText, utext_close> source(
      utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status));
  if (U_FAILURE(status) || !iterator) {
    // Without ICU data every byte stands alone; callers still see a consistent split.
    for (size_t i = 1; i <= utf8.size(); ++i) bounds.push_back(i);
    return bounds;
  }
  iterator->setText(source.get(), status);
  // UText over UTF-8 reports native byte offsets, so the boundaries index the original text.
  for (int32_t at = iterator->next(); at != icu::BreakIterator::DONE; at = iterator->next()) {
    bounds.push_back(static_cast<size_t>(at));
  }
  // The iterator reads the text until it goes: it must go first.
  iterator.reset();
  source.reset();
  if (bounds.back() != utf8.size()) bounds.push_back(utf8.size());
  return bounds;
}

size_t characterCount(std::string_view utf8) {
  if (isASCII(utf8)) {
    size_t count = utf8.size();
    for (size_t i = 1; i < utf8.size(); ++i) {
      if (utf8[i - 1] == '\r' && utf8[i] == '\n') --count;
    }
    return count;
  }
  return characterBoundaries(utf8).size() - 1;
}

bool isBoundaryNextToASCII(std::string_view utf8, size_t offset) {
  if (offset == 0 || offset >= utf8.size()) return true;
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  auto length = static_cast<int32_t>(utf8.size());
  UChar32 before = 0;
  auto at = static_cast<int32_t>(offset);
  U8_PREV(bytes, 0, at, before);
  UChar32 after = 0;
  at = static_cast<int32_t>(offset);
  U8_NEXT(bytes, at, length, after);
  if (before == '\r' && after == '\n') return false;
  // Controls, CR and LF break on both sides; the rules that join two non-ASCII neighbours
  // (Hangul syllables, emoji sequences, regional indicator pairs) never involve ASCII.
  auto beforeBreak = before < 0 ? U_GCB_CONTROL : clusterBreak(before);
  auto afterBreak = after < 0 ? U_GCB_CONTROL : clusterBreak(after);
  auto isControl = [](int32_t value) {
    return value == U_GCB_CONTROL || value == U_GCB_CR || value == U_GCB_LF;
  };
  if (isControl(beforeBreak) || isControl(afterBreak)) return true;
  if (afterBreak == U_GCB_EXTEND || afterBreak == U_GCB_ZWJ || afterBreak == U_GCB_SPACING_MARK) {
    return false;
  }
  return beforeBreak != U_GCB_PREPEND;
}

bool matchesCharactersAt(std::string_view utf8, size_t offset, std::string_view pattern) {
  return offset <= utf8.size() && utf8.substr(offset).starts_with(pattern) &&
         isBoundaryNextToASCII(utf8, offset) &&
         isBoundaryNextToASCII(utf8, offset + pattern.size());
}

std::vector<std::string_view> splitOmittingEmpty(std::string_view text, char separator,
                                                 size_t maxSplits) {
  std::vector<std::string_view> pieces;
  if (text.empty()) return pieces;
  size_t start = 0;
  if (maxSplits > 0) {
    for (size_t i = text.find(separator); i != std::string_view::npos;
         i = text.find(separator, i + 1)) {
      if (!matchesCharactersAt(text, i, std::string_view(&separator, 1))) continue;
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
