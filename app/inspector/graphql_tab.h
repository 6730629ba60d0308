#pragma once

#include <QWidget>
#include <vector>

#include "shared/inspect/graphql.h"

namespace wirelark {

// The GraphQL operation a request sent and the GraphQL errors its response carried: the
// operation card (kind, name, batch), the errors card, the query, the variables and the
// extensions, each document with a copy button.
class GraphQLTab : public QWidget {
  Q_OBJECT

 public:
  GraphQLTab(const GraphQLRequest& request, const std::vector<GraphQLResponseError>& errors,
             QWidget* parent = nullptr);

  // "1 GraphQL error", "2 GraphQL errors".
  static QString errorHeading(size_t count);
};

}  // namespace wirelark
