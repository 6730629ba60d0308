/*
 * Edits map-remote rules, which send matched requests to another destination. The screen has a
 * draft form for pattern and destination with a live preview of the rewritten URL, and a list of
 * cards. Each card edits one rule's destination and its keep-path, keep-query and keep-Host
 * options, writing through edit() into the rules model. show() redraws a card from the model: an
 * arrow from the pattern to the resulting URL, or a hint when no preview can be made, and a note
 * on whether a sample request stays on the same server. A destination that cannot be parsed is
 * marked refused and is not written.
 */
#include "app/editors/map_remote_rules_view.h"

#include <QHBoxLayout>
#include <QTimer>
#include <algorithm>

#include "app/editors/rules_document.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/onboarding/analytics_event.h"
#include "app/onboarding/telemetry.h"

namespace wirelark {

namespace {

// Label showing the symbol as a square pixmap of the given size.
QLabel* iconLabel(std::string_view symbol, int size) {
  auto* label = new QLabel;
  label->setPixmap(symbolIcon(symbol).pixmap(size, size));
  return label;
}

// A destination is refused in the field when it cannot be used at all (a port outside 1–65535):
// the rule keeps the last usable text. A scheme prefix typed so far is not yet a destination.
bool refusedDestination(const QString& text) {
  // A blank field is never refused.
  if (PatternInput::normalise(text).isEmpty()) return false;
  // The text is parsed with https as its default scheme; if parsing fails, it is refused, as
  // "host:70000" is.
  return !DestinationURL::parse(text.toStdString(), "https");
}

}  // namespace

ArrowPreview::ArrowPreview(QWidget* parent)
    : QWidget(parent),
      from_(makeText({}, Fonts::monoSmall(), Palette::textSub())),
      to_(makeText({}, Fonts::monoSmall(), Palette::blue())) {
  setObjectName("arrowPreview");
  // A plain QWidget subclass paints its stylesheet background only with this attribute set.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QString("QWidget#arrowPreview { background: %1; border-radius: 10px; }")
                    .arg(Palette::surfaceHi().name()));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(6);
  auto* first = new QHBoxLayout;
  first->setSpacing(8);
  first->addWidget(iconLabel("circle", 9), 0, Qt::AlignTop);
  first->addWidget(from_, 1);
  auto* second = new QHBoxLayout;
  second->setSpacing(8);
  second->addWidget(iconLabel("arrow.turn.down.right", 10), 0, Qt::AlignTop);
  // The resulting URL can be selected so it can be copied.
  to_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  second->addWidget(to_, 1);
  column->addLayout(first);
  column->addLayout(second);
}

void ArrowPreview::show(const QString& from, const QString& to) {
  from_->setText(from);
  to_->setText(to);
  // The two lines are read out as one phrase.
  setAccessibleName(from + " becomes " + to);
}

MapRemoteRuleCard::MapRemoteRuleCard(QString id, RulesDocument& document,
                                     std::function<void()> onDelete, QWidget* parent)
    : RuleListCard(std::move(id), document, &CaptureRules::mapRemoteRules, std::move(onDelete),
                   "Disabled — matched requests go to their original destination.", 12, parent),
      destination_(
          new RuleField("https://staging.example.com", Fonts::mono(), PlatformKeyboard::url)),
      preview_(new ArrowPreview),
      hint_(
          makeText("Enter a destination like https://staging.example.com or /v2 to see the result.",
                   Fonts::rowSub(), Palette::textDim())),
      routingRow_(new QWidget),
      routing_(makeText({}, Fonts::rowSub(), Palette::textSub())),
      options_(new QPushButton),
      optionsPanel_(new QWidget),
      keepPath_(
          new ExplainedToggle("Keep the original path",
                              "Append what the app asked for after the destination's own path.")),
      keepQuery_(new ExplainedToggle("Keep the query string",
                                     "Carry ?parameters over to the destination.")),
      keepHost_(
          new ExplainedToggle("Keep the original Host header",
                              "Send the new server the old hostname. Use this to hit one machine "
                              "or IP while virtual-host routing still works.")) {
  auto* destinationColumn = new QVBoxLayout;
  destinationColumn->setSpacing(6);
  destinationColumn->addWidget(new FieldLabel("Destination"));
  destination_->setAccessibleName("Destination");
  destinationColumn->addWidget(destination_);
  contentLayout()->addLayout(destinationColumn);
  contentLayout()->addWidget(preview_);
  contentLayout()->addWidget(hint_);
  auto* routingLayout = new QHBoxLayout(routingRow_);
  routingLayout->setContentsMargins(0, 0, 0, 0);
  routingLayout->addWidget(iconLabel("arrow.triangle.swap", 12), 0, Qt::AlignTop);
  routingLayout->addWidget(routing_, 1);
  contentLayout()->addWidget(routingRow_);

  options_->setFlat(true);
  options_->setFont(Fonts::label());
  options_->setMinimumHeight(44);
  options_->setStyleSheet(QString("QPushButton { color: %1; border: none; text-align: left; }")
                              .arg(Palette::blue().name()));
  options_->setText("Options");
  options_->setIcon(symbolIcon("chevron.down"));
  // Right-to-left puts the icon after the text, so the chevron trails the word.
  options_->setLayoutDirection(Qt::RightToLeft);
  contentLayout()->addWidget(options_);
  auto* optionsColumn = new QVBoxLayout(optionsPanel_);
  optionsColumn->setContentsMargins(0, 0, 0, 0);
  optionsColumn->setSpacing(2);
  optionsColumn->addWidget(keepPath_);
  optionsColumn->addWidget(new HDivider);
  optionsColumn->addWidget(keepQuery_);
  optionsColumn->addWidget(new HDivider);
  optionsColumn->addWidget(keepHost_);
  // The options stay hidden until the button is pressed.
  optionsPanel_->setVisible(false);
  contentLayout()->addWidget(optionsPanel_);
  addDisabledNote();

  connect(destination_, &QLineEdit::textEdited, this, [this](const QString& text) {
    // Refused text stays shown and marked, and the model keeps the previous destination.
    bool refused = refusedDestination(text);
    destination_->setRefused(refused);
    if (refused) return;
    edit([&](MapRemoteRule& r) { r.destination = text.toStdString(); });
  });
  connect(options_, &QPushButton::clicked, this, [this] {
    // isVisibleTo(this) is used so the answer does not depend on whether the card itself is on
    // screen.
    bool showing = !optionsPanel_->isVisibleTo(this);
    optionsPanel_->setVisible(showing);
    options_->setText(showing ? "Hide options" : "Options");
    // The chevron turns over while the options are open.
    QPixmap chevron = symbolIcon("chevron.down").pixmap(11, 11);
    if (showing) chevron = chevron.transformed(QTransform().rotate(180));
    options_->setIcon(QIcon(chevron));
  });
  // Each toggle writes only its own flag of the rule.
  connect(keepPath_, &ExplainedToggle::edited, this,
          [this](bool on) { edit([on](MapRemoteRule& r) { r.preservePath = on; }); });
  connect(keepQuery_, &ExplainedToggle::edited, this,
          [this](bool on) { edit([on](MapRemoteRule& r) { r.preserveQuery = on; }); });
  connect(keepHost_, &ExplainedToggle::edited, this,
          [this](bool on) { edit([on](MapRemoteRule& r) { r.preserveHostHeader = on; }); });
}

std::optional<QString> MapRemoteRuleCard::routingNote(const MapRemoteRule& rule) {
  // No note for an incomplete rule, or for a pattern without a host such as "/health".
  if (!rule.isComplete()) return std::nullopt;
  auto sample = DestinationURL::parse(rule.pattern, "https");
  if (!sample || sample->host.empty()) return std::nullopt;
  // The sample request is always HTTPS on 443: a port or query in the pattern is not used.
  auto target = rule.resolve("https", sample->host, 443, sample->path.empty() ? "/" : sample->path);
  if (!target) return std::nullopt;
  // Which of the two messages is shown depends only on whether the resolved target has the same
  // origin.
  if (target->isSameOrigin) {
    return QString("Same server — only the path changes, over the connection already open.");
  }
  return QString("Different server — Wirelark fetches the response from %1 itself.")
      .arg(QString::fromStdString(target->host));
}

void MapRemoteRuleCard::show(const MapRemoteRule& rule) {
  // A rule without a pattern is titled "New rule".
  showRule(rule, rule.pattern.empty() ? QString("New rule") : QString::fromStdString(rule.pattern),
           {});
  // A refused field keeps the text the user typed.
  if (!destination_->isRefused()) destination_->showText(QString::fromStdString(rule.destination));
  // The preview is made from the rule's own pattern; when there is none, the hint is shown
  // instead.
  auto url = rule.preview(rule.pattern);
  preview_->setVisible(url.has_value());
  hint_->setVisible(!url);
  if (url) preview_->show(QString::fromStdString(rule.pattern), QString::fromStdString(*url));
  auto note = routingNote(rule);
  routingRow_->setVisible(note.has_value());
  if (note) routing_->setText(*note);
  // Toggles are set from the model's flags.
  keepPath_->showOn(rule.preservePath);
  keepQuery_->showOn(rule.preserveQuery);
  keepHost_->showOn(rule.preserveHostHeader);
}

MapRemoteRulesView::MapRemoteRulesView(RulesDocument& document, QWidget* parent)
    : RuleListScreen("Map Remote", "Send matched requests to a different server or path.", document,
                     &CaptureRules::mapRemoteRules, parent),
      pattern_(new RuleField("api.example.com/v1/*", Fonts::mono(), PlatformKeyboard::url)),
      destination_(new RuleField("https://staging.example.com", Fonts::mono(),
                                 PlatformKeyboard::url, [this] { addRule(); })),
      draftPreview_(new ArrowPreview),
      add_(makeWideAddButton("Add rule")) {
  auto* how = new RuleCard(10, 16);
  how->contentLayout()->addWidget(
      makeText("The app still asks for the original URL. Wirelark quietly "
               "answers from the destination you choose.",
               Fonts::rowSub(), Palette::textSub()));
  how->contentLayout()->addWidget(new HDivider);
  auto* example = new ArrowPreview;
  example->show("api.example.com/v1/users", "https://staging.example.com/v1/users");
  how->contentLayout()->addWidget(example);
  content()->addWidget(how);

  auto* form = new RuleCard(12, 16);
  form->contentLayout()->addWidget(new FieldLabel("When a request matches"));
  pattern_->setAccessibleName("When a request matches");
  form->contentLayout()->addWidget(pattern_);
  form->contentLayout()->addWidget(new FieldLabel("Send it to"));
  destination_->setAccessibleName("Send it to");
  form->contentLayout()->addWidget(destination_);
  form->contentLayout()->addWidget(draftPreview_);
  form->contentLayout()->addWidget(add_);
  addGroup("Add rule", form);
  addGroup("Pattern syntax", new PatternSyntaxCard);
  addRuleList(
      new RulesEmptyState("arrow.uturn.right", "No redirects yet",
                          "Point a production host at staging, move an endpoint to a new path, or "
                          "send one request to a local server you're running."),
      [this](const QString& id) {
        return new MapRemoteRuleCard(id, document_, [this, id] { deleteRule(id); });
      },
      true);

  // Return in the pattern field moves focus to the destination.
  connect(pattern_, &QLineEdit::returnPressed, destination_, [this] { destination_->setFocus(); });
  connect(pattern_, &QLineEdit::textChanged, this, &MapRemoteRulesView::draftChanged);
  connect(destination_, &QLineEdit::textChanged, this, &MapRemoteRulesView::draftChanged);
  connect(add_, &QPushButton::clicked, this, &MapRemoteRulesView::addRule);
  draftChanged();
}

bool MapRemoteRulesView::canAdd() const {
  // The pattern must be non-empty after normalising; the destination only needs to be non-blank
  // after trimming.
  return !PatternInput::normalise(pattern_->text()).isEmpty() &&
         !PatternInput::trimBlanks(destination_->text()).isEmpty();
}

std::optional<QString> MapRemoteRulesView::draftPreview() const {
  if (!canAdd()) return std::nullopt;
  auto pattern = PatternInput::normalise(pattern_->text()).toStdString();
  // A temporary rule built with the same method and flags as addRule, so the preview shows what
  // would be added.
  MapRemoteRule rule(newRuleID().toStdString(), pattern, std::string(MapRemoteRule::anyMethod),
                     true, destination_->text().toStdString(), true, true, false);
  auto url = rule.preview(pattern);
  if (!url) return std::nullopt;
  return QString::fromStdString(*url);
}

void MapRemoteRulesView::draftChanged() {
  // The add button is tinted from canAdd; the draft preview is hidden when none can be made.
  tintWideAddButton(add_, canAdd());
  auto preview = draftPreview();
  draftPreview_->setVisible(preview.has_value());
  if (preview) draftPreview_->show(pattern_->text(), *preview);
}

void MapRemoteRulesView::addRule() {
  // Checked again because addRule is public and can be called when the form is incomplete.
  if (!canAdd()) return;
  // Logged once for each rule actually added.
  Telemetry::log(AnalyticsEvent::ruleCreated(AnalyticsEvent::RuleType::mapRemote));
  MapRemoteRule rule(
      newRuleID().toStdString(), PatternInput::normalise(pattern_->text()).toStdString(),
      std::string(MapRemoteRule::anyMethod), true,
      PatternInput::trimBlanks(destination_->text()).toStdString(), true, true, false);
  document_.update([&](CaptureRules& rules) { rules.mapRemoteRules.push_back(rule); });
  pattern_->clear();
  destination_->clear();
  // Focus is cleared so neither emptied field is left being edited.
  if (QWidget* focused = focusWidget()) focused->clearFocus();
}

}  // namespace wirelark
