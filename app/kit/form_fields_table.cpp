/*
 * Builds, once in its constructor, a read-only framed list of form fields: one row per field with
 * its name, an optional filename badge, a size, an optional content type and the value, the rows
 * parted by horizontal lines. An empty list shows only a "No fields" label, without the frame's
 * border and background.
 */
#include "app/kit/form_fields_table.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/kit/display_format.h"
#include "app/kit/sheet_parts.h"
#include "app/kit/theme.h"

namespace wirelark {

FormFieldsTable::FormFieldsTable(const std::vector<FormField>& fields, QWidget* parent)
    : QFrame(parent) {
  setObjectName("formFields");
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(0);
  // Returns before the frame style is set, so the empty case has no border, background or margins.
  if (fields.empty()) {
    layout->setContentsMargins(0, 0, 0, 0);
    auto* none = textLabel("No fields", Fonts::rowSub(), Palette::textSub(), "noFields");
    layout->addWidget(none);
    return;
  }
  setStyleSheet(QStringLiteral("QFrame#formFields { background: %1; border: 1px solid %2; "
                               "border-radius: 10px; }")
                    .arg(Palette::surfaceHi().name(), Palette::border().name()));
  layout->setContentsMargins(12, 4, 12, 4);
  // A divider goes before every field but the first: n fields get n - 1 dividers.
  bool first = true;
  for (const auto& field : fields) {
    if (!first) {
      auto* divider = new QFrame;
      divider->setFrameShape(QFrame::HLine);
      divider->setObjectName("fieldDivider");
      divider->setStyleSheet(QStringLiteral("color: %1;").arg(Palette::border().name()));
      layout->addWidget(divider);
    }
    first = false;
    auto* row = new QWidget;
    row->setObjectName("formField");
    auto* rowLayout = new QVBoxLayout(row);
    rowLayout->setContentsMargins(0, 7, 0, 7);
    rowLayout->setSpacing(4);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    QFont nameFont = QApplication::font();
    nameFont.setPointSizeF(12);
    nameFont.setWeight(QFont::DemiBold);
    auto* name =
        textLabel(field.name.empty() ? QStringLiteral("-") : QString::fromStdString(field.name),
                  nameFont, Palette::textSub(), "fieldName");
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    header->addWidget(name);
    if (field.filename) {
      auto* badge = textLabel(QString::fromStdString(*field.filename), Fonts::badge(),
                              Palette::blue(), "fieldFilename");
      // The badge fill is the text blue at 14% opacity, written out as rgba components with a
      // fractional alpha.
      QColor fill = Palette::blue();
      fill.setAlphaF(0.14);
      badge->setStyleSheet(QStringLiteral("background: rgba(%1,%2,%3,%4); border-radius: 5px; "
                                          "padding: 2px 6px;")
                               .arg(fill.red())
                               .arg(fill.green())
                               .arg(fill.blue())
                               .arg(fill.alphaF()));
      header->addWidget(badge);
    }
    // The stretch pushes the size label to the right edge of the heading row.
    header->addStretch(1);
    // A size is shown only for file or binary fields; plain text fields show none.
    if (field.filename || field.isBinary) {
      auto* size = textLabel(QString::fromStdString(DisplayFormat::byteCount(field.byteCount)),
                             Fonts::monoSmall(), Palette::textDim(), "fieldSize");
      header->addWidget(size);
    }
    rowLayout->addLayout(header);

    if (field.contentType) {
      auto* type = textLabel(QString::fromStdString(*field.contentType), Fonts::monoSmall(),
                             Palette::textDim(), "fieldContentType");
      rowLayout->addWidget(type);
    }
    QLabel* value;
    // Binary wins over the value, so a binary field never shows its text; only real text values
    // are selectable and wrap.
    if (field.isBinary) {
      value = textLabel("Binary content", Fonts::monoSmall(), Palette::textDim());
    } else if (field.value.empty()) {
      value = textLabel("(empty)", Fonts::monoSmall(), Palette::textDim());
    } else {
      value = textLabel(QString::fromStdString(field.value), Fonts::monoSmall(), Palette::text());
      value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
      value->setWordWrap(true);
    }
    value->setObjectName("fieldValue");
    rowLayout->addWidget(value);
    layout->addWidget(row);
  }
}

}  // namespace wirelark
