#pragma once

#include <QFrame>
#include <QPlainTextEdit>
#include <QString>
#include <string_view>

namespace wirelark {

// A framed block of monospaced, selectable text that never wraps, with an optional column of line
// numbers. The text is split at line feeds only, keeping empty pieces: "a\nb\n" is three lines, the
// last one empty. Inside the body pane it fills the height offered; elsewhere it grows with its
// text up to `maxHeight` and then scrolls.
class CodeBlock : public QFrame {
  Q_OBJECT

 public:
  explicit CodeBlock(QWidget* parent = nullptr);
  CodeBlock(const QString& text, bool numbered, int maxHeight, QWidget* parent = nullptr);

  void setText(const QString& text);
  void setUtf8(std::string_view text);
  QString text() const;
  int lineCount() const;

  bool numbered() const { return numbered_; }
  void setNumbered(bool numbered);
  int maxHeight() const { return maxHeight_; }
  void setMaxHeight(int maxHeight);
  bool fillsHeight() const { return fillsHeight_; }
  void setFillsHeight(bool fills);

  QPlainTextEdit& editor();
  const QPlainTextEdit& editor() const;
  // The number column's width in pixels; 0 while numbers are off.
  int numberColumnWidth() const;
  // With `fits` set, the text's lines (a hex dump's) show whole: the font gets smaller until the
  // widest, as the font lays it out, fits the width, down to a readable floor below which the
  // block scrolls sideways. Off (the default), the font keeps its size.
  void setFitsLines(bool fits);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The widest line in pixels as the text view lays it out; QWIDGETSIZE_MAX for a text too long
  // to measure.
  int widestLine() const;
  // The text's height as the text view lays it out, measured line by line up to `limit` pixels
  // and estimated past it from the lines measured.
  double textHeight(double limit) const;
  // What the block takes around its text view's visible text: frame, margins and padding.
  QSize chrome() const;
  class Editor;
  class NumberColumn;

  void updateGeometryLimits();

  Editor* editor_;
  bool numbered_ = true;
  int maxHeight_ = 380;
  bool fillsHeight_ = false;
};

}  // namespace wirelark
