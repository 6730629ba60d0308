#include "app/kit/kv_row.h"

#include <QHBoxLayout>

#include "app/kit/theme.h"

namespace wirelark {

KVRow::KVRow(const QString& key, const QString& value, bool mono, const QColor& valueColor,
             QWidget* parent)
    : QWidget(parent) {
  setObjectName("kvRow");
  auto* row = new QHBoxLayout(this);
  row->setSpacing(12);
  row->setContentsMargins(0, 6, 0, 6);
  row->setAlignment(Qt::AlignTop);

  key_ = new QLabel(key);
  key_->setObjectName("kvKey");
  key_->setTextFormat(Qt::PlainText);
  key_->setFont(Fonts::label());
  key_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto keyColours = key_->palette();
  keyColours.setColor(QPalette::WindowText, Palette::textSub());
  key_->setPalette(keyColours);
  row->addWidget(key_, 0, Qt::AlignTop);
  // Between key and value: the row's spacing, a spacer of at least 12, the spacing again. Qt
  // puts no spacing next to a spacer item, so the whole gap is one spacer.
  row->addSpacing(36);

  value_ = new QLabel(value);
  value_->setObjectName("kvValue");
  value_->setTextFormat(Qt::PlainText);
  value_->setFont(mono ? Fonts::monoSmall() : Fonts::label());
  value_->setWordWrap(true);
  value_->setAlignment(Qt::AlignRight | Qt::AlignTop);
  value_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  auto valueColours = value_->palette();
  valueColours.setColor(QPalette::WindowText, valueColor.isValid() ? valueColor : Palette::text());
  value_->setPalette(valueColours);
  value_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  row->addWidget(value_, 1, Qt::AlignTop);
}

}  // namespace wirelark
