#include "app/kit/code_block.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/kit/theme.h"

namespace wirelark {

namespace {

constexpr int padding = 12;
constexpr int columnGap = 10;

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

  // With `columns` set, the font shrinks (down to a floor where it stays readable) until that
  // many characters fit the width, so fixed-width lines such as a hex dump show whole.
  void setFitColumns(int columns) {
    fitColumns_ = columns;
    fitFont();
  }

  void fitFont() {
    QFont font = Fonts::monoSmall();
    if (fitColumns_ > 0) {
      int scrollBar = verticalScrollBar()->isVisible() ? verticalScrollBar()->width() : 0;
      double room = contentsRect().width() - 2 * padding - scrollBar;
      if (numbered_) room -= numberWidth() + columnGap;
      double needed = fitColumns_ * QFontMetricsF(font).horizontalAdvance(QLatin1Char('0'));
      if (needed > room && room > 0) {
        double points = std::floor(font.pointSizeF() * room / needed * 2) / 2;
        font.setPointSizeF(std::max(minimumFitPoints, points));
      }
    }
    if (font != this->font()) {
      setFont(font);
      updateMargins();
    }
  }

  void updateMargins() {
    int left = numbered_ ? padding + numberWidth() + columnGap : padding;
    setViewportMargins(left, padding, padding, padding);
    QRect area = contentsRect();
    numbers_->setGeometry(area.left(), area.top() + padding, left - columnGap / 2,
                          area.height() - 2 * padding);
  }

  // Blocks on screen with their top edge in viewport coordinates.
  template <typename Visit>
  void forEachVisibleBlock(Visit visit) {
    QTextBlock block = firstVisibleBlock();
    double top = blockBoundingGeometry(block).translated(contentOffset()).top();
    while (block.isValid() && top <= viewport()->height()) {
      double height = blockBoundingRect(block).height();
      if (block.isVisible() && top + height >= 0) visit(block, static_cast<int>(top));
      top += height;
      block = block.next();
    }
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QPlainTextEdit::resizeEvent(event);
    updateMargins();
    if (fitColumns_ > 0) fitFont();
  }

 private:
  static constexpr double minimumFitPoints = 7.5;
  NumberColumn* numbers_;
  bool numbered_ = true;
  int fitColumns_ = 0;
};

CodeBlock::NumberColumn::NumberColumn(CodeBlock::Editor& editor)
    : QWidget(&editor), editor_(editor) {}

QSize CodeBlock::NumberColumn::sizeHint() const { return {editor_.numberWidth(), 0}; }

void CodeBlock::NumberColumn::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(editor_.font());
  painter.setPen(Palette::textDim());
  int right = width() - columnGap / 2;
  int lineHeight = editor_.fontMetrics().height();
  editor_.forEachVisibleBlock([&](const QTextBlock& block, int top) {
    painter.drawText(padding, top, right - padding, lineHeight, Qt::AlignRight | Qt::AlignTop,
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

void CodeBlock::setFitColumns(int columns) {
  editor_->setFitColumns(columns);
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
  QFontMetrics metrics(editor_->font());
  int widest = 0;
  for (const auto& line : text().split(QLatin1Char('\n'))) {
    widest = std::max(widest, metrics.horizontalAdvance(line));
  }
  return widest;
}

QSize CodeBlock::sizeHint() const {
  int lineHeight = editor_->fontMetrics().lineSpacing();
  // A little more than the lines themselves: the text view wants a few pixels of its own before
  // it stops offering a scroll bar.
  int content = std::min(lineCount(), 10000) * lineHeight + 2 * padding + 2 + 4;
  // A line wider than the block brings the sideways scroll bar, which takes height of its own.
  int room = width() - 2 - 2 * padding - (numbered_ ? numberColumnWidth() + columnGap : 0);
  if (editor_->horizontalScrollBar()->isVisible() || widestLine() > room) {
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
  int lineHeight = editor_->fontMetrics().lineSpacing();
  return {80, std::min(maxHeight_, lineHeight + 2 * padding + 2)};
}

}  // namespace wirelark
