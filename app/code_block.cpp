/*
 * A read-only monospaced text block in a rounded frame, with an optional column of line numbers
 * painted beside the text. The private Editor, a QPlainTextEdit, reserves viewport margins for
 * padding and for the number column. NumberColumn is a child of the editor placed over that left
 * margin; it asks the editor for its width and for the visible blocks, and it scrolls or repaints
 * whenever the editor requests an update. CodeBlock owns the editor and sizes itself from the line
 * count, either as tall as its text up to a maximum height or expanding to fill its host.
 */
#include "app/code_block.h"

#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>
#include <algorithm>

#include "app/theme.h"

namespace wirelark {

namespace {

// Space in pixels around the text on every side; it is also where the numbers start from the left.
constexpr int padding = 12;
// Gap between the numbers and the text; the number column gives up half of it from its own width.
constexpr int columnGap = 10;

}  // namespace

// Draws the line numbers. It is a child of the editor, so it moves and is destroyed with it.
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
  // The number column is made in the initializer so the connections and the updateMargins call
  // below can already use it.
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
    // A new line count can add a digit, as going from 99 to 100 lines does, which widens the left
    // margin.
    connect(this, &QPlainTextEdit::blockCountChanged, this, [this] { updateMargins(); });
    // A nonzero dy means the text scrolled vertically, so the numbers scroll by the same amount to
    // stay in line; otherwise only the strip beside the changed area is repainted.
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
    // The width is the digit count of the line count times the advance of '9'; for example, 1234
    // lines gives 4 digits. The max with 1 keeps one digit even for an empty document.
    int digits = static_cast<int>(std::to_string(std::max(1, blockCount())).size());
    return fontMetrics().horizontalAdvance(QLatin1Char('9')) * digits;
  }

  void updateMargins() {
    // For example, with padding 12, four digits of 7 px and a gap of 10, the left margin is 12 +
    // 28 + 10 = 50; without numbers it is 12.
    int left = numbered_ ? padding + numberWidth() + columnGap : padding;
    setViewportMargins(left, padding, padding, padding);
    QRect area = contentsRect();
    // The column runs from the frame's content edge to half the gap short of the text, and between
    // the top and bottom padding.
    numbers_->setGeometry(area.left(), area.top() + padding, left - columnGap / 2,
                          area.height() - 2 * padding);
  }

  // Blocks on screen with their top edge in viewport coordinates.
  template <typename Visit>
  void forEachVisibleBlock(Visit visit) {
    // Starts at the first visible block, shifted into viewport coordinates, and stops once a
    // block's top is below the viewport. Blocks wholly above it or hidden are skipped, but their
    // height still moves the running top.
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
    // The base class runs first because the contents rect it lays out is what updateMargins reads.
    QPlainTextEdit::resizeEvent(event);
    updateMargins();
  }

 private:
  NumberColumn* numbers_;
  bool numbered_ = true;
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
  // A one-pixel margin keeps the editor inside the frame's one-pixel border.
  layout->setContentsMargins(1, 1, 1, 1);
  editor_ = new Editor(this);
  layout->addWidget(editor_);
  // Sets the size policy and the height limits before any text is shown.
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
  // Scrolls back to the first line after new text.
  editor_->moveCursor(QTextCursor::Start);
  updateGeometryLimits();
}

void CodeBlock::setUtf8(std::string_view text) {
  // The view's size is passed explicitly, so the text need not end with a null byte.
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

void CodeBlock::setMaxHeight(int maxHeight) {
  maxHeight_ = maxHeight;
  updateGeometryLimits();
}

void CodeBlock::setFillsHeight(bool fills) {
  fillsHeight_ = fills;
  // The block always widens with its host; it grows in height only when it fills.
  setSizePolicy(QSizePolicy::Expanding, fills ? QSizePolicy::Expanding : QSizePolicy::Preferred);
  updateGeometryLimits();
}

void CodeBlock::updateGeometryLimits() {
  // When filling, the block has no height limits; otherwise its maximum is maxHeight_.
  setMaximumHeight(fillsHeight_ ? QWIDGETSIZE_MAX : maxHeight_);
  // Outside the body pane a block is as tall as its text up to its maximum: a scrolling host
  // must not squeeze it.
  setMinimumHeight(fillsHeight_ ? 0 : sizeHint().height());
  updateGeometry();
}

QSize CodeBlock::sizeHint() const {
  int lineHeight = editor_->fontMetrics().lineSpacing();
  // The count is capped at 10000 lines; the +2 covers the top and bottom border. Example: 3 lines
  // at 15 px give 45 + 24 + 2 = 71, so 71 with a maximum of 200, or 120 when filling.
  int content = std::min(lineCount(), 10000) * lineHeight + 2 * padding + 2;
  // The scrollbar's height is added only while it is showing.
  if (editor_->horizontalScrollBar()->isVisible()) {
    content += editor_->horizontalScrollBar()->sizeHint().height();
  }
  int height = fillsHeight_ ? std::max(content, 120) : std::min(content, maxHeight_);
  return {QFrame::sizeHint().width(), height};
}

QSize CodeBlock::minimumSizeHint() const {
  int lineHeight = editor_->fontMetrics().lineSpacing();
  // One line with padding and border, never taller than the maximum height.
  return {80, std::min(maxHeight_, lineHeight + 2 * padding + 2)};
}

}  // namespace wirelark
