/*
 * Makes a caption label: the text upper-cased and shown as plain text, in a small semibold font
 * with 0.6-point tracking, dimmed through the palette's window-text colour.
 */
#include "app/kit/group_caption.h"

#include "app/kit/theme.h"

namespace wirelark {

GroupCaption::GroupCaption(const QString& text, QWidget* parent) : QLabel(text.toUpper(), parent) {
  setObjectName("groupCaption");
  setTextFormat(Qt::PlainText);
  QFont font = QApplication::font();
  font.setPointSizeF(11);
  font.setWeight(QFont::DemiBold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
  setFont(font);
  auto colours = palette();
  colours.setColor(QPalette::WindowText, Palette::textDim());
  setPalette(colours);
  setContentsMargins(4, 0, 4, 0);
}

}  // namespace wirelark
