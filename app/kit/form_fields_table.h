#pragma once

#include <QFrame>
#include <vector>

#include "shared/http/form_body.h"

namespace wirelark {

// The decoded fields of a URL-encoded or multipart body, one row per field in body order: the
// name ("-" when empty), a file-name badge and the size for files and binary parts, the part's
// content type, and the value ("(empty)" dimmed, "Binary content" for bytes that are not text).
// It has no scroll area of its own; its host scrolls.
class FormFieldsTable : public QFrame {
  Q_OBJECT

 public:
  explicit FormFieldsTable(const std::vector<FormField>& fields, QWidget* parent = nullptr);
};

}  // namespace wirelark
