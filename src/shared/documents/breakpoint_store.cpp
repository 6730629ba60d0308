#include "shared/documents/breakpoint_store.h"

#include "shared/base/file_io.h"
#include "shared/base/shared_storage.h"
#include "shared/base/text.h"

namespace wirelark {

std::string BreakpointStore::encode(const std::vector<PendingBreakpoint>& list) {
  json::Value array = json::Value::array();
  for (const auto& record : list) array.push_back(record.toJSON());
  auto bytes = json::write(array, {.pretty = false, .sortedKeys = false, .escapeSlashes = true});
  // Paused messages carry wire bytes (header values need not be UTF-8), and text is written
  // unescaped: one such byte would make the whole file unreadable, losing every pause with it.
  // Every JSON token outside strings is ASCII, so repairing the whole text repairs the strings.
  return text::isValidUTF8(bytes) ? bytes : text::repairUTF8(bytes);
}

std::optional<std::vector<PendingBreakpoint>> BreakpointStore::decode(std::string_view bytes) {
  // A file from a writer that did not repair its text still gives every record.
  std::string repaired;
  if (!text::isValidUTF8(bytes)) {
    repaired = text::repairUTF8(bytes);
    bytes = repaired;
  }
  auto document = json::parse(bytes);
  if (!document || !document->is_array()) return std::nullopt;
  std::vector<PendingBreakpoint> list;
  list.reserve(document->size());
  for (const auto& element : *document) {
    auto record = PendingBreakpoint::fromJSON(element);
    if (!record) return std::nullopt;
    list.push_back(std::move(*record));
  }
  return list;
}

std::vector<PendingBreakpoint> BreakpointStore::load() {
  auto root = FileManager::appGroupContainerURL();
  if (!root) return {};
  auto bytes = fileio::read(*root / fileName);
  if (!bytes) return {};
  return decode(*bytes).value_or(std::vector<PendingBreakpoint>{});
}

void BreakpointStore::save(const std::vector<PendingBreakpoint>& list) {
  auto root = FileManager::appGroupContainerURL();
  if (!root) return;
  try {
    fileio::writeAtomically(*root / fileName, encode(list), 0600);
  } catch (const std::exception&) {
    // The previous file stays whole; callers have nothing to do about a failed hand-off write.
  }
}

}  // namespace wirelark
