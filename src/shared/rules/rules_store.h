#pragma once

#include <functional>
#include <stdexcept>

#include "shared/rules/capture_rules.h"

namespace wirelark {

// Reads and writes the rules document, "config.json" in the shared root. No state, no lock: the
// file is replaced atomically, so a load during a save sees the old or the new document whole.
class RulesStore {
 public:
  class StoreError : public std::runtime_error {
   public:
    enum class Code {
      noAppGroup,
      // The document's JSON form would not read back: written out, the next load would discard
      // every rule.
      invalidDocument,
    };
    explicit StoreError(Code code)
        : std::runtime_error(code == Code::noAppGroup ? "noAppGroup" : "invalidDocument"),
          code_(code) {}
    Code code() const { return code_; }
    bool operator==(const StoreError& other) const { return code_ == other.code_; }

   private:
    Code code_;
  };

  // The stored document, or the default document when there is no root, no readable file or the
  // file is damaged. Never fails and reports nothing.
  static CaptureRules load();

  // Writes "config.json" atomically (0600) and posts the configDidChange notification. Throws
  // StoreError(noAppGroup) without a root, json::WriteError when the document cannot be written
  // as JSON, StoreError(invalidDocument) when it could not be read back, std::system_error when
  // the file cannot be written; nothing is written or posted then. A file
  // there that could not be read as a document is first kept beside it as
  // "config.json.bad-<UTC time>", so a hand-edited file with one typo is never lost.
  static void save(const CaptureRules& rules);
};

}  // namespace wirelark

template <>
struct std::hash<wirelark::RulesStore::StoreError> {
  size_t operator()(const wirelark::RulesStore::StoreError& error) const noexcept {
    return static_cast<size_t>(error.code());
  }
};
