#pragma once

#include <QPlainTextEdit>
#include <QString>

namespace wirelark {

// Selectable text on at most a few lines, wrapped anywhere (an address has few spaces, and its
// lines are best used in full), and
// shortened in the middle with "…" when it would need more: the start and the end of an address
// say the most. The tooltip holds the whole text, and copying a selection that takes in the "…"
// copies what it stands for.
class MiddleElidedText : public QPlainTextEdit {
  Q_OBJECT

 public:
  MiddleElidedText(QString text, int maxLines, const QFont& font, QWidget* parent = nullptr);

  const QString& fullText() const { return full_; }
  QString shownText() const { return toPlainText(); }
  bool isElided() const { return keptHead_ >= 0; }
  int shownLines() const { return lines_; }

  // The lines `text` takes at `width` in `font`, wrapped as this widget wraps; counting stops
  // once it passes `limit`.
  static int lineCount(const QString& text, const QFont& font, qreal width, int limit);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  QMimeData* createMimeDataFromSelection() const override;

 private:
  void refit();
  // A position in the shown text as a position in the whole text: one before the "…" is the
  // same, one after it is past the hidden middle.
  qsizetype fullPosition(qsizetype shown) const;

  QString full_;
  int maxLines_;
  int lines_ = 1;
  qsizetype keptHead_ = -1;  // characters shown before the "…"; -1 when nothing is cut
  qsizetype keptTail_ = 0;
  int fittedWidth_ = -1;
};

}  // namespace wirelark
