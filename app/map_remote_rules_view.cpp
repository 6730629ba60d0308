/*
 * Builds the Map Remote screen. A form drafts a pattern and a destination and shows a live preview
 * of the result. One card per map-remote rule edits that rule in place, through the document's
 * update, by id. The view resyncs its cards on rulesChanged, and each card's show() redraws its
 * destination, arrow preview, routing note and option toggles from the model. The preview URL and
 * the routing note come from the rule's own preview and resolve; this file only lays them out.
 */
#include "app/map_remote_rules_view.h"

#include <QHBoxLayout>
#include <QTimer>
#include <algorithm>

#include "app/analytics_event.h"
#include "app/rules_document.h"
#include "app/symbol_icons.h"
#include "app/telemetry.h"
#include "app/theme.h"

namespace wirelark {

namespace {

// A fixed pixmap of the symbol at size × size; it does not follow later theme changes.
QLabel* iconLabel(std::string_view symbol, int size) {
  auto* label = new QLabel;
  label->setPixmap(symbolIcon(symbol).pixmap(size, size));
  return label;
}

QPushButton* makeAddButton() {
  auto* button = new QPushButton(symbolIcon("plus.circle.fill"), "Add rule");
  button->setFlat(true);
  button->setFont(Fonts::label());
  button->setMinimumHeight(44);
  return button;
}

// The enabled state and the colour change together, blue when the button can be used and dim when
// it cannot.
void tintAddButton(QPushButton* button, bool enabled) {
  button->setEnabled(enabled);
  button->setStyleSheet(QString("QPushButton { color: %1; border: none; }")
                            .arg((enabled ? Palette::blue() : Palette::textDim()).name()));
}

// A destination is refused in the field when it cannot be used at all (a port outside 1–65535):
// the rule keeps the last usable text. A scheme prefix typed so far is not yet a destination.
bool refusedDestination(const QString& text) {
  // Only text that is non-empty after normalising is parsed, with https as the default scheme; if
  // parsing fails, the text is refused.
  if (PatternInput::normalise(text).isEmpty()) return false;
  return !DestinationURL::parse(text.toStdString(), "https");
}

}  // namespace

// Two lines, a dot beside the original request and a turned arrow beside where it is sent.
ArrowPreview::ArrowPreview(QWidget* parent)
    : QWidget(parent),
      from_(makeText({}, Fonts::monoSmall(), Palette::textSub())),
      to_(makeText({}, Fonts::monoSmall(), Palette::blue())) {
  setObjectName("arrowPreview");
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
  // The result URL can be selected with the mouse, so it can be copied.
  to_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  second->addWidget(to_, 1);
  column->addLayout(first);
  column->addLayout(second);
}

void ArrowPreview::show(const QString& from, const QString& to) {
  from_->setText(from);
  to_->setText(to);
  setAccessibleName(from + " becomes " + to);
}

MapRemoteRuleCard::MapRemoteRuleCard(QString id, RulesDocument& document,
                                     std::function<void()> onDelete, QWidget* parent)
    : RuleCard(12, 16, parent),
      id_(std::move(id)),
      document_(document),
      method_(new MethodMenu),
      header_(new RuleCardHeader(method_)),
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
                              "or IP while virtual-host routing still works.")),
      disabledNote_(makeText("Disabled — matched requests go to their original destination.",
                             Fonts::rowSub(), Palette::textDim())) {
  column()->addWidget(header_);
  auto* destinationColumn = new QVBoxLayout;
  destinationColumn->setSpacing(6);
  destinationColumn->addWidget(new FieldLabel("Destination"));
  destination_->setAccessibleName("Destination");
  destinationColumn->addWidget(destination_);
  column()->addLayout(destinationColumn);
  column()->addWidget(preview_);
  column()->addWidget(hint_);
  auto* routingLayout = new QHBoxLayout(routingRow_);
  routingLayout->setContentsMargins(0, 0, 0, 0);
  routingLayout->addWidget(iconLabel("arrow.triangle.swap", 12), 0, Qt::AlignTop);
  routingLayout->addWidget(routing_, 1);
  column()->addWidget(routingRow_);

  options_->setFlat(true);
  options_->setFont(Fonts::label());
  options_->setMinimumHeight(44);
  options_->setStyleSheet(QString("QPushButton { color: %1; border: none; text-align: left; }")
                              .arg(Palette::blue().name()));
  options_->setText("Options");
  options_->setIcon(symbolIcon("chevron.down"));
  // Right-to-left layout places the chevron icon after the "Options" text.
  options_->setLayoutDirection(Qt::RightToLeft);
  column()->addWidget(options_);
  auto* optionsColumn = new QVBoxLayout(optionsPanel_);
  optionsColumn->setContentsMargins(0, 0, 0, 0);
  optionsColumn->setSpacing(2);
  optionsColumn->addWidget(keepPath_);
  optionsColumn->addWidget(makeDivider());
  optionsColumn->addWidget(keepQuery_);
  optionsColumn->addWidget(makeDivider());
  optionsColumn->addWidget(keepHost_);
  // The options start collapsed; the options button toggles them.
  optionsPanel_->setVisible(false);
  column()->addWidget(optionsPanel_);
  column()->addWidget(disabledNote_);

  connect(method_, &MethodMenu::chosen, this, [this](const QString& method) {
    edit([&](MapRemoteRule& r) { r.method = method.toStdString(); });
  });
  connect(header_, &RuleCardHeader::enabledEdited, this,
          [this](bool on) { edit([on](MapRemoteRule& r) { r.enabled = on; }); });
  connect(header_, &RuleCardHeader::deleteRequested, this, [onDelete] { onDelete(); });
  connect(destination_, &QLineEdit::textEdited, this, [this](const QString& text) {
    // The destination is checked on every keystroke. Refused text stays in the field, marked, and
    // the model keeps the last usable destination.
    bool refused = refusedDestination(text);
    destination_->setRefused(refused);
    if (refused) return;
    edit([&](MapRemoteRule& r) { r.destination = text.toStdString(); });
  });
  connect(options_, &QPushButton::clicked, this, [this] {
    // isVisibleTo(this) reads the panel's own visibility relative to the card, so the toggle stays
    // correct even while the card itself is hidden.
    bool showing = !optionsPanel_->isVisibleTo(this);
    optionsPanel_->setVisible(showing);
    options_->setText(showing ? "Hide options" : "Options");
    // The chevron turns over while the options are open.
    QPixmap chevron = symbolIcon("chevron.down").pixmap(11, 11);
    // A 180° turn makes the downward chevron point up while the panel is open.
    if (showing) chevron = chevron.transformed(QTransform().rotate(180));
    options_->setIcon(QIcon(chevron));
  });
  connect(keepPath_, &ExplainedToggle::edited, this,
          [this](bool on) { edit([on](MapRemoteRule& r) { r.preservePath = on; }); });
  connect(keepQuery_, &ExplainedToggle::edited, this,
          [this](bool on) { edit([on](MapRemoteRule& r) { r.preserveQuery = on; }); });
  connect(keepHost_, &ExplainedToggle::edited, this,
          [this](bool on) { edit([on](MapRemoteRule& r) { r.preserveHostHeader = on; }); });
}

// Changes the first rule with this id; if that rule has been deleted elsewhere, the change is
// dropped silently.
void MapRemoteRuleCard::edit(const std::function<void(MapRemoteRule&)>& change) {
  auto id = id_.toStdString();
  document_.update([&](CaptureRules& rules) {
    for (auto& rule : rules.mapRemoteRules) {
      if (rule.id == id) {
        change(rule);
        return;
      }
    }
  });
}

// Describes where a matched request would be fetched from, using the rule's own pattern as the
// sample request. It returns nothing when the rule is incomplete, when the pattern parses to no
// host, or when resolve fails.
std::optional<QString> MapRemoteRuleCard::routingNote(const MapRemoteRule& rule) {
  if (!rule.isComplete()) return std::nullopt;
  auto sample = DestinationURL::parse(rule.pattern, "https");
  if (!sample || sample->host.empty()) return std::nullopt;
  // The sample request is always HTTPS on 443: a port or query in the pattern is not used.
  auto target = rule.resolve("https", sample->host, 443, sample->path.empty() ? "/" : sample->path);
  if (!target) return std::nullopt;
  if (target->isSameOrigin) {
    return QString("Same server — only the path changes, over the connection already open.");
  }
  return QString("Different server — Wirelark fetches the response from %1 itself.")
      .arg(QString::fromStdString(target->host));
}

void MapRemoteRuleCard::show(const MapRemoteRule& rule) {
  method_->showMethod(QString::fromStdString(rule.method));
  // A rule with no pattern yet is titled "New rule".
  header_->show(rule.pattern.empty() ? QString("New rule") : QString::fromStdString(rule.pattern),
                {}, rule.enabled);
  // A refused destination keeps the user's text instead of the model's.
  if (!destination_->isRefused()) destination_->showText(QString::fromStdString(rule.destination));
  // The preview comes from the rule's own pattern; when there is none, the hint asking for a
  // destination is shown in its place.
  auto url = rule.preview(rule.pattern);
  preview_->setVisible(url.has_value());
  hint_->setVisible(!url);
  if (url) preview_->show(QString::fromStdString(rule.pattern), QString::fromStdString(*url));
  auto note = routingNote(rule);
  routingRow_->setVisible(note.has_value());
  if (note) routing_->setText(*note);
  keepPath_->showOn(rule.preservePath);
  keepQuery_->showOn(rule.preserveQuery);
  keepHost_->showOn(rule.preserveHostHeader);
  disabledNote_->setVisible(!rule.enabled);
  setOpacity(this, rule.enabled ? 1.0 : 0.6);
}

// The form shows a live preview of the draft. Enter in the pattern field moves to the destination
// field, and Enter in the destination field adds the rule.
MapRemoteRulesView::MapRemoteRulesView(RulesDocument& document, QWidget* parent)
    : RuleScreen("Map Remote", "Send matched requests to a different server or path.", parent),
      document_(document),
      pattern_(new RuleField("api.example.com/v1/*", Fonts::mono(), PlatformKeyboard::url)),
      destination_(new RuleField("https://staging.example.com", Fonts::mono(),
                                 PlatformKeyboard::url, [this] { addRule(); })),
      draftPreview_(new ArrowPreview),
      add_(makeAddButton()),
      empty_(new RulesEmptyState("arrow.uturn.right", "No redirects yet",
                                 "Point a production host at staging, move an endpoint to a new "
                                 "path, or send one request to a local server you're running.")),
      cardsLayout_(new QVBoxLayout),
      cards_(cardsLayout_) {
  auto* how = new RuleCard(10, 16);
  how->column()->addWidget(
      makeText("The app still asks for the original URL. Wirelark quietly "
               "answers from the destination you choose.",
               Fonts::rowSub(), Palette::textSub()));
  how->column()->addWidget(makeDivider());
  auto* example = new ArrowPreview;
  // A fixed example that shows the original path carried over onto the staging host.
  example->show("api.example.com/v1/users", "https://staging.example.com/v1/users");
  how->column()->addWidget(example);
  content()->addWidget(how);

  auto* form = new RuleCard(12, 16);
  form->column()->addWidget(new FieldLabel("When a request matches"));
  pattern_->setAccessibleName("When a request matches");
  form->column()->addWidget(pattern_);
  form->column()->addWidget(new FieldLabel("Send it to"));
  destination_->setAccessibleName("Send it to");
  form->column()->addWidget(destination_);
  form->column()->addWidget(draftPreview_);
  form->column()->addWidget(add_);
  addGroup("Add rule", form);
  addGroup("Pattern syntax", new PatternSyntaxCard);
  content()->addWidget(makeGroupCaption("Rules"));
  content()->addWidget(empty_);
  cardsLayout_->setSpacing(10);
  content()->addLayout(cardsLayout_);
  content()->addWidget(new RulesApplyWarning);

  connect(pattern_, &QLineEdit::returnPressed, destination_, [this] { destination_->setFocus(); });
  connect(pattern_, &QLineEdit::textChanged, this, &MapRemoteRulesView::draftChanged);
  connect(destination_, &QLineEdit::textChanged, this, &MapRemoteRulesView::draftChanged);
  connect(add_, &QPushButton::clicked, this, &MapRemoteRulesView::addRule);
  connect(&document_, &RulesDocument::rulesChanged, this, &MapRemoteRulesView::refresh);
  draftChanged();
  refresh();
}

void MapRemoteRulesView::showEvent(QShowEvent* event) {
  document_.refreshFromDisk();
  RuleScreen::showEvent(event);
}

// The pattern must be non-empty after normalising and the destination after trimming; the
// destination's form is not checked here.
bool MapRemoteRulesView::canAdd() const {
  return !PatternInput::normalise(pattern_->text()).isEmpty() &&
         !PatternInput::trimBlanks(destination_->text()).isEmpty();
}

// Builds a throwaway rule with the same arguments as addRule, only to ask for its preview. Its new
// id is never stored.
std::optional<QString> MapRemoteRulesView::draftPreview() const {
  if (!canAdd()) return std::nullopt;
  auto pattern = PatternInput::normalise(pattern_->text()).toStdString();
  MapRemoteRule rule(newRuleID().toStdString(), pattern, std::string(MapRemoteRule::anyMethod),
                     true, destination_->text().toStdString(), true, true, false);
  auto url = rule.preview(pattern);
  if (!url) return std::nullopt;
  return QString::fromStdString(*url);
}

void MapRemoteRulesView::draftChanged() {
  tintAddButton(add_, canAdd());
  auto preview = draftPreview();
  draftPreview_->setVisible(preview.has_value());
  // The "from" line shows the pattern text as typed, not normalised.
  if (preview) draftPreview_->show(pattern_->text(), *preview);
}

void MapRemoteRulesView::addRule() {
  // Checked again because Enter in the destination field reaches this method even while the button
  // is disabled.
  if (!canAdd()) return;
  // The creation event is logged before the rule is stored.
  Telemetry::log(AnalyticsEvent::ruleCreated(AnalyticsEvent::RuleType::mapRemote));
  MapRemoteRule rule(
      newRuleID().toStdString(), PatternInput::normalise(pattern_->text()).toStdString(),
      std::string(MapRemoteRule::anyMethod), true,
      PatternInput::trimBlanks(destination_->text()).toStdString(), true, true, false);
  document_.update([&](CaptureRules& rules) { rules.mapRemoteRules.push_back(rule); });
  pattern_->clear();
  destination_->clear();
  // Takes focus from whichever child holds it, for example the destination field after Enter, now
  // that both fields are empty.
  if (QWidget* focused = focusWidget()) focused->clearFocus();
}

void MapRemoteRulesView::deleteRule(const QString& id) {
  // Queued so that the card's delete click returns before the refresh can destroy that card; every
  // rule with the id is removed.
  QTimer::singleShot(0, this, [this, id = id.toStdString()] {
    document_.update([&](CaptureRules& rules) {
      std::erase_if(rules.mapRemoteRules, [&](const MapRemoteRule& r) { return r.id == id; });
    });
  });
}

// The ids are collected in model order, and sync is given a factory for new cards and a callback
// that shows rules[index] on each card.
void MapRemoteRulesView::refresh() {
  const auto& rules = document_.rules().mapRemoteRules;
  QStringList ids;
  for (const auto& rule : rules) ids << QString::fromStdString(rule.id);
  cards_.sync(
      ids,
      [this](const QString& id) {
        return new MapRemoteRuleCard(id, document_, [this, id] { deleteRule(id); });
      },
      [&](MapRemoteRuleCard* card, int index) { card->show(rules[index]); });
  // The empty state shows only when there are no rules.
  empty_->setVisible(rules.empty());
}

}  // namespace wirelark
