/*
 * Draws a segmented control: a rounded bar holding one equally stretched Segment button per label,
 * with the selection highlight painted by the bar behind the segments. A click only emits
 * segmentPressed with the segment's index; nothing looks selected until the owner calls
 * showSelection, which marks the segments and starts a 150 ms animation. Each animation step
 * repaints the bar, and highlightRect blends the previous segment's geometry into the new one by
 * the animation's progress.
 */
#include "app/kit/segmented_tabs.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "app/kit/theme.h"

namespace wirelark {

namespace {

// One segment: its label, centred, over the bar's highlight (the bar paints the highlight, so it
// can slide between segments).
class Segment : public QAbstractButton {
 public:
  Segment(const QString& label, QWidget* parent) : QAbstractButton(parent) {
    setText(label);
    QFont font = QApplication::font();
    font.setPointSizeF(13);
    font.setWeight(QFont::DemiBold);
    setFont(font);
    setMinimumHeight(44);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

  void setSelected(bool selected) {
    selected_ = selected;
    update();
  }

  QSize sizeHint() const override {
    QFontMetrics metrics(font());
    // 12 pixels each side of the label; the height is the font's line plus 16, but at least 44 to
    // match the minimum height.
    return {metrics.horizontalAdvance(text()) + 24, std::max(44, metrics.height() + 16)};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    if (!isEnabled()) painter.setOpacity(0.4);
    // A segment paints only its text: the main colour when selected, the secondary one otherwise.
    painter.setPen(selected_ ? Palette::text() : Palette::textSub());
    painter.drawText(rect(), Qt::AlignCenter, text());
  }

 private:
  bool selected_ = false;
};

constexpr int padding = 4;
constexpr double segmentRadius = 9;
constexpr double barRadius = 12;

}  // namespace

SegmentedTabsBar::SegmentedTabsBar(const std::vector<QString>& labels, QWidget* parent)
    : QWidget(parent) {
  setObjectName("segmentedTabs");
  auto* row = new QHBoxLayout(this);
  row->setSpacing(4);
  row->setContentsMargins(padding, padding, padding, padding);
  for (size_t i = 0; i < labels.size(); ++i) {
    auto* segment = new Segment(labels[i], this);
    segment->setObjectName(QStringLiteral("segment%1").arg(i));
    connect(segment, &QAbstractButton::clicked, this,
            [this, i] { emit segmentPressed(static_cast<int>(i)); });
    row->addWidget(segment, 1);
    segments_.push_back(segment);
  }
  animation_.setDuration(150);
  animation_.setEasingCurve(QEasingCurve::OutQuad);
  animation_.setStartValue(0.0);
  animation_.setEndValue(1.0);
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void SegmentedTabsBar::showSelection(std::optional<int> index, bool animated) {
  // The old selection is kept as the slide's starting point; reselecting the same index slides
  // from itself, so nothing moves.
  previous_ = selected_;
  selected_ = index;
  for (size_t i = 0; i < segments_.size(); ++i) {
    static_cast<Segment*>(segments_[i])->setSelected(index && *index == static_cast<int>(i));
  }
  animation_.stop();
  if (animated) {
    animation_.start();
  } else {
    // Without animation the highlight jumps: the animation is not running, so highlightRect draws
    // the target at once.
    animation_.setCurrentTime(animation_.duration());
  }
  update();
}

QRectF SegmentedTabsBar::highlightRect() const {
  if (!selected_) return {};
  QRectF target = segments_[static_cast<size_t>(*selected_)]->geometry();
  // A stopped animation counts as finished, so progress is 1 and only the target is used.
  double progress = animation_.state() == QAbstractAnimation::Running
                        ? animation_.currentValue().toDouble()
                        : 1.0;
  // Without a previous segment, the highlight appears in place; mid-slide, from x 4 to x 108 at
  // progress 0.5 it sits at x 56.
  if (!previous_ || progress >= 1.0) return target;
  QRectF from = segments_[static_cast<size_t>(*previous_)]->geometry();
  auto mix = [progress](double a, double b) { return a + (b - a) * progress; };
  return {mix(from.x(), target.x()), mix(from.y(), target.y()), mix(from.width(), target.width()),
          mix(from.height(), target.height())};
}

void SegmentedTabsBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath bar;
  // The half-pixel inset puts the 1-pixel border on pixel centres inside the widget, so none of it
  // is cut off at the edges.
  bar.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), barRadius, barRadius);
  painter.fillPath(bar, Palette::surface());
  painter.setPen(QPen(Palette::border(), 1));
  painter.drawPath(bar);
  QRectF highlight = highlightRect();
  // An empty rectangle means no selection, and then only the bar is drawn.
  if (!highlight.isEmpty()) {
    QPainterPath selected;
    selected.addRoundedRect(highlight, segmentRadius, segmentRadius);
    painter.fillPath(selected, Palette::surfaceHi());
  }
}

}  // namespace wirelark
