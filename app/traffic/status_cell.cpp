/*
 * Decides and draws the compact status shown for one captured exchange. StatusCell::of picks a
 * shape from the transaction: a coloured status code, a Pill badge, an icon-and-word label, or a
 * spinner, together with its text, symbol, colour and tooltip. sizeHint and paint then measure and
 * draw that choice using shared fonts and spacing constants. Pill works both as a fixed-size
 * widget and, through its static sizeFor and paint, as a drawing routine that StatusCell reuses,
 * so both look and measure alike. widestWordWidth measures every word that is not a code, so a
 * column can be sized to show each one whole.
 */
#include "app/traffic/status_cell.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "app/kit/display_format.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/traffic/transaction_presentation.h"

namespace wirelark {

namespace {

// Spacing in pixels: the padding inside a pill, the gap between a pill's symbol and its text, the
// gap between a label's symbol and its word, and the spinner's square side.
constexpr int pillPaddingX = 5;
constexpr int pillPaddingY = 1;
constexpr int pillGap = 3;
constexpr int labelGap = 4;
constexpr int spinnerSize = 12;

// Symbols are two pixels shorter than the font's line height, so they fit inside a line of text.
// Pill and label both use this for width and for drawing.
int symbolSize(const QFont& font) { return QFontMetrics(font).height() - 2; }

// An absent explanation becomes an empty QString, which StatusCell treats as no tooltip.
QString qstring(const std::optional<std::string>& text) {
  return text ? QString::fromStdString(*text) : QString();
}

}  // namespace

Pill::Pill(QString text, std::string_view symbol, QColor tint, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), symbol_(symbol), tint_(tint) {
  // Fixed in both directions, so layouts give the widget exactly its sizeHint, which is the
  // painted badge size.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Half a point below the caption size and demi-bold. sizeFor and paint both call this, so
// measuring and drawing agree.
QFont Pill::font() {
  QFont font = Fonts::caption();
  font.setPointSizeF(font.pointSizeF() - 0.5);
  font.setWeight(QFont::DemiBold);
  return font;
}

// Width is the text's advance plus padding on both sides, plus the symbol and its gap when a
// symbol is named. Height is one text line plus vertical padding. For example, a 40 px word with a
// symbol in a font 14 px high gives 40 + 10 + 12 + 3 = 65 wide and 14 + 2 = 16 high.
QSize Pill::sizeFor(const QString& text, std::string_view symbol) {
  QFontMetrics metrics(font());
  int width = metrics.horizontalAdvance(text) + 2 * pillPaddingX;
  if (!symbol.empty()) width += symbolSize(font()) + pillGap;
  return {width, metrics.height() + 2 * pillPaddingY};
}

QSize Pill::sizeHint() const { return sizeFor(text_, symbol_); }

void Pill::paint(QPainter& painter, QPoint origin, const QString& text, std::string_view symbol,
                 const QColor& tint) {
  QSize size = sizeFor(text, symbol);
  QRect box(origin.x(), origin.y() - size.height() / 2, size.width(), size.height());
  // save and restore leave the caller's pen, brush, font and hints as they were, since
  // StatusCell::paint draws through a painter that the caller keeps using.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QColor fill = tint;
  // The background is the tint at 15% opacity; the text below uses the full tint.
  fill.setAlphaF(0.15);
  painter.setBrush(fill);
  // A radius of half the height rounds the ends fully into a capsule.
  qreal radius = box.height() / 2.0;
  painter.drawRoundedRect(QRectF(box), radius, radius);
  int x = box.left() + pillPaddingX;
  if (!symbol.empty()) {
    int side = symbolSize(font());
    QPixmap image = symbolIcon(symbol).pixmap(side, side);
    painter.drawPixmap(x, box.center().y() - side / 2 + 1, image);
    x += side + pillGap;
  }
  painter.setFont(font());
  painter.setPen(tint);
  // The text runs from just after the symbol, or the left padding, to the box's right edge, and is
  // centred vertically.
  painter.drawText(QRect(x, box.top(), box.right() - x, box.height()), Qt::AlignVCenter, text);
  painter.restore();
}

void Pill::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The left edge is 0 and the badge is centred on the widget's own height, so the fixed-size
  // widget is exactly filled by the badge.
  paint(painter, QPoint(0, height() / 2), text_, symbol_, tint_);
}

// The ranges are inclusive. Codes below 200, including zero and negatives, take the secondary text
// colour. For example, 404 gives orange, while 503 and 600 both give red.
QColor StatusCell::tint(int64_t code) {
  if (code >= 200 && code <= 299) return SystemColors::green();
  if (code >= 300 && code <= 399) return SystemColors::blue();
  if (code >= 400 && code <= 499) return SystemColors::orange();
  if (code >= 500) return SystemColors::red();
  return Palette::textSub();
}

// The checks run in a fixed priority. A received status code wins over everything, then a pinning
// rejection, a block, a tunnelled or failed state and a breakpoint pause. Only when none apply
// does the running exchange get the spinner.
StatusCell StatusCell::of(const Transaction& transaction, bool rootTrusted) {
  // Both lambdas ask TransactionPresentation for the tooltip. explanation leaves it empty when
  // there is none; explanationOr puts the given fallback text in its place.
  auto explanation = [&] {
    return qstring(TransactionPresentation::explanation(transaction, rootTrusted));
  };
  auto explanationOr = [&](const char* fallback) {
    auto text = TransactionPresentation::explanation(transaction, rootTrusted);
    return text ? QString::fromStdString(*text) : QString::fromUtf8(fallback);
  };
  // The code shape carries no symbol or tooltip. Its text is the decimal code and its colour comes
  // from tint.
  if (transaction.statusCode) {
    return {Shape::code,
            QString::fromStdString(DisplayFormat::decimal(*transaction.statusCode)),
            {},
            tint(*transaction.statusCode),
            {}};
  }
  if (transaction.isPinningRejected()) {
    if (TransactionPresentation::refusedForItsOwnStore(transaction, rootTrusted)) {
      // Not pinning: the client's own store lacks the root. In the colour of the notice.
      return {Shape::pill, "Untrusted", "lock.trianglebadge.exclamationmark",
              SystemColors::orange(), explanation()};
    }
    // When the client's own store did not refuse the connection, rootTrusted picks the wording:
    // "Pinned" in orange when the root is trusted, "Untrusted" in red when it is not.
    return {Shape::pill, rootTrusted ? "Pinned" : "Untrusted", "lock.trianglebadge.exclamationmark",
            rootTrusted ? SystemColors::orange() : SystemColors::red(), explanation()};
  }
  if (transaction.isBlocked()) {
    return {Shape::pill, "Blocked", "hand.raised.fill", SystemColors::orange(),
            explanationOr("Blocked")};
  }
  if (transaction.state == Transaction::State::tunnelled) {
    return {Shape::label, "Encrypted", "lock.fill", Palette::textSub(),
            explanationOr("Passed through without being read.")};
  }
  if (transaction.state == Transaction::State::failed) {
    return {Shape::label, "Failed", "exclamationmark.triangle.fill", SystemColors::red(),
            explanationOr("Failed")};
  }
  // A paused exchange gets no tooltip.
  if (transaction.isBreakpointPaused()) {
    return {Shape::pill, "Paused", "pause.fill", SystemColors::orange(), {}};
  }
  return {Shape::spinner, {}, {}, Palette::textSub(), {}};
}

int StatusCell::widestWordWidth() {
  // The words `of` above gives, in their shapes; colours and tooltips take no room.
  const StatusCell words[] = {
      {Shape::pill, "Pinned", "lock.trianglebadge.exclamationmark", {}, {}},
      {Shape::pill, "Untrusted", "lock.trianglebadge.exclamationmark", {}, {}},
      {Shape::pill, "Blocked", "hand.raised.fill", {}, {}},
      {Shape::label, "Encrypted", "lock.fill", {}, {}},
      {Shape::label, "Failed", "exclamationmark.triangle.fill", {}, {}},
      {Shape::pill, "Paused", "pause.fill", {}, {}},
  };
  int widest = 0;
  // Each entry's sizeHint goes through the same measure that paint uses for its shape, so the
  // maximum matches the drawn widths.
  for (const auto& word : words) widest = std::max(widest, word.sizeHint().width());
  return widest;
}

// The caption size in demi-bold; sizeHint and paint share it for the code shape.
QFont StatusCell::codeFont() {
  QFont font = Fonts::caption();
  font.setWeight(QFont::DemiBold);
  return font;
}

QFont StatusCell::labelFont() { return Fonts::caption(); }

// Each shape's size matches what paint draws: a code is its text's size, a pill defers to
// Pill::sizeFor, a label is symbol plus gap plus word by one line, and the spinner is a fixed
// square.
QSize StatusCell::sizeHint() const {
  switch (shape) {
    case Shape::code:
      return QFontMetrics(codeFont()).size(0, text);
    case Shape::pill:
      return Pill::sizeFor(text, symbol);
    case Shape::label: {
      QFontMetrics metrics(labelFont());
      return {symbolSize(labelFont()) + labelGap + metrics.horizontalAdvance(text),
              metrics.height()};
    }
    case Shape::spinner:
      return {spinnerSize, spinnerSize};
  }
  // Reached only if shape holds a value outside the four enumerators; it then returns an empty
  // size.
  return {};
}

void StatusCell::paint(QPainter& painter, const QRect& rect, int phase) const {
  painter.save();
  // Every shape starts at the rect's left edge and is centred vertically on its middle row.
  int middle = rect.center().y();
  switch (shape) {
    case Shape::code:
      painter.setFont(codeFont());
      painter.setPen(colour);
      painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter, text);
      break;
    case Shape::pill:
      Pill::paint(painter, QPoint(rect.left(), middle), text, symbol, colour);
      break;
    case Shape::label: {
      int side = symbolSize(labelFont());
      painter.drawPixmap(rect.left(), middle - side / 2, symbolIcon(symbol).pixmap(side, side));
      painter.setFont(labelFont());
      painter.setPen(colour);
      // A column squeezed below its width shortens the word with "…" rather than cut a letter.
      QRect room = rect.adjusted(side + labelGap, 0, 0, 0);
      painter.drawText(room, Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetrics(labelFont()).elidedText(text, Qt::ElideRight, room.width()));
      break;
    }
    case Shape::spinner: {
      painter.setRenderHint(QPainter::Antialiasing);
      // The arc's box is inset one pixel on each side of the 12 px square, which gives a 10 px
      // circle.
      QRectF box(rect.left() + 1, middle - spinnerSize / 2.0 + 1, spinnerSize - 2, spinnerSize - 2);
      QPen pen(Palette::textSub(), 1.6);
      pen.setCapStyle(Qt::RoundCap);
      painter.setPen(pen);
      // Qt arc angles are in sixteenths of a degree, and negative angles run clockwise. Each phase
      // step moves the start 30° clockwise, so 12 steps make a full turn, and the 270° arc leaves
      // a quarter gap. For example, phase 13 gives 13 % 12 = 1, so the arc starts at -30°.
      painter.drawArc(box, -(phase % 12) * 30 * 16, 270 * 16);
      break;
    }
  }
  painter.restore();
}

}  // namespace wirelark
