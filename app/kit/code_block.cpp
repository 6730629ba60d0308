#include "app/kit/code_block.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/kit/theme.h"

namespace wirelark {

namespace {

constexpr int padding = 12;
constexpr int columnGap = 10;
// The text view may reckon its text this much wider than the widest line: once lines are laid out
// again narrower (a smaller font), it counts each with a few pixels to spare.
constexpr int widthSlack = 8;

}  // namespace

class CodeBlock::NumberColumn : public QWidget {
 public:
  explicit NumberColumn(CodeBlock::Editor& editor);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  CodeBlock::Editor& editor_;
};

class CodeBlock::Editor : public QPlainTextEdit {
 public:
  explicit Editor(QWidget* parent) : QPlainTextEdit(parent), numbers_(new NumberColumn(*this)) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setUndoRedoEnabled(false);
    setFrameShape(QFrame::NoFrame);
    setFont(Fonts::monoSmall());
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    document()->setDocumentMargin(0);
    QPalette colours = palette();
    colours.setColor(QPalette::Base, Palette::surfaceHi());
    colours.setColor(QPalette::Text, Palette::text());
    setPalette(colours);
    connect(this, &QPlainTextEdit::blockCountChanged, this, [this] { updateMargins(); });
    connect(this, &QPlainTextEdit::updateRequest, this, [this](const QRect& rect, int dy) {
      if (dy != 0) {
        numbers_->scroll(0, dy);
      } else {
        numbers_->update(0, rect.y(), numbers_->width(), rect.height());
      }
    });
    updateMargins();
  }

  void setNumbered(bool numbered) {
    numbered_ = numbered;
    numbers_->setVisible(numbered);
    updateMargins();
  }

  int numberWidth() const {
    if (!numbered_) return 0;
    int digits = static_cast<int>(std::to_string(std::max(1, blockCount())).size());
    return fontMetrics().horizontalAdvance(QLatin1Char('9')) * digits;
  }

  // With fitting on, the font shrinks (down to a floor where it stays readable) until the
  // text's widest line fits the width, so fixed-width lines such as a hex dump show whole.
  void setFitsLines(bool fits) {
    fitsLines_ = fits;
    fitFont();
  }

  void fitFont() {
    QFont font = Fonts::monoSmall();
    if (fitsLines_) {
      // The room beside a vertical scroll bar, shown or not: a bar that came and went with the
      // font's size would change the size back and forth.
      double room = contentsRect().width() - 2 * padding - verticalScrollBar()->sizeHint().width();
      if (numbered_) room -= numberWidth() + columnGap;
      room -= widthSlack;
      double needed = widestLine(font);
      if (needed > room && room > 0) {
        // Hinted glyphs do not narrow in proportion to the size: from the proportional guess,
        // smaller steps until the lines measure narrow enough.
        double points = std::floor(font.pointSizeF() * room / needed * 2) / 2;
        font.setPointSizeF(std::max(minimumFitPoints, points));
        while (font.pointSizeF() > minimumFitPoints && widestLine(font) > room) {
          font.setPointSizeF(std::max(minimumFitPoints, font.pointSizeF() - 0.5));
        }
      }
    }
    if (font != this->font()) {
      setFont(font);
      updateMargins();
    }
  }

  // The widest of the text's first lines in `font`, as the text view lays them out (a hex
  // dump's lines are all as wide but its last).
  double widestLine(const QFont& font) const {
    constexpr int measuredLines = 64;
    QFontMetricsF metrics(font);
    double widest = 0;
    int measured = 0;
    for (QTextBlock block = document()->begin(); block.isValid() && measured < measuredLines;
         block = block.next(), ++measured) {
      widest = std::max(widest, metrics.horizontalAdvance(block.text()));
    }
    return widest;
  }

  // The padding around the text and the number column's width beside it.
  QMargins margins() const { return viewportMargins(); }

  void updateMargins() {
    int left = numbered_ ? padding + numberWidth() + columnGap : padding;
    setViewportMargins(left, padding, padding, padding);
    QRect area = contentsRect();
    numbers_->setGeometry(area.left(), area.top() + padding, left - columnGap / 2,
                          area.height() - 2 * padding);
  }

  // Blocks on screen with their top edge in viewport coordinates and their height.
  template <typename Visit>
  void forEachVisibleBlock(Visit visit) {
    QTextBlock block = firstVisibleBlock();
    double top = blockBoundingGeometry(block).translated(contentOffset()).top();
    while (block.isValid() && top <= viewport()->height()) {
      double height = blockBoundingRect(block).height();
      if (block.isVisible() && top + height >= 0) {
        visit(block, static_cast<int>(top), static_cast<int>(std::ceil(height)));
      }
      top += height;
      block = block.next();
    }
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QPlainTextEdit::resizeEvent(event);
    updateMargins();
    if (fitsLines_) fitFont();
  }

 private:
  static constexpr double minimumFitPoints = 7.5;
  NumberColumn* numbers_;
  bool numbered_ = true;
  bool fitsLines_ = false;
};

CodeBlock::NumberColumn::NumberColumn(CodeBlock::Editor& editor)
    : QWidget(&editor), editor_(editor) {}

QSize CodeBlock::NumberColumn::sizeHint() const { return {editor_.numberWidth(), 0}; }

void CodeBlock::NumberColumn::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(editor_.font());
  painter.setPen(Palette::textDim());
  int right = width() - columnGap / 2;
  editor_.forEachVisibleBlock([&](const QTextBlock& block, int top, int height) {
    painter.drawText(padding, top, right - padding, height, Qt::AlignRight | Qt::AlignTop,
                     QString::number(block.blockNumber() + 1));
  });
}

CodeBlock::CodeBlock(QWidget* parent) : QFrame(parent) {
  setObjectName("codeBlock");
  setStyleSheet(QStringLiteral("QFrame#codeBlock { background: %1; border: 1px solid %2; "
                               "border-radius: 10px; }")
                    .arg(Palette::surfaceHi().name(), Palette::border().name()));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(1, 1, 1, 1);
  editor_ = new Editor(this);
  layout->addWidget(editor_);
  setFillsHeight(false);
}

CodeBlock::CodeBlock(const QString& text, bool numbered, int maxHeight, QWidget* parent)
    : CodeBlock(parent) {
  setNumbered(numbered);
  setMaxHeight(maxHeight);
  setText(text);
}

void CodeBlock::setText(const QString& text) {
  QString lines = text;
  // Lines end at the line feed alone; a carriage return before it is not part of the line.
  lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  editor_->setPlainText(lines);
  editor_->moveCursor(QTextCursor::Start);
  editor_->fitFont();
  updateGeometryLimits();
}

void CodeBlock::setUtf8(std::string_view text) {
  setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

QPlainTextEdit& CodeBlock::editor() { return *editor_; }

const QPlainTextEdit& CodeBlock::editor() const { return *editor_; }

QString CodeBlock::text() const { return editor_->toPlainText(); }

int CodeBlock::lineCount() const { return editor_->blockCount(); }

void CodeBlock::setNumbered(bool numbered) {
  numbered_ = numbered;
  editor_->setNumbered(numbered);
}

int CodeBlock::numberColumnWidth() const { return editor_->numberWidth(); }

void CodeBlock::setFitsLines(bool fits) {
  editor_->setFitsLines(fits);
  updateGeometryLimits();
}

void CodeBlock::setMaxHeight(int maxHeight) {
  maxHeight_ = maxHeight;
  updateGeometryLimits();
}

void CodeBlock::setFillsHeight(bool fills) {
  fillsHeight_ = fills;
  setSizePolicy(QSizePolicy::Expanding, fills ? QSizePolicy::Expanding : QSizePolicy::Preferred);
  updateGeometryLimits();
}

void CodeBlock::updateGeometryLimits() {
  setMaximumHeight(fillsHeight_ ? QWIDGETSIZE_MAX : maxHeight_);
  // Outside the body pane a block is as tall as its text up to its maximum: a scrolling host
  // must not squeeze it.
  setMinimumHeight(fillsHeight_ ? 0 : sizeHint().height());
  updateGeometry();
}

int CodeBlock::widestLine() const {
  // Measured for the lines a block can show without scrolling anyway.
  constexpr int measuredLines = 400;
  if (lineCount() > measuredLines) return QWIDGETSIZE_MAX;
  const QTextDocument& document = *editor_->document();
  const QAbstractTextDocumentLayout& layout = *document.documentLayout();
  double widest = 0;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    layout.blockBoundingRect(block);  // lays the block out
    widest = std::max(widest, block.layout()->maximumWidth());
  }
  return static_cast<int>(std::ceil(widest));
}

double CodeBlock::textHeight(double limit) const {
  const QTextDocument& document = *editor_->document();
  const QAbstractTextDocumentLayout& layout = *document.documentLayout();
  double height = 0;
  int measured = 0;
  QTextBlock block = document.begin();
  for (; block.isValid() && height <= limit; block = block.next(), ++measured) {
    height += layout.blockBoundingRect(block).height();
  }
  if (block.isValid() && measured > 0) {
    height += height / measured * (document.blockCount() - measured);
  }
  return height;
}

QSize CodeBlock::chrome() const {
  QMargins margins = layout()->contentsMargins() + editor_->margins();
  int viewFrame = 2 * editor_->frameWidth();
  return {width() - contentsRect().width() + margins.left() + margins.right() + viewFrame,
          height() - contentsRect().height() + margins.top() + margins.bottom() + viewFrame};
}

QSize CodeBlock::sizeHint() const {
  QSize around = chrome();
  // Lines are as tall as the text view lays them out, which is not always the font's nominal
  // line spacing; and the view offers a scroll bar until it is a pixel taller than its text.
  int content = around.height() + static_cast<int>(std::ceil(textHeight(maxHeight_))) + 1;
  // A line wider than the block brings the sideways scroll bar, which takes height of its own.
  int room = width() - around.width();
  if (editor_->horizontalScrollBar()->isVisible() || widestLine() + widthSlack > room) {
    content += editor_->horizontalScrollBar()->sizeHint().height();
  }
  int height = fillsHeight_ ? std::max(content, 120) : std::min(content, maxHeight_);
  return {QFrame::sizeHint().width(), height};
}

void CodeBlock::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  // The width decides whether a sideways scroll bar takes height.
  if (!fillsHeight_ && event->size().width() != event->oldSize().width()) {
    updateGeometryLimits();
  }
}

QSize CodeBlock::minimumSizeHint() const {
  const QTextDocument& document = *editor_->document();
  int lineHeight = static_cast<int>(
      std::ceil(document.documentLayout()->blockBoundingRect(document.begin()).height()));
  return {80, std::min(maxHeight_, chrome().height() + lineHeight + 1)};
}

}  // namespace wirelark
