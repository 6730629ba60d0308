/*
 * Holds the single in-memory copy of the capture rules, loaded from the config file in shared
 * storage, or from RulesStore::load when there is no root, no file, or the file does not decode.
 * Every change goes through update or setRules, which adopt the new rules (emitting rulesChanged
 * only on a real difference) and then save and ask the engine to reload. lastSeenBytes_ records
 * the file's bytes after each read or write, so refreshFromDisk ignores notifications for content
 * the model already has, including its own saves.
 */
#include "app/editors/rules_document.h"

#include <QPointer>

#include "app/shell/background.h"
#include "shared/base/app_constants.h"
#include "shared/base/file_io.h"
#include "shared/base/shared_storage.h"
#include "shared/rules/rules_store.h"

namespace wirelark {

namespace {

std::optional<std::string> readConfigBytes() {
  auto root = SharedStorage::currentRoot();
  if (!root) return std::nullopt;
  return fileio::read(*root / std::string(AppConstants::Storage::configFile));
}

}  // namespace

RulesDocument::RulesDocument(std::function<void()> reloadEngine, QObject* parent)
    : QObject(parent), reloadEngine_(std::move(reloadEngine)) {
  // The raw bytes are recorded even when they fail to decode, so refreshFromDisk will not retry
  // the same damaged file.
  lastSeenBytes_ = readConfigBytes();
  std::optional<CaptureRules> decoded;
  if (lastSeenBytes_) decoded = CaptureRules::decode(*lastSeenBytes_);
  rules_ = decoded ? *decoded : RulesStore::load();
}

RulesDocument::~RulesDocument() { stopObserving(); }

bool RulesDocument::update(const std::function<void(CaptureRules&)>& change) {
  // Start from what is on disk: a save by another process that this model has not seen yet (its
  // notification still on the way) must not be overwritten.
  refreshFromDisk();
  // The change runs on a copy, and adopt compares it with rules_, so a change that alters nothing
  // emits no rulesChanged. The save and reload still run in that case.
  CaptureRules edited = rules_;
  change(edited);
  adopt(edited);
  return save();
}

bool RulesDocument::setRules(const CaptureRules& rules) {
  if (rules == rules_) return false;
  adopt(rules);
  return save();
}

bool RulesDocument::save() {
  bool written = false;
  try {
    RulesStore::save(rules_);
    // Re-reading after the write means the config-changed notification for this save matches
    // lastSeenBytes_ and is ignored.
    lastSeenBytes_ = readConfigBytes();
    written = true;
  } catch (const std::exception& error) {
    // The model keeps the edit; the engine keeps using what the file held.
    log_.error(std::string("cannot save the rules: ") + error.what());
  }
  // The engine is told to reload whether or not the write succeeded.
  if (reloadEngine_) reloadEngine_();
  return written;
}

void RulesDocument::observe() {
  // An existing token makes a second call a no-op.
  if (token_) return;
  QPointer<QObject> self(this);
  token_ = DarwinNotify::observe(AppConstants::Notify::configDidChange, [self] {
    // The notification callback is posted to the main thread, and the QPointer tracks whether this
    // object still exists.
    postToMain(self, [self] { static_cast<RulesDocument*>(self.data())->refreshFromDisk(); });
  });
}

void RulesDocument::stopObserving() {
  if (!token_) return;
  DarwinNotify::stop(token_);
  token_.reset();
}

void RulesDocument::refreshFromDisk() {
  auto bytes = readConfigBytes();
  // A missing file or unreadable root keeps the current rules, as do bytes identical to the last
  // ones seen.
  if (!bytes || bytes == lastSeenBytes_) return;
  // The bytes are recorded before decoding, so an undecodable file is logged once and not again
  // until its contents change.
  lastSeenBytes_ = bytes;
  auto decoded = CaptureRules::decode(*bytes);
  if (!decoded) {
    log_.error("config.json does not decode; keeping the rules in use");
    return;
  }
  adopt(*decoded);
}

void RulesDocument::adopt(const CaptureRules& rules) {
  if (rules == rules_) return;
  rules_ = rules;
  emit rulesChanged();
}

}  // namespace wirelark
