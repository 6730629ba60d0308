/*
 * Renders a list of form fields as one bordered table of rows, or as a single "No fields" label
 * when the list is empty. A row shows the field name (or "-"), a filename badge when there is one,
 * a right-aligned byte size for file or binary fields, an optional content type, and the value. A
 * thin divider sits between rows. Every part gets an object name so it can be found by name.
 */
#include "app/form_fields_table.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/display_format.h"
#include "app/theme.h"

namespace wirelark {

namespace {

// Makes an unparented label and colours its text through the palette's WindowText role; the layout
// it is added to becomes its parent.
QLabel* label(const QString& text, const QFont& font, const QColor& colour) {
  auto* made = new QLabel(text);
  made->setFont(font);
  QPalette palette = made->palette();
  palette.setColor(QPalette::WindowText, colour);
  made->setPalette(palette);
  return made;
}

}  // namespace

FormFieldsTable::FormFieldsTable(const std::vector<FormField>& fields, QWidget* parent)
    : QFrame(parent) {
  setObjectName("formFields");
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(0);
  // An empty list gets zero margins and none of the border styling, so the placeholder sits flush
  // with its surroundings.
  if (fields.empty()) {
    layout->setContentsMargins(0, 0, 0, 0);
    auto* none = label("No fields", Fonts::rowSub(), Palette::textSub());
    none->setObjectName("noFields");
    layout->addWidget(none);
    return;
  }
  // The object-name selector confines the rounded border to this frame; a plain QFrame rule would
  // also reach the divider frames added below.
  setStyleSheet(QStringLiteral("QFrame#formFields { background: %1; border: 1px solid %2; "
                               "border-radius: 10px; }")
                    .arg(Palette::surfaceHi().name(), Palette::border().name()));
  layout->setContentsMargins(12, 4, 12, 4);
  // Puts a divider before every row except the first. With three fields the layout becomes: field,
  // divider, field, divider, field.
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
    // The name font is the application font at 12 pt demi-bold rather than one of the theme fonts.
    QFont nameFont = QApplication::font();
    nameFont.setPointSizeF(12);
    nameFont.setWeight(QFont::DemiBold);
    auto* name =
        label(field.name.empty() ? QStringLiteral("-") : QString::fromStdString(field.name),
              nameFont, Palette::textSub());
    name->setObjectName("fieldName");
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    header->addWidget(name);
    if (field.filename) {
      auto* badge = label(QString::fromStdString(*field.filename), Fonts::badge(), Palette::blue());
      badge->setObjectName("fieldFilename");
      // The badge fill is the theme blue at 14% alpha, written out as rgba() components. alphaF()
      // yields 0.14, the fraction stylesheets expect.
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
    // The stretch pushes the size label to the right edge of the header.
    header->addStretch(1);
    // Size is shown only for file or binary fields; plain text fields show their value instead.
    if (field.filename || field.isBinary) {
      auto* size = label(QString::fromStdString(DisplayFormat::byteCount(field.byteCount)),
                         Fonts::monoSmall(), Palette::textDim());
      size->setObjectName("fieldSize");
      header->addWidget(size);
    }
    rowLayout->addLayout(header);

    if (field.contentType) {
      auto* type =
          label(QString::fromStdString(*field.contentType), Fonts::monoSmall(), Palette::textDim());
      type->setObjectName("fieldContentType");
      rowLayout->addWidget(type);
    }
    QLabel* value;
    // The binary flag wins over any value. An empty text value shows a dimmed "(empty)" so it
    // stays visible as a row.
    if (field.isBinary) {
      value = label("Binary content", Fonts::monoSmall(), Palette::textDim());
    } else if (field.value.empty()) {
      value = label("(empty)", Fonts::monoSmall(), Palette::textDim());
    } else {
      value = label(QString::fromStdString(field.value), Fonts::monoSmall(), Palette::text());
      value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
      value->setWordWrap(true);
      // PlainText stops QLabel's rich-text auto-detection from rendering field values that contain
      // markup.
      value->setTextFormat(Qt::PlainText);
    }
    value->setObjectName("fieldValue");
    rowLayout->addWidget(value);
    layout->addWidget(row);
  }
}

}  // namespace wirelark
