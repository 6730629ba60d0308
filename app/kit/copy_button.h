#pragma once

#include <QPushButton>
#include <QString>

namespace wirelark {

// Copies a text to the clipboard and confirms with "Copied" for 1.4 seconds. Disabled while the
// text is empty. A confirmation is never cancelled: a second press within 1.4 s is ended early by
// the first press's reset.
class CopyButton : public QPushButton {
  Q_OBJECT

 public:
  static constexpr int confirmationMilliseconds = 1400;

  explicit CopyButton(QString text, QWidget* parent = nullptr);

  const QString& textToCopy() const { return text_; }
  bool copied() const { return copied_; }

 private:
  void press();
  void setCopied(bool copied);

  QString text_;
  bool copied_ = false;
};

}  // namespace wirelark
