#pragma once

#include <QCheckBox>
#include <QLabel>

#include "app/editors/pattern_list_editor.h"
#include "app/editors/rule_editor_kit.h"

namespace wirelark {

class RulesDocument;

// The Rules screen: the block, allow, decryption and no-cache lists and the two switches that go
// with them. Every edit goes to the one rules model, which saves it and reloads the engine.
class RulesView : public RuleScreen {
  Q_OBJECT

 public:
  explicit RulesView(RulesDocument& document, QWidget* parent = nullptr);

  PatternListEditor* blockList() const { return block_; }
  PatternListEditor* allowList() const { return allow_; }
  PatternListEditor* sslProxyingList() const { return ssl_; }
  PatternListEditor* noCacheList() const { return noCache_; }
  QCheckBox* decryptAllToggle() const { return decryptAll_; }
  QCheckBox* noCacheAllToggle() const { return noCacheAll_; }
  QLabel* sslExplanation() const { return sslText_; }
  QLabel* noCacheExplanation() const { return noCacheText_; }

 private:
  void refresh();

  PatternListEditor* block_;
  PatternListEditor* allow_;
  PatternListEditor* ssl_;
  PatternListEditor* noCache_;
  QCheckBox* decryptAll_;
  QCheckBox* noCacheAll_;
  QLabel* sslText_;
  QLabel* noCacheText_;
};

}  // namespace wirelark
