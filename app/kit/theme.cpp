/*
 * Sets up the window's dark look and the colour arithmetic it relies on. `DarkStyle` wraps Fusion
 * and paints check-box indicators itself. `applyDarkAppearance` installs it along with a palette
 * built from the `Palette` tokens. The font helpers start from the application font and change
 * only size and weight. `contrastRatio` and `readableOn` apply the WCAG relative-luminance
 * formula, so text colours can be pushed toward white or black until they read on a background.
 */
#include "app/kit/theme.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <algorithm>
#include <cmath>

namespace wirelark {

namespace {

// Fusion with check boxes drawn for a dark window: Fusion outlines an empty box in a shade of the
// window colour, which on this palette cannot be told from the panel behind it.
class DarkStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  // Only check-box indicators, in plain widgets and in item views, are drawn here; every other
  // primitive goes to Fusion.
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element != PE_IndicatorCheckBox && element != PE_IndicatorItemViewItemCheck) {
      QProxyStyle::drawPrimitive(element, option, painter, widget);
      return;
    }
    bool enabled = option->state & State_Enabled;
    bool on = option->state & State_On;
    // `State_NoChange` is the partly checked state, drawn as a dash.
    bool partly = option->state & State_NoChange;
    // Inset by 1.5, then squared on the shorter side around the same centre. Example: a 20×16 rect
    // becomes 17×13, then a 13×13 box.
    QRectF box = QRectF(option->rect).adjusted(1.5, 1.5, -1.5, -1.5);
    qreal side = std::min(box.width(), box.height());
    box = QRectF(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QColor accent = Palette::blue();
    // Checked or partly checked: blue edge and fill. Unchecked: grey edge on the raised surface.
    // When disabled, both drop to 45% alpha.
    QColor edge = on || partly ? accent : Palette::textSub();
    QColor fill = on || partly ? accent : Palette::surfaceHi();
    if (!enabled) {
      edge.setAlphaF(0.45);
      fill.setAlphaF(0.45);
    }
    painter->setPen(QPen(edge, 1.3));
    painter->setBrush(fill);
    painter->drawRoundedRect(box, 3, 3);
    QPen mark(enabled ? QColor(Qt::white) : Palette::textDim(), 1.8);
    mark.setCapStyle(Qt::RoundCap);
    mark.setJoinStyle(Qt::RoundJoin);
    painter->setPen(mark);
    painter->setBrush(Qt::NoBrush);
    if (partly) {
      // The dash spans the middle half of the box at its vertical centre.
      painter->drawLine(QPointF(box.left() + side * 0.25, box.center().y()),
                        QPointF(box.right() - side * 0.25, box.center().y()));
    } else if (on) {
      QPainterPath tick;
      // The tick's three points are fixed fractions of the box side, so it scales with the
      // indicator.
      tick.moveTo(box.left() + side * 0.24, box.top() + side * 0.52);
      tick.lineTo(box.left() + side * 0.43, box.top() + side * 0.71);
      tick.lineTo(box.left() + side * 0.77, box.top() + side * 0.31);
      painter->drawPath(tick);
    }
    // Restores the painter state, so the pen, brush and antialiasing set here do not carry into
    // later drawing.
    painter->restore();
  }
};

}  // namespace

// Starting from the application font keeps the desktop's family; only size and weight are set.
QFont systemFont(double points, QFont::Weight weight) {
  QFont font = QApplication::font();
  font.setPointSizeF(points);
  font.setWeight(weight);
  return font;
}

QFont monoFont(double points) {
  // The platform's fixed-width font, resized.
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

namespace {

// Converts an 8-bit sRGB channel to linear light, using the 0.03928 threshold of the WCAG formula.
double channel(double value) {
  value /= 255.0;
  return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

// Relative luminance: the linear channels weighted 0.2126, 0.7152, 0.0722.
double luminance(const QColor& colour) {
  return 0.2126 * channel(colour.red()) + 0.7152 * channel(colour.green()) +
         0.0722 * channel(colour.blue());
}

}  // namespace

double contrastRatio(const QColor& first, const QColor& second) {
  double a = luminance(first);
  double b = luminance(second);
  // Example: white (1) against black (0) gives 1.05 / 0.05 = 21; a colour against itself gives 1.
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor readableOn(const QColor& text, const QColor& background, double ratio) {
  // 0.18 is about where white and black give equal contrast: 1.05 / (L + 0.05) = (L + 0.05) / 0.05
  // at L ≈ 0.179.
  QColor goal = luminance(background) < 0.18 ? QColor(Qt::white) : QColor(Qt::black);
  QColor mixed = text;
  // Up to twenty 5% steps, each mixed afresh from the original `text`; it stops at the first mix
  // reaching `ratio`. After step 20 the colour is pure white or black. Any mixed result is opaque,
  // since `fromRgbF` gets no alpha.
  for (int step = 1; step <= 20 && contrastRatio(mixed, background) < ratio; ++step) {
    double share = step / 20.0;
    mixed = QColor::fromRgbF(float(text.redF() + (goal.redF() - text.redF()) * share),
                             float(text.greenF() + (goal.greenF() - text.greenF()) * share),
                             float(text.blueF() + (goal.blueF() - text.blueF()) * share));
  }
  return mixed;
}

void applyDarkAppearance(QApplication& application) {
  // Fusion is wrapped by `DarkStyle`, and the application takes ownership of the style.
  application.setStyle(new DarkStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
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
  // The roles above apply to every colour group. Only text in the Disabled group is switched to
  // the dim token.
  palette.setColor(QPalette::Disabled, QPalette::Text, Palette::textDim());
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, Palette::textDim());
  palette.setColor(QPalette::Disabled, QPalette::WindowText, Palette::textDim());
  application.setPalette(palette);
}

}  // namespace wirelark
