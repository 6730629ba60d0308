#pragma once

#include <QColor>
#include <QLabel>
#include <optional>

#include "shared/inspect/graphql.h"

namespace wirelark {

// The kind of a GraphQL operation in capitals on a capsule of its colour: QUERY, MUTATION,
// SUBSCRIPTION, or OPERATION when the document names none.
class GraphQLKindPill : public QLabel {
  Q_OBJECT

 public:
  explicit GraphQLKindPill(std::optional<GraphQLKind> kind, QWidget* parent = nullptr);

  static QString text(std::optional<GraphQLKind> kind);
  static QColor colour(std::optional<GraphQLKind> kind);
};

// A capsule of the given colour at 16 % behind small bold text (the pill's look, shared by the
// batch pill and the graphql-ws message type).
void styleAsCapsule(QLabel& label, const QColor& colour, int horizontalPadding,
                    int verticalPadding);

}  // namespace wirelark
