/*
 * Builds the Rules screen as a column of cards. The first card is a fixed table of pattern
 * examples. The others hold editors for the block, allow, SSL-proxying and no-caching lists, and
 * the last two of these are headed by a blanket switch and an explanation label. Each list editor
 * gets the shared document and a lambda that picks its own list out of CaptureRules. The switches
 * write through document_.update. After a change the view never patches its widgets itself: it
 * listens for rulesChanged, and refresh re-reads the whole rule set.
 */
#include "app/editors/rules_view.h"

#include <QHBoxLayout>

#include "app/editors/rules_document.h"
#include "app/kit/theme.h"

namespace wirelark {

namespace {

// Creates an unparented checkbox in the row-title font; it gets its parent when a card layout adds
// it.
QCheckBox* makeSwitch(const QString& title) {
  auto* toggle = new QCheckBox(title);
  toggle->setFont(Fonts::rowTitle());
  return toggle;
}

}  // namespace

RulesView::RulesView(RulesDocument& document, QWidget* parent)
    : RuleScreen("Rules", "Block, restrict, and bust caching — by host, by folder, or by request.",
                 document, parent) {
  auto* syntax = new RuleCard(6, 16);
  // The meanings hold curly quotes and a dash as UTF-8 literals, which is why each string goes
  // through QString::fromUtf8 below.
  const std::pair<const char*, const char*> examples[] = {
      {"example.com", "the whole host, every path"},
      {"example.com/api/*", "a folder and everything under it"},
      {"example.com/api/users/", "same — trailing “/” also means “this folder”"},
      {"example.com/api/users/42", "one exact request only"},
      {"/analytics/*", "that folder, on any host"},
  };
  // One syntax row per example, in the array's order.
  for (const auto& [pattern, meaning] : examples) {
    syntax->contentLayout()->addWidget(
        makeSyntaxRow(QString::fromUtf8(pattern), QString::fromUtf8(meaning)));
  }
  addGroup("Pattern syntax", syntax);

  auto* blockCard = new RuleCard(12, 16);
  blockCard->contentLayout()->addWidget(makeText(
      "Matched requests are refused. A host-only pattern refuses the connection before it even "
      "opens; a folder/request pattern lets the connection through but cuts that specific "
      "request.",
      Fonts::rowSub(), Palette::textSub()));
  // The accessor lambda returns a reference into CaptureRules, so one editor class can edit any of
  // the four lists; only the example string and accent colour differ between them.
  block_ = new PatternListEditor(
      "example.com/analytics/*", Palette::error(), document_,
      [](CaptureRules & r) -> auto& { return r.blockList; });
  blockCard->contentLayout()->addWidget(block_);
  addGroup("Block List", blockCard);

  auto* allowCard = new RuleCard(12, 16);
  allowCard->contentLayout()->addWidget(makeText(
      "When non-empty, only matching hosts are intercepted — everything else still connects "
      "normally, it just isn't captured. Scoping applies per host (a folder pattern still opts in "
      "its whole host).",
      Fonts::rowSub(), Palette::textSub()));
  allow_ = new PatternListEditor(
      "api.example.com", Palette::blue(), document_,
      [](CaptureRules & r) -> auto& { return r.allowList; });
  allowCard->contentLayout()->addWidget(allow_);
  addGroup("Allow List", allowCard);

  auto* sslCard = new RuleCard(12, 16);
  decryptAll_ = makeSwitch("Decrypt all HTTPS");
  sslCard->contentLayout()->addWidget(decryptAll_);
  sslCard->contentLayout()->addWidget(new HDivider);
  // Left empty here; the refresh call at the end of the constructor fills in the text that matches
  // the current switch state.
  sslText_ = makeText({}, Fonts::rowSub(), Palette::textSub());
  sslCard->contentLayout()->addWidget(sslText_);
  ssl_ = new PatternListEditor(
      "api.example.com", Palette::blue(), document_,
      [](CaptureRules & r) -> auto& { return r.sslProxyingList; });
  sslCard->contentLayout()->addWidget(ssl_);
  addGroup("SSL Proxying", sslCard);

  auto* noCacheCard = new RuleCard(12, 16);
  noCacheAll_ = makeSwitch("Disable caching for everything");
  noCacheCard->contentLayout()->addWidget(noCacheAll_);
  noCacheCard->contentLayout()->addWidget(new HDivider);
  noCacheText_ = makeText({}, Fonts::rowSub(), Palette::textSub());
  noCacheCard->contentLayout()->addWidget(noCacheText_);
  noCache_ = new PatternListEditor(
      "api.example.com/v1/*", Palette::green(), document_,
      [](CaptureRules & r) -> auto& { return r.noCacheList; });
  noCacheCard->contentLayout()->addWidget(noCache_);
  addGroup("No Caching", noCacheCard);

  // QCheckBox::clicked fires only on user action, not on setChecked, so refresh setting the switch
  // does not loop back into another document update.
  connect(decryptAll_, &QCheckBox::clicked, this, [this](bool on) {
    document_.update([on](CaptureRules& rules) { rules.sslProxyingAll = on; });
  });
  connect(noCacheAll_, &QCheckBox::clicked, this, [this](bool on) {
    document_.update([on](CaptureRules& rules) { rules.noCacheAll = on; });
  });
  // Connected before the first refresh, so every later change reaches refresh. That includes
  // changes from these switches and from the list editors.
  connect(&document_, &RulesDocument::rulesChanged, this, &RulesView::refresh);
  // Initial sync: without it both explanation labels would stay blank and the switches unchecked
  // until the first document change.
  refresh();
}

// Each blanket flag drives four things: its switch, its explanation text, and whether its list is
// enabled and dimmed. For example, with sslProxyingAll true the switch is checked, the "Every
// HTTPS host" text shows, and ssl_ is disabled at 0.4 opacity.
void RulesView::refresh() {
  const auto& rules = document_.rules();
  decryptAll_->setChecked(rules.sslProxyingAll);
  sslText_->setText(
      rules.sslProxyingAll
          ? "Every HTTPS host is MITM-decrypted. Turn this off to decrypt only the "
            "hosts below — others still connect, they just show as CONNECT."
          : "Only matching hosts are decrypted. Everything else is relayed encrypted.");
  // A dimmed list keeps its entries: switching the blanket setting off brings them back.
  ssl_->setEnabled(!rules.sslProxyingAll);
  setOpacity(ssl_, rules.sslProxyingAll ? 0.4 : 1.0);
  noCacheAll_->setChecked(rules.noCacheAll);
  noCacheText_->setText(rules.noCacheAll
                            ? "All requests are forced fresh; the list below is unused."
                            : "Or scope it to specific hosts, folders, or requests:");
  // Same rule as the SSL list: with noCacheAll on, the list is disabled and dimmed but keeps its
  // entries.
  noCache_->setEnabled(!rules.noCacheAll);
  setOpacity(noCache_, rules.noCacheAll ? 0.4 : 1.0);
}

}  // namespace wirelark
