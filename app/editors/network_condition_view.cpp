/*
 * Builds the Network Condition screen from its parts: preset radio rows, ladder spin boxes wrapped
 * in rate and latency steppers, and a host pattern list. Every user action goes through edit,
 * which tries the change on a copy of the rules and writes to the RulesDocument only when the
 * network condition would differ. Writes return through rulesChanged into refresh. Refresh alone
 * sets the toggle, the selected preset, the stepper values and the notes from the model, so
 * widgets hold no state of their own across an edit.
 */
#include "app/editors/network_condition_view.h"

#include <QHBoxLayout>
#include <QLineEdit>

#include "app/editors/rules_document.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/onboarding/analytics_event.h"
#include "app/onboarding/telemetry.h"

namespace wirelark {

namespace {

// Stepper labels and preset figures both format rates here, so the two read alike.
QString rateText(int64_t kbps) { return QString::fromStdString(NetworkPreset::rate(kbps)); }

// An info line for the How this behaves card: the icon is held to the top and moved 2 px down, and
// the text takes the remaining width.
QWidget* note(const QString& text) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  auto* icon = new QLabel;
  icon->setPixmap(symbolIcon("info.circle.fill").pixmap(12, 12));
  icon->setContentsMargins(0, 2, 0, 0);
  layout->addWidget(icon, 0, Qt::AlignTop);
  layout->addWidget(makeText(text, Fonts::rowSub(), Palette::textSub()), 1);
  return row;
}

QLabel* valueLabel() { return makeText({}, Fonts::monoSmall(), Palette::blue(), false); }

// Installs the layout on owner itself: title over value, stretched on the left, then 8 px, then
// the spin box at the right edge.
QHBoxLayout* stepperRow(QWidget* owner, QLabel* title, QLabel* value, LadderSpinBox* spin) {
  auto* row = new QHBoxLayout(owner);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  auto* labels = new QVBoxLayout;
  labels->setSpacing(2);
  labels->addWidget(title);
  labels->addWidget(value);
  row->addLayout(labels, 1);
  row->addSpacing(8);
  row->addWidget(spin);
  return row;
}

}  // namespace

PresetRow::PresetRow(const NetworkPreset& preset, QWidget* parent)
    : QPushButton(parent),
      preset_(preset),
      radio_(new QLabel),
      title_(makeText(QString::fromStdString(preset.title), Fonts::rowTitle(), Palette::textSub(),
                      false)),
      figures_(makeText(rateText(preset.downloadKbps) + QString::fromUtf8(" · ") +
                            QString::number(preset.latencyMs) + " ms",
                        Fonts::monoSmall(), Palette::textDim(), false)) {
  // Height-for-width lets the wrapping detail line grow the row; the style sheet removes the
  // button's own frame and background so only the labels draw.
  setFlat(true);
  setCheckable(true);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setStyleSheet("QPushButton { border: none; text-align: left; background: transparent; }");
  setAccessibleName(QString::fromStdString(preset.title));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 4, 0, 4);
  row->setSpacing(10);
  row->addWidget(radio_, 0, Qt::AlignVCenter);
  auto* labels = new QVBoxLayout;
  labels->setSpacing(2);
  auto* top = new QHBoxLayout;
  top->setSpacing(8);
  top->addWidget(title_);
  top->addWidget(figures_);
  top->addStretch(1);
  labels->addLayout(top);
  labels->addWidget(
      makeText(QString::fromStdString(preset.detail), Fonts::rowSub(), Palette::textDim()));
  row->addLayout(labels, 1);
  row->addSpacing(4);
  // Labels ignore the mouse, so a click anywhere on the row reaches the button.
  for (auto* child : findChildren<QLabel*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
  // Starts unselected; refresh marks the preset that the rules name.
  setSelected(false);
}

void PresetRow::setSelected(bool selected) {
  setChecked(selected);
  radio_->setPixmap(symbolIcon(selected ? "largecircle.fill.circle" : "circle").pixmap(16, 16));
  title_->setStyleSheet(
      QString("color: %1;").arg((selected ? Palette::text() : Palette::textSub()).name()));
}

// The hint's height is asked for at the hint width, so a row grows with its detail text but is
// never shorter than 44 px.
QSize PresetRow::sizeHint() const {
  int width = layout()->totalSizeHint().width();
  return {width, heightForWidth(width)};
}

QSize PresetRow::minimumSizeHint() const {
  return {layout()->totalMinimumSize().width(), minimumRowHeight};
}

int PresetRow::heightForWidth(int width) const {
  // Not the layout's width-free size hint: for a short wrapping text that is a narrow guess
  // several lines tall, which made rows with short details taller than the rest.
  return std::max(minimumRowHeight, layout()->totalHeightForWidth(width));
}

// The ladder is kept as a span, so its array must outlive the box; the steppers pass their static
// constexpr ladders. With a read-only line edit, the arrows are the only way to change the value.
LadderSpinBox::LadderSpinBox(std::span<const int64_t> ladder, QWidget* parent)
    : QAbstractSpinBox(parent), ladder_(ladder) {
  setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  lineEdit()->setReadOnly(true);
  setFixedWidth(48);
}

// Expects an ascending ladder. On the rate ladder, 300 goes to 500, 500 goes to 780, and 100000
// stays at 100000 because nothing lies above it.
int64_t LadderSpinBox::stepUp(std::span<const int64_t> ladder, int64_t value) {
  for (int64_t entry : ladder) {
    if (entry > value) return entry;
  }
  return ladder.back();
}

// Searches from the top: 300 goes to 240, 240 goes to 100, and 0 stays 0. A value between rungs
// lands on a rung in either direction.
int64_t LadderSpinBox::stepDown(std::span<const int64_t> ladder, int64_t value) {
  for (auto it = ladder.rbegin(); it != ladder.rend(); ++it) {
    if (*it < value) return *it;
  }
  return 0;
}

// One rung per step, so -2 from a latency of 500 gives 400, then 200. Only the signal is sent
// here; the label changes when refresh calls show.
void LadderSpinBox::stepBy(int steps) {
  for (int i = 0; i < std::abs(steps); ++i) {
    value_ = steps > 0 ? stepUp(ladder_, value_) : stepDown(ladder_, value_);
  }
  // Written even at an end of the ladder: an unchanged value leaves the rules as they are.
  emit stepped(value_);
}

RateStepper::RateStepper(const QString& title, QWidget* parent)
    : QWidget(parent), title_(title), value_(valueLabel()), spin_(new LadderSpinBox(ladder)) {
  stepperRow(this, makeText(title, Fonts::rowTitle(), Palette::text(), false), value_, spin_);
  setAccessibleName(title + " speed");
  connect(spin_, &LadderSpinBox::stepped, this, &RateStepper::stepped);
}

// Also sets the spin box, so the next arrow press steps from the value the rules hold.
void RateStepper::show(int64_t kbps) {
  spin_->setValue(kbps);
  value_->setText(rateText(kbps));
  setAccessibleDescription(value_->text());
}

LatencyStepper::LatencyStepper(QWidget* parent)
    : QWidget(parent), value_(valueLabel()), spin_(new LadderSpinBox(ladder)) {
  stepperRow(this, makeText("Latency", Fonts::rowTitle(), Palette::text(), false), value_, spin_);
  setAccessibleName("Latency");
  connect(spin_, &LadderSpinBox::stepped, this, &LatencyStepper::stepped);
}

// Zero reads as none both on screen and for accessibility.
void LatencyStepper::show(int64_t milliseconds) {
  spin_->setValue(milliseconds);
  value_->setText(milliseconds == 0 ? QString("none")
                                    : QString::number(milliseconds) + " ms round trip");
  setAccessibleDescription(milliseconds == 0 ? QString("none")
                                             : QString::number(milliseconds) + " milliseconds");
}

NetworkConditionView::NetworkConditionView(RulesDocument& document, QWidget* parent)
    : RuleScreen("Network Condition", "Test on a slow link without leaving your desk.", document,
                 parent),
      toggle_(new QCheckBox),
      status_(makeText({}, Fonts::rowSub(), Palette::textSub())),
      sections_(new QWidget),
      download_(new RateStepper("Download")),
      upload_(new RateStepper("Upload")),
      latency_(new LatencyStepper),
      customNote_(
          makeText("Custom values — no preset selected.", Fonts::rowSub(), Palette::textDim())),
      applyLine_(makeText({}, Fonts::rowSub(), Palette::textSub())),
      hosts_(new PatternListEditor(
          "api.example.com", Palette::blue(), document,
          [](CaptureRules & r) -> auto& { return r.networkCondition.hostPatterns; })) {
  // The switch card sits outside sections_, so the toggle stays reachable when throttling is off
  // and the sections are hidden.
  auto* switchCard = new RuleCard(0, 16);
  auto* switchRow = new QHBoxLayout;
  switchRow->setContentsMargins(0, 4, 0, 4);
  auto* labels = new QVBoxLayout;
  labels->setSpacing(2);
  labels->addWidget(makeText("Throttle traffic", Fonts::rowTitle(), Palette::text()));
  labels->addWidget(status_);
  switchRow->addLayout(labels, 1);
  toggle_->setAccessibleName("Throttle traffic");
  switchRow->addWidget(toggle_, 0, Qt::AlignVCenter);
  switchCard->contentLayout()->addLayout(switchRow);
  content()->addWidget(switchCard);

  auto* sectionsColumn = new QVBoxLayout(sections_);
  sectionsColumn->setContentsMargins(0, 0, 0, 0);
  sectionsColumn->setSpacing(10);
  auto group = [&](const QString& caption, QWidget* card) {
    sectionsColumn->addWidget(new GroupCaption(caption));
    sectionsColumn->addWidget(card);
  };
  auto* presetCard = new RuleCard(4, 16);
  const auto& all = NetworkPreset::all();
  // Dividers go only between preset rows: three presets give two dividers.
  for (size_t i = 0; i < all.size(); ++i) {
    auto* row = new PresetRow(all[i]);
    presets_.push_back(row);
    presetCard->contentLayout()->addWidget(row);
    if (i + 1 < all.size()) presetCard->contentLayout()->addWidget(new HDivider);
    // The preset is captured by value. Clicking the already selected row applies the same values
    // again, which edit turns into no write.
    connect(row, &QPushButton::clicked, this, [this, preset = all[i]] {
      edit([&](NetworkCondition& condition) { condition.apply(preset); });
    });
  }
  group("Preset", presetCard);

  auto* tuning = new RuleCard(14, 16);
  tuning->contentLayout()->addWidget(download_);
  tuning->contentLayout()->addWidget(upload_);
  tuning->contentLayout()->addWidget(latency_);
  tuning->contentLayout()->addWidget(customNote_);
  group("Fine tuning", tuning);
  // Each step writes only its own field. Whether the result counts as custom is decided by
  // NetworkCondition and shown by refresh.
  connect(download_, &RateStepper::stepped, this,
          [this](qint64 v) { edit([v](NetworkCondition& c) { c.downloadKbps = v; }); });
  connect(upload_, &RateStepper::stepped, this,
          [this](qint64 v) { edit([v](NetworkCondition& c) { c.uploadKbps = v; }); });
  connect(latency_, &LatencyStepper::stepped, this,
          [this](qint64 v) { edit([v](NetworkCondition& c) { c.latencyMs = v; }); });

  auto* applyCard = new RuleCard(10, 16);
  applyCard->contentLayout()->addWidget(applyLine_);
  applyCard->contentLayout()->addWidget(hosts_);
  group("Apply to", applyCard);

  auto* how = new RuleCard(10, 16);
  how->contentLayout()->addWidget(
      note("Limits are per connection, so one request takes as long as it "
           "would on that link no matter what else is going on."));
  how->contentLayout()->addWidget(
      note("Latency is a round trip, split evenly between sending and receiving."));
  how->contentLayout()->addWidget(
      note("Takes effect on connections opened after you change it. An app "
           "already mid-download keeps its current speed."));
  group("How this behaves", how);
  content()->addWidget(sections_);
  content()->addWidget(new RulesApplyWarning);

  // Uses clicked, not toggled: refresh sets the check with setChecked, which does not emit
  // clicked, so the model's own update never returns as a new edit. Telemetry runs after the edit,
  // so it reads the preset that is in force.
  connect(toggle_, &QCheckBox::clicked, this, [this](bool on) {
    edit([on](NetworkCondition& c) { c.enabled = on; });
    if (on) {
      Telemetry::log(
          AnalyticsEvent::networkConditionEnabled(document_.rules().networkCondition.presetID));
    }
  });
  // Any change to the rules, made here or elsewhere, redraws the screen; the direct call fills the
  // widgets before the first show.
  connect(&document_, &RulesDocument::rulesChanged, this, &NetworkConditionView::refresh);
  refresh();
}

void NetworkConditionView::edit(const std::function<void(NetworkCondition&)>& change) {
  // An edit that leaves the condition as it was (a preset chosen again, a step at a ladder's end)
  // writes nothing.
  CaptureRules edited = document_.rules();
  // change runs twice: here on a copy, then on the live rules inside update. It must therefore
  // give the same result both times; the write applies to the rules as they are at that moment,
  // not to this copy.
  change(edited.networkCondition);
  if (edited.networkCondition == document_.rules().networkCondition) return;
  document_.update([&](CaptureRules& rules) { change(rules.networkCondition); });
}

// Linear search by preset id; returns nullptr when no row carries that id.
PresetRow* NetworkConditionView::presetRow(const QString& id) const {
  for (auto* row : presets_) {
    if (QString::fromStdString(row->preset().id) == id) return row;
  }
  return nullptr;
}

void NetworkConditionView::refresh() {
  const auto& condition = document_.rules().networkCondition;
  toggle_->setChecked(condition.enabled);
  status_->setText(condition.enabled ? QString::fromStdString(condition.summary())
                                     : QString("Connections run at full speed."));
  // Off hides the sections; the stored values stay and show again when switched back on.
  sections_->setVisible(condition.enabled);
  // A custom condition marks no radio, and the custom note shows instead.
  bool custom = condition.isCustom();
  for (auto* row : presets_) row->setSelected(!custom && row->preset().id == condition.presetID);
  download_->show(condition.downloadKbps);
  upload_->show(condition.uploadKbps);
  latency_->show(condition.latencyMs);
  customNote_->setVisible(custom);
  applyLine_->setText(condition.hostPatterns.empty()
                          ? "All traffic. Add a host below to throttle only that one."
                          : "Only the hosts listed here.");
}

}  // namespace wirelark
