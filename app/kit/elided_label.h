#pragma once

#include <QLabel>
#include <QString>

namespace wirelark {

// One line of plain text that ends in "…" where its row gives it less room than the whole text
// needs, rather than being cut mid-letter at the edge; the tooltip then holds the whole text. It
// asks its layout for the whole text's width and accepts as little as a few letters and the "…".
class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(QString text, QWidget* parent = nullptr);

  void setFullText(QString text);
  const QString& fullText() const { return full_; }
  bool isElided() const { return text() != full_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refit();

  QString full_;
};

}  // namespace wirelark
