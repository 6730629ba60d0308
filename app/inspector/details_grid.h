#pragma once

#include <QString>
#include <QWidget>
#include <utility>
#include <vector>

#include "persistence/transaction.h"

namespace wirelark {

// The connection facts of one exchange as labelled rows: application, host, protocol, addresses,
// start time, timings and body sizes. A tunnelled exchange stops after its start time.
class DetailsGrid : public QWidget {
  Q_OBJECT

 public:
  explicit DetailsGrid(const Transaction& transaction, QWidget* parent = nullptr);

  static std::vector<std::pair<QString, QString>> fields(const Transaction& transaction);
  // The start time in the user's locale: abbreviated date and standard time.
  static QString startedText(TimePoint time);
};

}  // namespace wirelark
