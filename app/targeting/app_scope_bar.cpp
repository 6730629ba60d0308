/*
 * Builds the bar for one selected application. It shows an icon and a bold name over a traffic
 * summary, then a stretch and the action widgets. Each button calls a lambda that reads content_
 * at click time. Because of that, setContent only has to store the new Content, refresh the texts,
 * the icon and the summary from AppTargeting::scopeSummary, and choose which actions are visible.
 */
#include "app/targeting/app_scope_bar.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/kit/tinted_icon.h"
#include "app/targeting/app_targeting.h"

namespace wirelark {

AppScopeBar::AppScopeBar(QWidget* parent) : QWidget(parent) {
  setObjectName("appScopeBar");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 9, 14, 9);
  row->setSpacing(10);
  icon_ = new QLabel;
  icon_->setFixedSize(28, 28);
  row->addWidget(icon_);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  name_ = new QLabel;
  name_->setObjectName("scopeName");
  // Plain text, so an application name containing markup characters is shown as it stands.
  name_->setTextFormat(Qt::PlainText);
  QFont headline = QApplication::font();
  headline.setPointSizeF(11);
  headline.setWeight(QFont::DemiBold);
  name_->setFont(headline);
  texts->addWidget(name_);
  summary_ = new QLabel;
  summary_->setObjectName("scopeSummary");
  summary_->setFont(Fonts::caption());
  auto colours = summary_->palette();
  colours.setColor(QPalette::WindowText, Palette::textSub());
  summary_->setPalette(colours);
  texts->addWidget(summary_);
  row->addLayout(texts);
  row->addSpacing(8);
  // The stretch pushes the action widgets to the right edge.
  row->addStretch(1);

  start_ = new QPushButton("Start Capturing");
  start_->setObjectName("scopeStart");
  start_->setDefault(true);
  connect(start_, &QPushButton::clicked, this, [this] {
    if (content_.onStart) content_.onStart();
  });
  row->addWidget(start_);
  decrypt_ = new QPushButton;
  decrypt_->setObjectName("scopeDecrypt");
  decrypt_->setDefault(true);
  connect(decrypt_, &QPushButton::clicked, this, [this] {
    if (content_.onDecrypt) content_.onDecrypt();
  });
  row->addWidget(decrypt_);

  decrypting_ = new QWidget;
  decrypting_->setObjectName("scopeDecrypting");
  auto* label = new QHBoxLayout(decrypting_);
  label->setContentsMargins(0, 0, 0, 0);
  label->setSpacing(4);
  auto* lock = new QLabel;
  // The lock is tinted and rendered at the device pixel ratio so it stays sharp on scaled screens.
  lock->setPixmap(tintedSymbol("lock.open.fill", 14, Palette::green(), devicePixelRatioF()));
  label->addWidget(lock);
  auto* text = new QLabel("Decrypting everything");
  text->setFont(Fonts::callout());
  auto green = text->palette();
  green.setColor(QPalette::WindowText, Palette::green());
  text->setPalette(green);
  label->addWidget(text);
  row->addWidget(decrypting_);
  stop_ = new QPushButton("Stop Decrypting");
  stop_->setObjectName("scopeStop");
  connect(stop_, &QPushButton::clicked, this, [this] {
    if (content_.onStopDecrypting) content_.onStopDecrypting();
  });
  row->addWidget(stop_);
  // Empty content means not capturing and no rows: only Start Capturing shows, beside the "Not
  // capturing" summary.
  setContent({});
}

void AppScopeBar::setContent(Content content) {
  content_ = std::move(content);
  // Without an icon provider the generic app symbol is used.
  QIcon icon = icons_ ? icons_(content_.appID) : symbolIcon("app");
  icon_->setPixmap(icon.pixmap(QSize(28, 28), devicePixelRatioF()));
  QString name = QString::fromStdString(content_.name);
  name_->setText(name);
  summary_->setText(
      AppTargeting::scopeSummary(content_.rows, content_.isDecrypted, content_.isCapturing));
  // Not capturing shows Start. Capturing and not decrypted shows Decrypt. Capturing and decrypted
  // shows the Decrypting label, plus Stop only when isListed is set, so decryption that comes from
  // elsewhere offers no stop here.
  start_->setVisible(!content_.isCapturing);
  decrypt_->setVisible(content_.isCapturing && !content_.isDecrypted);
  decrypt_->setText("Decrypt Everything from " + name);
  decrypt_->setToolTip("Read every HTTPS request " + name + " makes, on any host");
  decrypting_->setVisible(content_.isCapturing && content_.isDecrypted);
  stop_->setVisible(content_.isCapturing && content_.isDecrypted && content_.isListed);
  stop_->setToolTip("Stop decrypting " + name + ". Its new connections pass through unread.");
}

}  // namespace wirelark
