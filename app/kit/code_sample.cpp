/*
 * A label that shows its text as written in the small monospaced font, wrapped and selectable,
 * stretching across its width on a rounded, padded panel.
 */
#include "app/kit/code_sample.h"

#include "app/kit/theme.h"

namespace wirelark {

CodeSample::CodeSample(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setObjectName("codeSample");
  setFont(Fonts::monoSmall());
  // Plain text, so angle brackets in code are shown rather than read as markup.
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setStyleSheet(QString("QLabel#codeSample { color: %1; background: %2; border-radius: 8px; "
                        "padding: 10px; }")
                    .arg(Palette::text().name(), Palette::surfaceHi().name()));
}

}  // namespace wirelark
