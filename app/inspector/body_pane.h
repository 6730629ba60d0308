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
  // `whyNone`: shown instead of "No body" when there is no reference (a body not saved).
  BodyPane(std::optional<std::string> data, std::optional<BodyRef> ref,
           std::optional<std::string> contentType, QWidget* parent = nullptr,
           std::optional<QString> whyNone = std::nullopt);

  // The sentence of an exchange whose body of `size` bytes was not saved ("body not saved: …",
  // from its state detail); none when it has its body or none was sent.
  static std::optional<QString> notSavedSentence(const Transaction& transaction, int64_t size,
                                                 const std::optional<BodyRef>& ref);

  // None when the pane shows "No body".
  BodyViewer* viewer() const { return viewer_; }
  QLabel* truncationNote() const { return note_; }

 private:
  BodyViewer* viewer_ = nullptr;
  QLabel* note_ = nullptr;
};

}  // namespace wirelark
