/*
 * A flat, blue text button that puts a fixed text on the clipboard when clicked and shows a
 * check-mark confirmation until a single-shot timer puts back the copy label and icon.
 */
#include "app/kit/copy_button.h"

#include <QApplication>
#include <QClipboard>
#include <QPointer>
#include <QTimer>

#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"

namespace wirelark {

CopyButton::CopyButton(QString text, QWidget* parent)
    : QPushButton(parent), text_(std::move(text)) {
  setObjectName("copyButton");
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  QFont font = QApplication::font();
  font.setPointSizeF(12);
  font.setWeight(QFont::DemiBold);
  setFont(font);
  setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 0 2px; } "
                               "QPushButton:disabled { color: %2; }")
                    .arg(Palette::blue().name(), Palette::textDim().name()));
  // An empty text leaves the button disabled, drawn in the dim colour of the style sheet's
  // disabled rule.
  setEnabled(!text_.isEmpty());
  setCopied(false);
  connect(this, &QPushButton::clicked, this, &CopyButton::press);
}

void CopyButton::press() {
  QApplication::clipboard()->setText(text_);
  setCopied(true);
  QPointer<CopyButton> self(this);
  // The timer is tied to this button as its context object and the lambda also checks the
  // QPointer, so a button destroyed before the delay ends is not touched.
  QTimer::singleShot(confirmationMilliseconds, this, [self] {
    if (self) self->setCopied(false);
  });
}

void CopyButton::setCopied(bool copied) {
  copied_ = copied;
  setText(copied ? QStringLiteral("Copied") : QStringLiteral("Copy"));
  setIcon(symbolIcon(copied ? "checkmark" : "doc.on.doc"));
}

}  // namespace wirelark
