// Room kit/: the window's view kit. Theme, icons and the small widgets every screen is built from;
// it includes nothing else of the window.
#pragma once

#include <QApplication>
#include <QColor>
#include <QFont>

namespace wirelark {

// The window's colour tokens: one dark palette, sRGB, fully opaque.
struct Palette {
  static QColor bg() { return {10, 18, 32}; }
  static QColor surface() { return {15, 24, 38}; }
  static QColor surfaceHi() { return {22, 33, 47}; }
  static QColor bar() { return {12, 20, 32}; }
  static QColor border() { return {30, 42, 61}; }
  static QColor borderSoft() { return {23, 34, 49}; }
  static QColor text() { return {242, 245, 249}; }
  static QColor textSub() { return {138, 151, 168}; }
  static QColor textDim() { return {125, 139, 156}; }
  static QColor green() { return {34, 197, 94}; }
  static QColor greenDeep() { return {22, 163, 74}; }
  static QColor blue() { return {59, 130, 246}; }
  static QColor ok() { return {34, 197, 94}; }
  static QColor redirect() { return {56, 189, 248}; }
  static QColor warn() { return {245, 158, 11}; }
  static QColor error() { return {239, 68, 68}; }
  static QColor neutral() { return {107, 118, 133}; }
  // Selected rows of the traffic list: deep enough that the cells' own colours read on it.
  static QColor selection() { return {29, 61, 118}; }
};

// WCAG contrast ratio of two opaque colours (1 to 21).
double contrastRatio(const QColor& first, const QColor& second);
// `text` as it stays readable on `background`: unchanged when its contrast reaches `ratio`,
// else lightened toward white (on a dark background) or darkened toward black until it does.
QColor readableOn(const QColor& text, const QColor& background, double ratio = 4.5);

// The system's standard status colours (the status pill and banners use these, not the tokens).
struct SystemColors {
  static QColor green() { return {52, 199, 89}; }
  static QColor orange() { return {255, 149, 0}; }
  static QColor blue() { return {0, 122, 255}; }
  static QColor red() { return {255, 59, 48}; }
};

// The window's text styles: system fonts at fixed point sizes.
struct Fonts {
  static QFont screenTitle();
  static QFont rowTitle();
  static QFont rowSub();
  static QFont badge();
  static QFont label();
  static QFont mono();
  static QFont monoSmall();
  // The platform's smaller text styles the toolbar and banners use.
  static QFont caption();
  static QFont callout();
};

// The system font at a size and weight, and the code font at a size: for the few texts outside
// the styles above.
QFont systemFont(double points, QFont::Weight weight);
QFont monoFont(double points);

// The dark appearance: the Fusion style with a palette built from the tokens.
void applyDarkAppearance(QApplication& application);

}  // namespace wirelark
