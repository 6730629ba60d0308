/*
 * Builds the capsule label for a GraphQL operation kind. text() gives the upper-cased kind name
 * and colour() a palette colour, and the constructor hands both to styleAsCapsule, which other
 * pills use for the same look.
 */
#include "app/kit/graphql_kind_pill.h"

#include <QApplication>

#include "app/kit/theme.h"

namespace wirelark {

void styleAsCapsule(QLabel& label, const QColor& colour, int horizontalPadding,
                    int verticalPadding) {
  QFont font = QApplication::font();
  font.setPointSizeF(10);
  font.setBold(true);
  label.setFont(font);
  // Half the padded height, so the ends are semicircles: a 16-pixel line with 3 of vertical
  // padding gives (16 + 6) / 2 = 11.
  int radius = (QFontMetrics(font).height() + 2 * verticalPadding) / 2;
  label.setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2,%3,%4,0.16); "
                                     "border-radius: %5px; padding: %6px %7px; }")
                          .arg(colour.name())
                          .arg(colour.red())
                          .arg(colour.green())
                          .arg(colour.blue())
                          .arg(radius)
                          .arg(verticalPadding)
                          .arg(horizontalPadding));
  label.setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString GraphQLKindPill::text(std::optional<GraphQLKind> kind) {
  if (!kind) return QStringLiteral("OPERATION");
  auto raw = rawValue(*kind);
  return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size())).toUpper();
}

QColor GraphQLKindPill::colour(std::optional<GraphQLKind> kind) {
  // Comparing an empty optional with a kind is false, so a missing kind, like a query, falls
  // through to the ok colour.
  if (kind == GraphQLKind::mutation) return Palette::warn();
  if (kind == GraphQLKind::subscription) return Palette::redirect();
  return Palette::ok();
}

GraphQLKindPill::GraphQLKindPill(std::optional<GraphQLKind> kind, QWidget* parent)
    : QLabel(text(kind), parent) {
  setObjectName("graphqlKindPill");
  styleAsCapsule(*this, colour(kind), 7, 3);
}

}  // namespace wirelark
