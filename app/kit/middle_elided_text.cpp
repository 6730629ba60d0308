/*
 * Shows read-only, selectable text in at most a set number of wrapped lines, cutting characters
 * from the middle and putting an ellipsis there when the text is too long. Each resize calls
 * refit. refit binary-searches for the longest evenly split head and tail that still fit, records
 * how many characters each keeps, and sets the height to what the document lays out. Copying maps
 * the selection back through those counts, so the clipboard gets the matching part of the full
 * string; the tooltip holds the full string.
 */
#include "app/kit/middle_elided_text.h"

#include <QAbstractTextDocumentLayout>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <cmath>

namespace wirelark {

namespace {

constexpr QChar ellipsis(u'\u2026');

// Breaks at any character, like the edit's own WrapAnywhere mode, so measuring and display agree.
QTextOption wrapping() {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAnywhere);
  return option;
}

}  // namespace

MiddleElidedText::MiddleElidedText(QString text, int maxLines, const QFont& font, QWidget* parent)
    : QPlainTextEdit(parent), full_(std::move(text)), maxLines_(std::max(1, maxLines)) {
  setFont(font);
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setUndoRedoEnabled(false);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAnywhere);
  document()->setDocumentMargin(0);
  setContentsMargins(0, 0, 0, 0);
  setViewportMargins(0, 0, 0, 0);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  QPalette colours = palette();
  colours.setColor(QPalette::Base, Qt::transparent);
  setPalette(colours);
  viewport()->setAutoFillBackground(false);
  setToolTip(full_);
  setPlainText(full_);
  // One line high until the first resize measures the real text.
  setFixedHeight(static_cast<int>(std::ceil(QFontMetricsF(font).lineSpacing())));
}

// Counts wrapped lines but stops once one past the limit is made, so a huge text is never laid out
// in full; the result is at least one.
int MiddleElidedText::lineCount(const QString& text, const QFont& font, qreal width, int limit) {
  QTextLayout layout(text, font);
  layout.setTextOption(wrapping());
  layout.beginLayout();
  int lines = 0;
  while (lines <= limit) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLeadingIncluded(true);
    line.setLineWidth(width);
    ++lines;
  }
  layout.endLayout();
  return std::max(lines, 1);
}

QSize MiddleElidedText::sizeHint() const {
  return {QFontMetrics(font()).horizontalAdvance(full_.left(40)), height()};
}

QSize MiddleElidedText::minimumSizeHint() const { return {0, height()}; }

void MiddleElidedText::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  refit();
}

void MiddleElidedText::refit() {
  int width = viewport()->width();
  // Skips the work when the width equals the last fitted one.
  if (width <= 0 || width == fittedWidth_) return;
  fittedWidth_ = width;
  const QFont& shownFont = font();
  auto fits = [&](const QString& text) {
    return lineCount(text, shownFont, width, maxLines_) <= maxLines_;
  };
  QString shown = full_;
  keptHead_ = -1;
  keptTail_ = 0;
  if (!fits(full_)) {
    // The most characters, split evenly between the start and the end, that still fit.
    auto cut = [&](qsizetype kept, qsizetype& head, qsizetype& tail) {
      head = (kept + 1) / 2;
      tail = kept / 2;
      // Never split a surrogate pair.
      if (head > 0 && full_[head - 1].isHighSurrogate()) --head;
      if (tail > 0 && full_[full_.size() - tail].isLowSurrogate()) --tail;
      return full_.left(head) + ellipsis + full_.right(tail);
    };
    qsizetype low = 0;
    // Kept counts range from 0 to one below the full length, since the whole text has already
    // failed to fit.
    qsizetype high = full_.size() - 1;
    while (low < high) {
      // Rounds up so that low = middle always moves and the loop ends: low 0 and high 5 try 3.
      qsizetype middle = (low + high + 1) / 2;
      qsizetype head = 0;
      qsizetype tail = 0;
      if (fits(cut(middle, head, tail))) {
        low = middle;
      } else {
        high = middle - 1;
      }
    }
    shown = cut(low, keptHead_, keptTail_);
  }
  lines_ = lineCount(shown, shownFont, width, maxLines_);
  if (shown != toPlainText()) setPlainText(shown);
  // As tall as the text view lays the lines out, which is not always the font's nominal line
  // spacing, and a pixel or two to spare: a last line that did not fit whole would let the text
  // scroll.
  const QAbstractTextDocumentLayout& layout = *document()->documentLayout();
  double height = 0;
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    height += layout.blockBoundingRect(block).height();
  }
  setFixedHeight(static_cast<int>(std::ceil(height)) + 2 * frameWidth() + 2);
  verticalScrollBar()->setValue(0);
}

qsizetype MiddleElidedText::fullPosition(qsizetype shown) const {
  if (!isElided() || shown <= keptHead_) return shown;
  // A position after the ellipsis skips the head and the ellipsis, then lands in the kept tail: a
  // 10-character text with head 3 and tail 2 maps shown position 5 to 5 - 3 - 1 + 8 = 9.
  return shown - keptHead_ - 1 + (full_.size() - keptTail_);
}

QMimeData* MiddleElidedText::createMimeDataFromSelection() const {
  QTextCursor cursor = textCursor();
  qsizetype from = fullPosition(cursor.selectionStart());
  qsizetype to = fullPosition(cursor.selectionEnd());
  auto* data = new QMimeData;
  data->setText(full_.mid(from, to - from));
  return data;
}

}  // namespace wirelark
