#pragma once

#include <QLabel>
#include <QWidget>
#include <optional>
#include <string>

#include "persistence/transaction.h"

namespace wirelark {

class BodyViewer;

// The body area of a message: "No body" without a body reference; otherwise the body viewer,
// filling the pane's height, with a note below it when only the first part of the body was kept.
// It passes the stored bytes on untouched; the viewer decodes them.
class BodyPane : public QWidget {
  Q_OBJECT

 public:
  BodyPane(std::optional<std::string> data, std::optional<BodyRef> ref,
           std::optional<std::string> contentType, QWidget* parent = nullptr);

  // None when the pane shows "No body".
  BodyViewer* viewer() const { return viewer_; }
  QLabel* truncationNote() const { return note_; }

 private:
  BodyViewer* viewer_ = nullptr;
  QLabel* note_ = nullptr;
};

}  // namespace wirelark
