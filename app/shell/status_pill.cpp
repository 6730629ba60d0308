/*
 * Shows the proxy controller's capture state as a tinted dot beside a short caption, with the
 * longer detail as the tooltip. The constructor connects the controller's state and system-proxy
 * signals to refresh, which recomputes the Look through lookOf, updates the label and tooltip,
 * resizes the widget and schedules a repaint. paintEvent then draws the dot in the stored tint, so
 * look_ is the one piece of state shared between refreshing and painting; the constructor's
 * closing refresh call sets it before the first paint.
 */
#include "app/shell/status_pill.h"

#include <QHBoxLayout>
#include <QPainter>

#include "app/kit/theme.h"
#include "app/shell/proxy_controller.h"

namespace wirelark {

namespace {
constexpr int dotSize = 7;
}

StatusPill::StatusPill(ProxyController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller), label_(new QLabel(this)) {
  auto* layout = new QHBoxLayout(this);
  // The left margin leaves room for the dot: a 9 px inset, the 7 px dot, then a 6 px gap, so the
  // label starts at 22 px while paintEvent draws the dot at x = 9.
  layout->setContentsMargins(9 + dotSize + 6, 4, 9, 4);
  layout->setSpacing(6);
  label_->setFont(Fonts::caption());
  QPalette palette = label_->palette();
  palette.setColor(QPalette::WindowText, Palette::textSub());
  label_->setPalette(palette);
  layout->addWidget(label_);
  // With a fixed size policy the pill keeps its size hint, and refresh calls adjustSize so it
  // follows the label's width.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Interception readiness is read when the pill is drawn, and it is drawn again when the state
  // or the system proxy changes.
  connect(&controller_, &ProxyController::stateChanged, this, &StatusPill::refresh);
  connect(&controller_, &ProxyController::systemProxyEnabledChanged, this, &StatusPill::refresh);
  refresh();
}

StatusPill::Look StatusPill::lookOf(ProxyController& controller) {
  const auto& state = controller.state();
  using Case = ProxyController::State::Case;
  switch (state.kind) {
    case Case::running: {
      QString port = QString::number(state.port);
      // A running proxy that no network service points at shows orange "Not routed" instead of
      // "Capturing".
      if (!controller.systemProxyEnabled()) {
        return {"Not routed", SystemColors::orange(),
                "Listening on 127.0.0.1:" + port +
                    QString::fromUtf8(", but no network service points at it \u2014 nothing will "
                                      "be captured.")};
      }
      // Ready and warming-up both show green "Capturing"; only the tooltip tells them apart.
      if (controller.engine().isInterceptionReady()) {
        return {"Capturing", SystemColors::green(), "Capturing on 127.0.0.1:" + port + "."};
      }
      return {"Capturing", SystemColors::green(),
              "Capturing on 127.0.0.1:" + port +
                  ". The certificate issuer is still warming up, so HTTPS is passing through "
                  "unread for a moment."};
    }
    case Case::failed:
      return {"Failed", SystemColors::red(), state.message};
    case Case::stopped:
      return {"Idle", Palette::textSub(), "Not capturing."};
    case Case::starting:
      return {QString::fromUtf8("Starting\u2026"), SystemColors::orange(), "Binding the proxy."};
  }
  // Reached only for a kind outside the four cases: an empty label and tooltip with a default
  // QColor.
  return {};
}

void StatusPill::refresh() {
  look_ = lookOf(controller_);
  label_->setText(look_.label);
  setToolTip(look_.detail);
  adjustSize();
  update();
}

void StatusPill::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(look_.tint);
  // Integer division centers the dot: a 24 px tall pill gives y = (24 - 7) / 2 = 8.
  int y = (height() - dotSize) / 2;
  painter.drawEllipse(QRectF(9, y, dotSize, dotSize));
}

}  // namespace wirelark
