/*
 * Builds the body area of a message and supplies the sentence shown when a body was sent but not
 * saved. notSavedSentence pulls that sentence out of the transaction's state detail. The
 * constructor picks its layout from the body reference alone. Without a reference it shows a
 * centred label. Otherwise it shows a BodyViewer filling the height, plus a scissors note for
 * truncated bodies.
 */
#include "app/inspector/body_pane.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/inspector/body_viewer.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"

namespace wirelark {

std::optional<QString> BodyPane::notSavedSentence(const Transaction& transaction, int64_t size,
                                                  const std::optional<BodyRef>& ref) {
  // No sentence when a reference exists, when size is zero or negative, or when there is no state
  // detail at all.
  if (ref || size <= 0 || !transaction.stateDetail) return std::nullopt;
  const std::string& detail = *transaction.stateDetail;
  auto start = detail.find("body not saved: ");
  if (start == std::string::npos) return std::nullopt;
  // The sentence runs from its prefix up to the next ';', or to the end. For example, "x; body not
  // saved: too large; y" yields "body not saved: too large".
  auto end = detail.find(';', start);
  return QString::fromStdString(detail.substr(start, end == std::string::npos ? end : end - start));
}

BodyPane::BodyPane(std::optional<std::string> data, std::optional<BodyRef> ref,
                   std::optional<std::string> contentType, QWidget* parent,
                   std::optional<QString> whyNone)
    : QWidget(parent) {
  setObjectName("bodyPane");
  auto* layout = new QVBoxLayout(this);
  // Only the reference decides; any data passed without a reference is ignored.
  if (!ref) {
    auto* none = new QLabel(whyNone.value_or("No body"));
    none->setObjectName("noBody");
    none->setAlignment(Qt::AlignCenter);
    QPalette palette = none->palette();
    palette.setColor(QPalette::WindowText, Palette::textSub());
    none->setPalette(palette);
    layout->addWidget(none);
    return;
  }
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(6);
  // Read before ref is moved into the viewer below.
  bool truncated = ref->truncated;
  viewer_ = new BodyViewer;
  viewer_->setFillsHeight(true);
  viewer_->setBody(std::move(data), std::move(ref), std::move(contentType));
  layout->addWidget(viewer_, 1);
  if (truncated) {
    auto* row = new QWidget;
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(4);
    auto* icon = new QLabel;
    icon->setPixmap(symbolIcon("scissors").pixmap(12, 12));
    rowLayout->addWidget(icon);
    note_ = new QLabel("Only the first part of this body was kept.");
    note_->setObjectName("truncationNote");
    note_->setFont(Fonts::caption());
    QPalette palette = note_->palette();
    palette.setColor(QPalette::WindowText, Palette::textSub());
    note_->setPalette(palette);
    rowLayout->addWidget(note_);
    rowLayout->addStretch(1);
    layout->addWidget(row);
  }
}

}  // namespace wirelark
