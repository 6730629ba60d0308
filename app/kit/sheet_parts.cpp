/*
 * Builds the shared pieces the window's views are made from: plain-text labels, the green
 * go-button fill, and the parts that make a dialog look and fit like a sheet. `dressAsSheet`
 * attaches a `SheetDressing` that watches the sheet's show, resize and hide events. It keeps a
 * mouse-transparent `SheetEdge` sized and raised over the sheet, and keeps a `SheetVeil` over the
 * parent's window while the sheet is shown. `SheetScroll` reports its content's height at a width,
 * capped by its own maximum height. `fitSheetOnScreen` sets that maximum so the sheet's whole
 * layout fits the screen's free height less the title bar.
 */
#include "app/kit/sheet_parts.h"

#include <QEvent>
#include <QLayout>
#include <QLinearGradient>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <algorithm>

#include "app/kit/theme.h"

namespace wirelark {

// Plain text format shows any markup in `text` literally. The colour goes into the label's own
// palette under WindowText, the role a label draws its text in.
QLabel* textLabel(const QString& text, const QFont& font, const QColor& colour,
                  const char* objectName) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  if (objectName) label->setObjectName(objectName);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  return label;
}

QLabel* wrappingTextLabel(const QString& text, const QFont& font, const QColor& colour,
                          const char* objectName) {
  // Same setup as `textLabel`, with word wrap turned on afterwards.
  auto* label = textLabel(text, font, colour, objectName);
  label->setWordWrap(true);
  // The width its row offers, also in a left-aligned column: at its own preferred width it would
  // break early and be given the height of fewer lines than it needs.
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Height-for-width lets the layout ask for the label's height at the width it actually gives, so
  // the label gets as many lines as that width needs.
  policy.setHeightForWidth(true);
  label->setSizePolicy(policy);
  return label;
}

// The gradient runs along the rect's left edge from top to bottom, so colour changes only
// vertically. The antialiasing hint is left set on the caller's painter.
void fillGoGradient(QPainter& painter, const QRectF& rect, double radius) {
  QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
  gradient.setColorAt(0, Palette::green());
  gradient.setColorAt(1, Palette::greenDeep());
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(path, gradient);
}

namespace {

// `sheetVeil` finds the veil among the window's direct children by this name, taking the first
// child that matches.
constexpr const char* veilName = "sheetVeil";

// Dims the window behind a sheet; clicks pass through to whatever the sheet allows.
class SheetVeil : public QWidget {
 public:
  // Parented to the window and covering its whole rect. Raised so it paints above the window's
  // other children. The filter on the window keeps it sized.
  explicit SheetVeil(QWidget& window) : QWidget(&window) {
    setObjectName(veilName);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    window.installEventFilter(this);
    setGeometry(window.rect());
    raise();
    show();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Black at alpha 120 of 255, a little under half opacity, over the whole window.
    painter.fillRect(rect(), QColor(0, 0, 0, 120));
  }
  // Only the window's resizes matter here. Returning false lets every event go on to the window
  // unchanged.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parent() && event->type() == QEvent::Resize) {
      setGeometry(parentWidget()->rect());
    }
    return false;
  }
};

// The sheet's edge, drawn over its children: some reach its sides.
class SheetEdge : public QWidget {
 public:
  // Created once per sheet; `SheetDressing` sets its geometry and raises it each time the sheet
  // shows.
  explicit SheetEdge(QWidget& sheet) : QWidget(&sheet) {
    setObjectName("sheetEdge");
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(QPen(QColor(74, 90, 114), 1));
    painter.setBrush(Qt::NoBrush);
    // With a 1-pixel pen, drawing `rect()` unshrunk would reach one pixel past the right and
    // bottom edges. Shrinking by one keeps the whole outline visible.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
};

// Keeps the edge on top of the sheet and the veil up while the sheet shows.
class SheetDressing : public QObject {
 public:
  // Parented to the sheet, so it is deleted with the sheet; the edge is a child of the sheet too.
  explicit SheetDressing(QWidget& sheet)
      : QObject(&sheet), sheet_(sheet), edge_(new SheetEdge(sheet)) {
    sheet.installEventFilter(this);
  }
  // The veil is a child of the window, not of the sheet. Without this, deleting a shown sheet
  // would leave the window dimmed.
  ~SheetDressing() override {
    if (veil_) veil_->deleteLater();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != &sheet_) return false;
    switch (event->type()) {
      // Raising on every show keeps the edge above any children added since. A veil is made only
      // if none exists and the sheet has a parent; it covers the parent's top-level window.
      case QEvent::Show:
        edge_->setGeometry(sheet_.rect());
        edge_->raise();
        edge_->show();
        if (!veil_ && sheet_.parentWidget()) {
          veil_ = new SheetVeil(*sheet_.parentWidget()->window());
        }
        break;
      case QEvent::Resize:
        edge_->setGeometry(sheet_.rect());
        break;
      // Deletion is deferred, but clearing the pointer at once lets the next Show make a fresh
      // veil even before the old one is gone.
      case QEvent::Hide:
        if (veil_) veil_->deleteLater();
        veil_ = nullptr;
        break;
      default:
        break;
    }
    // The sheet still receives every event it is sent.
    return false;
  }

 private:
  QWidget& sheet_;
  QWidget* edge_;  // owned by the sheet
  // Becomes null if the window deletes the veil first, so the checks above never touch a deleted
  // widget.
  QPointer<SheetVeil> veil_;
};

}  // namespace

// Owned by the sheet through its QObject parent, so nothing needs to be kept or returned.
void dressAsSheet(QWidget& sheet) { new SheetDressing(sheet); }

QWidget* sheetVeil(QWidget& window) {
  return window.findChild<QWidget*>(veilName, Qt::FindDirectChildrenOnly);
}

// Resizable content follows the viewport's width. With the horizontal bar off, the content only
// ever scrolls vertically.
SheetScroll::SheetScroll(QWidget* content, QWidget* parent) : QScrollArea(parent) {
  setObjectName("sheetScroll");
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(true);
  // The sheet's own background shows through.
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
  setWidget(content);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// Uses the content's height-for-width where it has one (-1 means none), else its size hint, then
// raises that to the layout's minimum. Example: a hint of 200 with a layout minimum of 260 gives
// 260.
int SheetScroll::naturalHeight(int width) const {
  const QWidget* content = widget();
  if (!content) return 0;
  int height = content->hasHeightForWidth() ? content->heightForWidth(width) : -1;
  if (height < 0) height = content->sizeHint().height();
  // Texts that hold their height as a minimum (fitted by hand) count as they are.
  if (const QLayout* layout = content->layout()) {
    height = std::max(height, layout->totalMinimumSize().height());
  }
  return height;
}

// Example: a natural 500 under a maximum of 300 reports 300; the other 200 are reached by
// scrolling.
int SheetScroll::heightForWidth(int width) const {
  // Capped, the scroll bar takes its width from the content; uncapped, none shows.
  return std::min(naturalHeight(width), maximumHeight());
}

// The maximum stays below QWIDGETSIZE_MAX only once something caps it (as `fitSheetOnScreen`
// does). Only then is the bar's hinted width added.
int SheetScroll::barRoom() const {
  return maximumHeight() < QWIDGETSIZE_MAX ? verticalScrollBar()->sizeHint().width() : 0;
}

// The height is taken at the content's own width, not at the width including the bar room.
QSize SheetScroll::sizeHint() const {
  const QWidget* content = widget();
  int width = content ? content->sizeHint().width() : 0;
  return {width + barRoom(), heightForWidth(width)};
}

QSize SheetScroll::minimumSizeHint() const {
  const QWidget* content = widget();
  int width = content ? content->minimumSizeHint().width() : 0;
  // At most `leastHeight` (120), or the hinted height where that is smaller. Example: content
  // needing 80 gives a minimum of 80.
  return {width + barRoom(), std::min(leastHeight, sizeHint().height())};
}

// Uses the screen of the parent's window if there is one, else the sheet's own screen. With no
// screen it returns QWIDGETSIZE_MAX, meaning no limit. Example: 1000 available with a 28-pixel
// title bar gives 972.
int sheetRoomOnScreen(const QWidget& sheet) {
  const QWidget* window = sheet.parentWidget() ? sheet.parentWidget()->window() : nullptr;
  QScreen* screen = window ? window->screen() : sheet.screen();
  if (!screen) return QWIDGETSIZE_MAX;
  auto titleBar = [](const QWidget& shown) {
    return shown.isVisible() ? std::max(0, shown.frameGeometry().height() - shown.height()) : 0;
  };
  int frame = titleBar(sheet);
  if (window) frame = std::max(frame, titleBar(*window));
  return screen->availableGeometry().height() - frame;
}

int sheetHeightOnScreen(const QWidget& sheet, int wanted) {
  return std::min(wanted, sheetRoomOnScreen(sheet));
}

// `total` invalidates the layout so each new cap is measured, using height-for-width at the
// sheet's current width. Example: with room 700 and the sheet totalling 400 at the 120 cap, while
// the scroll content needs 600, rest = 400 − 120 = 280. The cap becomes 420 and the sheet totals
// 700.
int fitSheetOnScreen(QWidget& sheet, SheetScroll& scroll) {
  QLayout* layout = sheet.layout();
  if (!layout) return sheet.height();
  auto total = [&] {
    layout->invalidate();
    return layout->hasHeightForWidth() ? layout->totalHeightForWidth(sheet.width())
                                       : layout->totalMinimumSize().height();
  };
  auto cap = [&](int height) {
    // Skips unchanged caps, so a refit that changes nothing posts no geometry update.
    if (scroll.maximumHeight() == height) return;
    scroll.setMaximumHeight(height);
    scroll.updateGeometry();
  };
  cap(QWIDGETSIZE_MAX);
  int natural = total();
  int room = sheetRoomOnScreen(sheet);
  if (natural <= room) return natural;
  // What the rest of the sheet takes, measured with the scrolling part at its least.
  cap(SheetScroll::leastHeight);
  int rest = total() - std::min(SheetScroll::leastHeight, scroll.naturalHeight(scroll.width()));
  cap(std::max(SheetScroll::leastHeight, room - rest));
  return total();
}

}  // namespace wirelark
