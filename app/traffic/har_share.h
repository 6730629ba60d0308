#pragma once

#include <QByteArray>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/platform.h"
#include "persistence/har_builder.h"
#include "persistence/transaction.h"

class QFileDialog;
class QWidget;

namespace wirelark {

// Shares exchanges as one HAR file the user saves where they choose.
struct HARShare {
  // Called on a worker thread: it must not touch the window's objects.
  using Bodies = HARBuilder::BodyProvider;

  // Offers "capture.har" in a save dialog; once the user has chosen the place, the document is
  // built on a worker (the transactions in the given order, bodies from `bodies`) and written
  // straight to that path, readable by this user only; nothing goes through a temporary folder
  // and a failed write leaves an existing file as it was. A build that fails writes nothing.
  static QFileDialog* present(std::vector<Transaction> transactions, Bodies bodies,
                              QWidget* parent = nullptr, Platform::Done done = {});

  // The HAR document, created by "Wirelark" at `version`; none when building fails.
  static std::optional<QByteArray> build(const std::vector<Transaction>& transactions,
                                         const Bodies& bodies, const std::string& version);
  // The program's release version; "1.0" when the build names none.
  static std::string creatorVersion(const std::string& releaseVersion);
  static std::string creatorVersion();

  static constexpr const char* fileName = "capture.har";
};

}  // namespace wirelark
