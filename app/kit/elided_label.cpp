#include "app/kit/elided_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <algorithm>

namespace wirelark {

namespace {

// The least a shortened text shows: a few letters and the mark, so that it still says something.
constexpr int keptCharacters = 3;

}  // namespace

ElidedLabel::ElidedLabel(QString text, QWidget* parent) : QLabel(parent) {
  // Captured text (reason phrases, application names) is shown as the characters it is.
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setFullText(std::move(text));
}

void ElidedLabel::setFullText(QString text) {
  full_ = std::move(text);
  QLabel::setText(full_);
  updateGeometry();
  refit();
}

QSize ElidedLabel::sizeHint() const {
  QFontMetrics metrics(font());
  QMargins margins = contentsMargins();
  return QSize(metrics.horizontalAdvance(full_) + 2 * margin() + margins.left() + margins.right(),
               QLabel::sizeHint().height());
}

QSize ElidedLabel::minimumSizeHint() const {
  QFontMetrics metrics(font());
  QString least = full_.left(keptCharacters);
  if (least.size() < full_.size()) least += QChar(0x2026);
  QMargins margins = contentsMargins();
  int width = metrics.horizontalAdvance(least) + 2 * margin() + margins.left() + margins.right();
  return QSize(std::min(width, sizeHint().width()), sizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  refit();
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    updateGeometry();
    refit();
  }
}

void ElidedLabel::refit() {
  int room = contentsRect().width() - 2 * margin();
  QFontMetrics metrics(font());
  QString shown = metrics.horizontalAdvance(full_) <= room
                      ? full_
                      : metrics.elidedText(full_, Qt::ElideRight, room);
  if (shown != text()) QLabel::setText(shown);
  // The whole text on hover where it is shortened; a tooltip of the label's own otherwise.
  QString tip = shown == full_ ? QString() : full_;
  if (toolTip() != tip) setToolTip(tip);
}

}  // namespace wirelark
