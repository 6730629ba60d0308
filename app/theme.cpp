/*
 * Defines the program's fonts as point sizes on the application's default font or the system
 * monospace font. It also installs the Fusion style with a dark palette built from the theme's
 * Palette colours.
 */
#include "app/theme.h"

#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>

namespace wirelark {

// Starting from QApplication::font() lets the family follow the desktop; only size and weight
// change.
QFont systemFont(double points, QFont::Weight weight) {
  QFont font = QApplication::font();
  font.setPointSizeF(points);
  font.setWeight(weight);
  return font;
}

// Uses the system's fixed-pitch family at the given size and keeps its default weight.
QFont monoFont(double points) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(points);
  return font;
}

QFont Fonts::screenTitle() { return systemFont(30, QFont::Bold); }
QFont Fonts::rowTitle() { return systemFont(15, QFont::Medium); }
QFont Fonts::rowSub() { return systemFont(12.5, QFont::Normal); }
QFont Fonts::badge() { return systemFont(11, QFont::Bold); }
QFont Fonts::label() { return systemFont(13, QFont::Medium); }
QFont Fonts::mono() { return monoFont(12.5); }
QFont Fonts::monoSmall() { return monoFont(11); }
QFont Fonts::caption() { return systemFont(9, QFont::Normal); }
QFont Fonts::callout() { return systemFont(10.5, QFont::Normal); }

// Fusion draws its controls from the palette, so the colours set below reach every standard
// widget.
void applyDarkAppearance(QApplication& application) {
  application.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette palette;
  palette.setColor(QPalette::Window, Palette::bg());
  palette.setColor(QPalette::WindowText, Palette::text());
  palette.setColor(QPalette::Base, Palette::surface());
  palette.setColor(QPalette::AlternateBase, Palette::surfaceHi());
  palette.setColor(QPalette::ToolTipBase, Palette::surfaceHi());
  palette.setColor(QPalette::ToolTipText, Palette::text());
  palette.setColor(QPalette::PlaceholderText, Palette::textDim());
  palette.setColor(QPalette::Text, Palette::text());
  palette.setColor(QPalette::Button, Palette::surfaceHi());
  palette.setColor(QPalette::ButtonText, Palette::text());
  palette.setColor(QPalette::BrightText, Palette::error());
  palette.setColor(QPalette::Light, Palette::border());
  palette.setColor(QPalette::Midlight, Palette::borderSoft());
  palette.setColor(QPalette::Mid, Palette::border());
  palette.setColor(QPalette::Dark, Palette::bar());
  palette.setColor(QPalette::Shadow, Qt::black);
  palette.setColor(QPalette::Highlight, Palette::blue());
  palette.setColor(QPalette::HighlightedText, Palette::text());
  palette.setColor(QPalette::Link, Palette::blue());
  // The Disabled entries come last because setColor without a group sets every group, which would
  // overwrite them if it came after.
  palette.setColor(QPalette::Disabled, QPalette::Text, Palette::textDim());
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, Palette::textDim());
  palette.setColor(QPalette::Disabled, QPalette::WindowText, Palette::textDim());
  application.setPalette(palette);
}

}  // namespace wirelark
