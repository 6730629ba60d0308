#include "app/onboarding/telemetry_consent_sheet.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "app/kit/primary_button.h"
#include "app/kit/sheet_parts.h"
#include "app/kit/theme.h"
#include "app/kit/tinted_icon.h"
#include "app/onboarding/telemetry_consent.h"

namespace wirelark {

namespace {

struct Row {
  const char* symbol;
  QColor tint;
  const char* title;
  const char* detail;
};

// A row's mark, all three the same size and centred in one square: a disc in the row's colour
// carrying a drawn ✕ or ✓ (a one-colour image would make both a plain dot), or the hand, scaled
// so that its drawn part fills the square as the discs do.
QPixmap rowMark(const Row& row, double pixelRatio) {
  constexpr int side = 20;
  QPixmap pixmap(QSize(side, side) * pixelRatio);
  pixmap.setDevicePixelRatio(pixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF square(1, 1, side - 2, side - 2);
  std::string_view symbol = row.symbol;
  if (symbol == "xmark.circle.fill" || symbol == "checkmark.circle.fill") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(row.tint);
    painter.drawEllipse(square);
    painter.setPen(QPen(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    if (symbol == "xmark.circle.fill") {
      painter.drawLine(QPointF(6.8, 6.8), QPointF(13.2, 13.2));
      painter.drawLine(QPointF(13.2, 6.8), QPointF(6.8, 13.2));
    } else {
      const QPointF tick[] = {{5.8, 10.4}, {8.8, 13.3}, {14.3, 7.0}};
      painter.drawPolyline(tick, 3);
    }
    return pixmap;
  }
  QImage shape = tintedSymbol(symbol, 4 * side, row.tint, pixelRatio).toImage();
  QRect drawn;
  for (int y = 0; y < shape.height(); ++y) {
    for (int x = 0; x < shape.width(); ++x) {
      if (qAlpha(shape.pixel(x, y)) > 0) drawn |= QRect(x, y, 1, 1);
    }
  }
  if (drawn.isEmpty()) return pixmap;
  QSizeF fitted = QSizeF(drawn.size()).scaled(square.size(), Qt::KeepAspectRatio);
  QRectF target(square.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, shape, drawn);
  return pixmap;
}

QWidget* explanationRow(const Row& row, double pixelRatio) {
  auto* widget = new QWidget;
  auto* layout = new QHBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  auto* icon = new QLabel;
  icon->setFixedWidth(22);
  icon->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  icon->setObjectName("consentMark");
  icon->setPixmap(rowMark(row, pixelRatio));
  layout->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  auto* title = textLabel(QString::fromUtf8(row.title), Fonts::rowTitle(), Palette::text());
  auto* detail = textLabel(QString::fromUtf8(row.detail), Fonts::rowSub(), Palette::textSub());
  // The detail wraps onto as many lines as it needs and is never cut off.
  detail->setWordWrap(true);
  texts->addWidget(title);
  texts->addWidget(detail);
  layout->addLayout(texts, 1);
  return widget;
}

}  // namespace

TelemetryConsentSheet::TelemetryConsentSheet(TelemetryConsent& consent, QWidget* parent)
    : QDialog(parent), consent_(consent) {
  setObjectName("telemetryConsentSheet");
  setWindowTitle("Help improve Wirelark?");
  setWindowModality(Qt::WindowModal);
  // No close button in the frame: only the answer closes the sheet.
  setWindowFlags((windowFlags() | Qt::CustomizeWindowHint) & ~Qt::WindowCloseButtonHint &
                 ~Qt::WindowContextHelpButtonHint);
  setAutoFillBackground(true);
  QPalette background = palette();
  background.setColor(QPalette::Window, Palette::bg());
  setPalette(background);
  setMinimumWidth(leastWidth);
  dressAsSheet(*this);

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(24, 24, 24, 24);
  stack->setSpacing(0);
  // What the question says scrolls on a screen too short for the sheet; the answers stay below.
  auto* content = new QWidget;
  auto* explained = new QVBoxLayout(content);
  explained->setContentsMargins(0, 0, 0, 0);
  explained->setSpacing(0);

  auto* symbol = new QLabel;
  symbol->setPixmap(tintedSymbol("chart.bar.xaxis", 40, Palette::blue(), devicePixelRatioF()));
  explained->addWidget(symbol, 0, Qt::AlignLeft);
  explained->addSpacing(18);
  explained->addWidget(
      textLabel("Help improve Wirelark?", systemFont(24, QFont::Bold), Palette::text()));
  explained->addSpacing(6);
  explained->addWidget(textLabel("Optional, and you can change it any time in Settings.",
                                 Fonts::rowSub(), Palette::textSub()));
  explained->addSpacing(22);

  const Row rows[] = {
      {"xmark.circle.fill", Palette::error(), "Never collected",
       "No captured traffic. No hostnames, URLs, headers, bodies or certificates \u2014 not "
       "hashed, not truncated. None of it leaves your device."},
      {"checkmark.circle.fill", Palette::green(), "Collected if you allow",
       "Which screens and features you use, whether setup succeeded, and crash reports. Counts "
       "are rounded into ranges, never exact."},
      {"hand.raised.fill", Palette::blue(), "No advertising",
       "No ad identifier, no tracking across apps, no data sold or shared. The advertising ID is "
       "not even linked into the app."},
  };
  auto* rowStack = new QVBoxLayout;
  rowStack->setSpacing(12);
  for (const auto& row : rows) rowStack->addWidget(explanationRow(row, devicePixelRatioF()));
  explained->addLayout(rowStack);
  explained->addStretch(1);
  scroll_ = new SheetScroll(content);
  stack->addWidget(scroll_, 1);
  stack->addSpacing(24);

  auto* buttons = new QVBoxLayout;
  buttons->setSpacing(10);
  allow_ =
      new PrimaryButton("Allow", std::nullopt, PrimaryButton::Role::go, [this] { answer(true); });
  allow_->setObjectName("consentAllow");
  notNow_ = new QPushButton("Not now");
  notNow_->setObjectName("consentNotNow");
  notNow_->setCursor(Qt::PointingHandCursor);
  notNow_->setStyleSheet(QString("QPushButton { color: %1; background: %2; border: none; "
                                 "border-radius: 14px; padding: 15px; font-size: 16pt; "
                                 "font-weight: 600; }")
                             .arg(Palette::text().name(), Palette::surfaceHi().name()));
  buttons->addWidget(allow_);
  buttons->addWidget(notNow_);
  stack->addLayout(buttons);

  connect(notNow_, &QPushButton::clicked, this, [this] { answer(false); });
}

void TelemetryConsentSheet::answer(bool granted) {
  if (answered_) return;
  answered_ = true;
  consent_.record(granted);
  done(granted ? QDialog::Accepted : QDialog::Rejected);
}

void TelemetryConsentSheet::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  fitOnScreen();
}

void TelemetryConsentSheet::showEvent(QShowEvent* event) {
  fitOnScreen();
  QDialog::showEvent(event);
}

void TelemetryConsentSheet::moveEvent(QMoveEvent* event) {
  QDialog::moveEvent(event);
  // A window manager moves the sheet as it frames it: the title bar it adds is known now.
  if (isVisible()) fitOnScreen();
}

void TelemetryConsentSheet::fitOnScreen() {
  // As tall as its wrapped texts need at its width, where the screen has the room; on a shorter
  // screen the explanation scrolls and the answers stay in reach.
  int height = fitSheetOnScreen(*this, *scroll_);
  // The scroll bar, when there is one, comes beside the texts, not over their right edge.
  int width = std::max(leastWidth, layout()->minimumSize().width());
  setMinimumSize(width, height);
  if (this->width() < width || this->height() > height) {
    resize(std::max(width, this->width()), height);
  }
}

void TelemetryConsentSheet::closeEvent(QCloseEvent* event) {
  if (answered_) {
    QDialog::closeEvent(event);
  } else {
    event->ignore();
  }
}

}  // namespace wirelark
