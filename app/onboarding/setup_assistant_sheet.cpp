#include "app/onboarding/setup_assistant_sheet.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/kit/group_caption.h"
#include "app/kit/sheet_parts.h"
#include "app/kit/step_button.h"
#include "app/kit/theme.h"
#include "app/kit/tinted_icon.h"
#include "app/shell/proxy_controller.h"
#include "app/traffic/traffic_store.h"

namespace wirelark {

namespace {

using Step = SetupAssistant::Step;

// The app mark: the go gradient with the two-way arrow.
class AppMark : public QWidget {
 public:
  AppMark() { setFixedSize(46, 46); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    fillGoGradient(painter, QRectF(rect()), 12);
    painter.drawPixmap(QRect(13, 13, 20, 20),
                       tintedSymbol("arrow.left.arrow.right", 20, Qt::white, devicePixelRatioF()));
  }
};

// Three capsules, one per step: green when done, blue when current, the raised surface otherwise.
class ProgressRail : public QWidget {
 public:
  ProgressRail() { setFixedHeight(4); }
  void setColours(std::array<QColor, 3> colours) {
    colours_ = colours;
    update();
  }
  const std::array<QColor, 3>& colours() const { return colours_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    double gap = 6;
    double width = (this->width() - 2 * gap) / 3;
    for (int i = 0; i < 3; ++i) {
      QPainterPath capsule;
      capsule.addRoundedRect(QRectF(i * (width + gap), 0, width, 4), 2, 2);
      painter.fillPath(capsule, colours_[static_cast<size_t>(i)]);
    }
  }

 private:
  std::array<QColor, 3> colours_{Palette::surfaceHi(), Palette::surfaceHi(), Palette::surfaceHi()};
};

// The step's disc: a checkmark when done, else its number, on a faint tint.
class StepDisc : public QWidget {
 public:
  explicit StepDisc(int number) : number_(number) { setFixedSize(24, 24); }
  void setState(bool done, bool active) {
    done_ = done;
    active_ = active;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor tint = done_ ? Palette::ok() : active_ ? Palette::blue() : Palette::textDim();
    QColor fill = Palette::surfaceHi();
    if (done_ || active_) {
      fill = tint;
      fill.setAlphaF(0.16f);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(rect());
    if (done_) {
      painter.drawPixmap(QRect(6, 6, 12, 12),
                         tintedSymbol("checkmark", 12, Palette::ok(), devicePixelRatioF()));
    } else {
      painter.setPen(tint);
      painter.setFont(systemFont(12, QFont::Bold));
      painter.drawText(rect(), Qt::AlignCenter, QString::number(number_));
    }
  }

 private:
  int number_;
  bool done_ = false;
  bool active_ = false;
};

QWidget* plainRow(QWidget* parent, int spacing, QBoxLayout** layout) {
  auto* row = new QWidget(parent);
  auto* box = new QHBoxLayout(row);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(spacing);
  *layout = box;
  return row;
}

QPushButton* linkButton(const QString& text, const QFont& font, const QColor& colour) {
  auto* button = new QPushButton(text);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setFont(font);
  button->setStyleSheet(
      QString("QPushButton { color: %1; border: none; padding: 0; text-align: left; }")
          .arg(colour.name()));
  return button;
}

}  // namespace

StepCard::StepCard(Step step, QWidget* parent) : Card(0, 16, parent), step_(step) {
  setObjectName(QString("setupStep%1").arg(static_cast<int>(step)));
  auto* rowWidget = new QWidget;
  // The whole width of the card: the texts are measured at that width (textWidth), and a row at
  // its preferred width would wrap them onto more lines than they were given.
  rowWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* row = new QHBoxLayout(rowWidget);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  addWidget(rowWidget);
  disc_ = new StepDisc(static_cast<int>(step));
  row->addWidget(disc_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(7);
  title_ = textLabel(SetupAssistantSheet::title(step), Fonts::rowTitle(), Palette::text());
  detail_ = textLabel(QString(), Fonts::rowSub(), Palette::textSub());
  detail_->setWordWrap(true);
  column->addWidget(title_);
  column->addWidget(detail_);

  auto* actions = new QVBoxLayout;
  actions->setSpacing(8);
  if (step == Step::certificate) {
    install_ = new StepButton("Install & Trust", "checkmark.seal.fill");
    install_->setObjectName("setupInstall");
    actions->addWidget(install_, 0, Qt::AlignLeft);
  }
  if (step == Step::capture) {
    capture_ = new StepButton("Start Capturing", "record.circle");
    capture_->setObjectName("setupCapture");
    actions->addWidget(capture_, 0, Qt::AlignLeft);
  }
  QBoxLayout* progressLayout = nullptr;
  progress_ = plainRow(this, 8, &progressLayout);
  auto* spinner = new QProgressBar;
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedSize(40, 6);
  progressLayout->addWidget(spinner);
  progressText_ = textLabel(QString(), Fonts::rowSub(), Palette::textSub());
  progressLayout->addWidget(progressText_);
  progressLayout->addStretch(1);
  actions->addWidget(progress_);

  QBoxLayout* noticeLayout = nullptr;
  notice_ = plainRow(this, 7, &noticeLayout);
  notice_->setObjectName("setupNotice");
  notice_->layout()->setContentsMargins(9, 7, 9, 7);
  noticeIcon_ = new QLabel;
  noticeLayout->addWidget(noticeIcon_, 0, Qt::AlignTop);
  noticeText_ = textLabel(QString(), Fonts::rowSub(), Palette::textSub());
  noticeText_->setWordWrap(true);
  noticeLayout->addWidget(noticeText_, 1);
  actions->addWidget(notice_);

  if (step == Step::certificate) {
    skipLink_ = linkButton(QString::fromUtf8("Skip \u2014 capture without reading HTTPS"),
                           systemFont(12, QFont::Medium), Palette::blue());
    skipLink_->setObjectName("setupSkipCertificate");
    actions->addWidget(skipLink_, 0, Qt::AlignLeft);
  }
  column->addLayout(actions);
  row->addLayout(column, 1);

  progress_->hide();
  notice_->hide();
  setGraphicsEffect(new QGraphicsOpacityEffect(this));
}

void StepCard::setState(bool done, bool active, bool current) {
  done_ = done;
  active_ = active;
  opacity_ = done || current ? 1.0 : 0.55;
  static_cast<QGraphicsOpacityEffect*>(graphicsEffect())->setOpacity(opacity_);
  static_cast<StepDisc*>(disc_)->setState(done, active);
  QPalette palette = title_->palette();
  palette.setColor(QPalette::WindowText, done || active ? Palette::text() : Palette::textSub());
  title_->setPalette(palette);
  setAccessibleName(QString("Step %1, %2, %3")
                        .arg(static_cast<int>(step_))
                        .arg(SetupAssistantSheet::title(step_), done ? "done" : "not done"));
  update();
}

void StepCard::setDetail(const QString& text) {
  detail_->setText(text);
  // Wrapped texts take the height they need at the card's fixed text width, so the sheet grows
  // instead of cutting them off.
  // (A label's own minimum takes part in its measurement, so it is cleared first.)
  // Measured a little narrower than the card gives: a line that only just fits the width on paper
  // is broken by the layout's rounding, and its last line would vanish under the buttons.
  detail_->setMinimumHeight(0);
  detail_->setMinimumHeight(detail_->heightForWidth(textWidth - widthSlack));
}

void StepCard::showProgress(std::optional<QString> text) {
  progress_->setVisible(text.has_value());
  progressText_->setText(text.value_or(QString()));
}

void StepCard::showNotice(std::optional<QString> text, const char* symbol, const QColor& tint) {
  notice_->setVisible(text.has_value());
  if (!text) return;
  noticeTint_ = tint;
  noticeText_->setText(*text);
  noticeText_->setMinimumHeight(0);
  noticeText_->setMinimumHeight(
      noticeText_->heightForWidth(textWidth - 9 * 2 - 11 - 7 - widthSlack));
  QPalette palette = noticeText_->palette();
  palette.setColor(QPalette::WindowText, tint);
  noticeText_->setPalette(palette);
  noticeIcon_->setPixmap(tintedSymbol(symbol, 11, tint, devicePixelRatioF()));
  QColor fill = tint;
  fill.setAlphaF(0.12f);
  notice_->setStyleSheet(QString("#setupNotice { background: rgba(%1, %2, %3, %4); "
                                 "border-radius: 9px; }")
                             .arg(fill.red())
                             .arg(fill.green())
                             .arg(fill.blue())
                             .arg(fill.alphaF()));
}

void StepCard::paintEvent(QPaintEvent* event) {
  Card::paintEvent(event);
  if (!active_) return;
  // The current step, while not done, carries a blue outline over the card's own border.
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
  QColor outline = Palette::blue();
  outline.setAlphaF(0.5f);
  painter.setPen(QPen(outline, 1));
  painter.drawPath(shape);
}

SetupAssistantSheet::SetupAssistantSheet(ProxyController& controller, const TrafficStore& store,
                                         QWidget* parent, SetupAssistant::Options options)
    : QDialog(parent),
      model_(std::make_unique<SetupAssistant>(controller, store, options)),
      controller_(controller) {
  setObjectName("setupAssistantSheet");
  setWindowTitle("Set Up Wirelark");
  setWindowModality(Qt::WindowModal);
  setFixedWidth(560);
  dressAsSheet(*this);
  setAutoFillBackground(true);
  QPalette background = palette();
  background.setColor(QPalette::Window, Palette::bg());
  setPalette(background);

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  // The header and the steps scroll on a screen too short for the sheet; the footer's buttons
  // stay below them, in reach.
  auto* content = new QWidget;
  auto* steps = new QVBoxLayout(content);
  steps->setContentsMargins(0, 0, 0, 0);
  steps->setSpacing(0);

  // Header.
  auto* header = new QWidget;
  auto* headerStack = new QVBoxLayout(header);
  headerStack->setContentsMargins(24, 24, 24, 24);
  headerStack->setSpacing(18);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(14);
  titleRow->addWidget(new AppMark, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(6);
  titles->addWidget(textLabel("Set Up Wirelark", systemFont(24, QFont::Bold), Palette::text()));
  auto* subtitle =
      textLabel("Three steps, then every request this computer makes shows up behind this window.",
                Fonts::rowSub(), Palette::textSub());
  subtitle->setWordWrap(true);
  // The width beside the app mark: the sheet less its margins, the mark and the gap.
  subtitle->setMinimumHeight(subtitle->heightForWidth(560 - 2 * 24 - 46 - 14));
  titles->addWidget(subtitle);
  titleRow->addLayout(titles, 1);
  headerStack->addLayout(titleRow);
  auto* progress = new QVBoxLayout;
  progress->setSpacing(8);
  caption_ = new GroupCaption(QString());
  caption_->setObjectName("setupCaption");
  progress->addWidget(caption_);
  rail_ = new ProgressRail;
  progress->addWidget(rail_);
  headerStack->addLayout(progress);
  steps->addWidget(header);

  // Cards.
  auto* cards = new QVBoxLayout;
  cards->setContentsMargins(24, 0, 24, 24);
  cards->setSpacing(10);
  for (auto step : SetupAssistant::allSteps) {
    auto* card = new StepCard(step);
    cards_[static_cast<size_t>(step) - 1] = card;
    cards->addWidget(card);
  }
  steps->addLayout(cards);
  scroll_ = new SheetScroll(content);
  stack->addWidget(scroll_, 1);

  // Footer.
  auto* footer = new QWidget;
  footer->setObjectName("setupFooter");
  footer->setStyleSheet(QString("#setupFooter { background: %1; border-top: 1px solid %2; }")
                            .arg(Palette::bar().name(), Palette::border().name()));
  auto* footerRow = new QHBoxLayout(footer);
  footerRow->setContentsMargins(20, 20, 20, 20);
  footerRow->setSpacing(12);
  skipForNow_ = linkButton("Skip for Now", Fonts::label(), Palette::textSub());
  skipForNow_->setObjectName("setupSkipForNow");
  skipForNow_->setAutoDefault(false);
  footerRow->addWidget(skipForNow_);
  footerRow->addStretch(1);
  finish_ = new QPushButton("Close");
  finish_->setObjectName("setupFinish");
  finish_->setDefault(true);
  finish_->setCursor(Qt::PointingHandCursor);
  finish_->setFont(systemFont(13, QFont::DemiBold));
  finish_->setFixedHeight(32);
  footerRow->addWidget(finish_);
  stack->addWidget(footer);

  auto& model = *model_;
  auto& certificate = card(Step::certificate);
  auto& capture = card(Step::capture);
  connect(certificate.installButton(), &QPushButton::clicked, &model,
          &SetupAssistant::installCertificate);
  connect(certificate.skipLink(), &QPushButton::clicked, &model, &SetupAssistant::start);
  connect(capture.captureButton(), &QPushButton::clicked, this, [this] {
    if (controller_.state().isRunning()) {
      model_->restart();
    } else {
      model_->start();
    }
  });
  connect(skipForNow_, &QPushButton::clicked, &model, &SetupAssistant::finish);
  connect(finish_, &QPushButton::clicked, &model, &SetupAssistant::finish);
  connect(&model, &SetupAssistant::changed, this, &SetupAssistantSheet::refresh);
  connect(&model, &SetupAssistant::finishRequested, this, [this] { accept(); });
  refresh();
}

SetupAssistantSheet::~SetupAssistantSheet() = default;

void SetupAssistantSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  fitHeight();
  model_->appear();
}

void SetupAssistantSheet::moveEvent(QMoveEvent* event) {
  QDialog::moveEvent(event);
  // A window manager moves the sheet as it frames it: the title bar it adds is known now.
  if (isVisible()) fitHeight();
}

void SetupAssistantSheet::fitHeight() {
  // The width is fixed; the height follows the wrapped texts and whichever actions are shown.
  // Texts are measured in the fonts the widgets have once polished, and a card's new minimum
  // would reach the sheet's layout only later, through the layout requests its children post:
  // every nested layout forgets what it measured before, and so does every layout item holding
  // a child widget. A layout keeps the sizes of the widgets in it: a card's row widget would
  // still report the detail's old height, and the sheet would stay too short, the grown text
  // running under the buttons below it until the next refresh.
  ensurePolished();
  for (auto* child : findChildren<QWidget*>()) {
    child->ensurePolished();
    child->updateGeometry();
  }
  for (auto* nested : findChildren<QLayout*>()) nested->invalidate();
  auto* stack = layout();
  stack->invalidate();
  stack->activate();
  // Every wrapped text holds the height it needs as its minimum, so the minimum is the sheet's
  // natural height; more would be spread between the cards. A screen too short for it takes the
  // difference from the scrolling steps, never from the footer.
  setFixedHeight(fitSheetOnScreen(*this, *scroll_));
}

QString SetupAssistantSheet::title(Step step) {
  switch (step) {
    case Step::certificate:
      return "Trust the root certificate";
    case Step::capture:
      return "Start capturing";
    case Step::firstRequest:
      return "Load a page";
  }
  return {};
}

QString SetupAssistantSheet::detail(Step step) const {
  const auto& model = *model_;
  const auto& state = controller_.state();
  switch (step) {
    case Step::certificate:
      // A root that no store holds yet reads as a first install, whether or not its files
      // were made already.
      switch (model.trust() == TrustCheck::State::untrusted && !model.installed()
                  ? TrustCheck::State::noCA
                  : model.trust()) {
        case TrustCheck::State::noCA:
          return QString::fromUtf8(
              "HTTPS is unreadable without it \u2014 requests would still appear, but with "
              "nothing inside them. One click adds it to this computer\u2019s NSS certificate "
              "stores: the shared one and each Firefox profile\u2019s.");
        case TrustCheck::State::untrusted: {
          QString text = QString::fromUtf8(
              "The certificate exists but this computer does not trust it \u2014 HTTPS would "
              "still appear, with nothing inside it. Installing again adds it to the NSS "
              "certificate stores once more.");
          if (!model.untrustedStores().empty()) {
            QStringList names;
            for (const auto& store : model.untrustedStores()) {
              names << QString::fromStdString(store);
            }
            text += " Not trusted in: " + names.join(", ") + ".";
          }
          return text;
        }
        case TrustCheck::State::trusted:
          return "This computer trusts the root, so HTTPS can be read.";
      }
      return {};
    case Step::capture:
      if (state.isRunning() && controller_.systemProxyEnabled()) {
        return QString("Capturing on 127.0.0.1:%1.").arg(state.port);
      }
      if (state.isRunning()) {
        return QString::fromUtf8(
                   "Listening on 127.0.0.1:%1, but no network service could be pointed at it "
                   "\u2014 nothing will be captured.")
            .arg(state.port);
      }
      if (state.kind == ProxyController::State::Case::starting) {
        return "Binding the proxy and pointing this computer\u2019s network settings at it.";
      }
      return QString::fromUtf8(
          "Points this computer\u2019s network settings at Wirelark. It puts them back when you "
          "stop, quit, or if the app is killed.");
    case Step::firstRequest:
      if (model.hasTransactions()) {
        return "Captured. Everything this computer requests is listed behind this window.";
      }
      return "Open any site in a browser. The first request should appear behind this window "
             "within a second.";
  }
  return {};
}

StepCard& SetupAssistantSheet::card(Step step) const {
  return *cards_[static_cast<size_t>(step) - 1];
}

std::array<QColor, 3> SetupAssistantSheet::railColours() const {
  return static_cast<ProgressRail*>(rail_)->colours();
}

void SetupAssistantSheet::refresh() {
  const auto& model = *model_;
  const auto& state = controller_.state();
  Step current = model.current();
  bool hasTransactions = model.hasTransactions();

  caption_->setText(hasTransactions ? QString("COMPLETE")
                                    : QString("STEP %1 OF 3").arg(static_cast<int>(current)));
  std::array<QColor, 3> colours{};
  for (auto step : SetupAssistant::allSteps) {
    bool done = model.isDone(step);
    colours[static_cast<size_t>(step) - 1] = done              ? Palette::green()
                                             : step == current ? Palette::blue()
                                                               : Palette::surfaceHi();
    auto& stepCard = card(step);
    stepCard.setState(done, model.isActive(step), step == current);
    stepCard.setDetail(detail(step));
  }
  static_cast<ProgressRail*>(rail_)->setColours(colours);

  // Certificate: install while not trusted, the skip link only while it is the active step.
  auto& certificate = card(Step::certificate);
  bool trusted = model.trust() == TrustCheck::State::trusted;
  certificate.installButton()->setVisible(!trusted);
  bool refused = model.trust() == TrustCheck::State::untrusted && model.installed();
  certificate.installButton()->setText(refused ? "Install & Trust Again" : "Install & Trust");
  certificate.installButton()->setBusy(model.busy());
  certificate.installButton()->updateGeometry();
  certificate.showNotice(trusted ? std::nullopt : model.problem(), "exclamationmark.triangle.fill",
                         Palette::error());
  certificate.skipLink()->setVisible(!trusted && model.isActive(Step::certificate));

  // Capture: a button or the starting row while not done, notices for what went wrong.
  auto& capture = card(Step::capture);
  bool starting = state.kind == ProxyController::State::Case::starting;
  if (model.captureDone()) {
    capture.captureButton()->hide();
    capture.showProgress(std::nullopt);
    auto services = controller_.unconfiguredServices();
    capture.showNotice(services.isEmpty()
                           ? std::nullopt
                           : std::optional("Not capturing on: " + services.join(", ") + "."),
                       "exclamationmark.triangle.fill", Palette::warn());
  } else {
    capture.showProgress(starting ? std::optional(QString::fromUtf8("Starting\u2026"))
                                  : std::nullopt);
    capture.captureButton()->setVisible(!starting);
    bool stopped = state.kind == ProxyController::State::Case::stopped;
    capture.captureButton()->setText(stopped ? "Start Capturing" : "Try Again");
    capture.captureButton()->setSystemImage(stopped ? "record.circle" : "arrow.clockwise");
    capture.captureButton()->updateGeometry();
    if (state.kind == ProxyController::State::Case::failed) {
      capture.showNotice(state.message, "xmark.octagon.fill", Palette::error());
    } else if (state.isRunning()) {
      capture.showNotice(
          "The desktop\u2019s proxy settings were not changed. Check that they are not locked "
          "by a system policy, then try again.",
          "exclamationmark.triangle.fill", Palette::warn());
    } else {
      capture.showNotice(std::nullopt, "", Palette::warn());
    }
  }

  // First request: waiting while it is the active step.
  auto& firstRequest = card(Step::firstRequest);
  firstRequest.showProgress(
      model.isActive(Step::firstRequest)
          ? std::optional(QString::fromUtf8("Waiting for the first request\u2026"))
          : std::nullopt);

  // Footer.
  skipForNow_->setVisible(!hasTransactions);
  finish_->setText(hasTransactions ? "Done" : "Close");
  finish_->setStyleSheet(
      hasTransactions
          ? QString("QPushButton { color: white; border: none; border-radius: 10px; padding: 0 "
                    "20px; background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 %1, "
                    "stop:1 %2); }")
                .arg(Palette::green().name(), Palette::greenDeep().name())
          : QString("QPushButton { color: %1; border: none; border-radius: 10px; padding: 0 "
                    "20px; background: %2; }")
                .arg(Palette::text().name(), Palette::surfaceHi().name()));
  fitHeight();
}

}  // namespace wirelark
