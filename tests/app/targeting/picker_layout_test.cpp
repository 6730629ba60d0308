// The start picker's page at the widths it meets, on a small screen (1040 × 600, the window's own
// smallest size) and wider: every text takes the height its lines need at the width it is given,
// nothing is drawn over anything else, and nothing runs past the page's right edge (the picker
// never scrolls sideways).
#include <QScreen>
#include <QScrollBar>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/shell/root_split_view.h"
#include "app/shell/wirelark_app.h"
#include "app/targeting/app_picker_view.h"
#include "app/targeting/app_targeting.h"
#include "app/targeting/nothing_readable_view.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

constexpr QSize smallScreen(1040, 600);

QString describe(const QRect& rect) {
  return QString("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

QString nameOf(const QWidget* widget) {
  QString name = widget->objectName();
  if (name.isEmpty()) name = widget->metaObject()->className();
  if (auto* label = qobject_cast<const QLabel*>(widget)) {
    name += " \"" + label->text().left(24) + "\"";
  } else if (auto* button = qobject_cast<const QAbstractButton*>(widget)) {
    name += " \"" + button->text().left(24) + "\"";
  }
  return name;
}

// What the page's layout got wrong, one line each; empty when every shown text and button has its
// room. The parts are the widgets that draw: labels and buttons (the application cards too).
QStringList layoutFaults(const AppPickerView& picker) {
  QStringList faults;
  QWidget* page = picker.widget();
  auto inPage = [page](const QWidget* widget) {
    return QRect(widget->mapTo(page, QPoint(0, 0)), widget->size());
  };
  if (page->width() > picker.viewport()->width()) {
    faults << QString("the page is %1 px wide in a view of %2")
                  .arg(page->width())
                  .arg(picker.viewport()->width());
  }
  std::vector<const QWidget*> parts;
  for (const QWidget* widget : page->findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(page)) continue;
    if (qobject_cast<const QLabel*>(widget) || qobject_cast<const QAbstractButton*>(widget)) {
      parts.push_back(widget);
    }
  }
  for (const QWidget* part : parts) {
    QRect place = inPage(part);
    // Wholly inside every widget that holds it: a container squeezed below its content cuts it
    // off, or lets it run over its neighbours.
    for (const QWidget* holder = part->parentWidget(); holder && holder != page->parentWidget();
         holder = holder->parentWidget()) {
      QRect room = holder == page
                       ? QRect(QPoint(0, 0), QSize(picker.viewport()->width(), page->height()))
                       : inPage(holder);
      if (!room.contains(place)) {
        faults << QString("%1 at %2 runs out of %3 at %4")
                      .arg(nameOf(part), describe(place), nameOf(holder), describe(room));
        break;
      }
    }
    if (auto* label = qobject_cast<const QLabel*>(part)) {
      if (label->wordWrap() && label->height() < label->heightForWidth(label->width())) {
        faults << QString("%1 is %2 px tall, its lines need %3 at %4 px")
                      .arg(nameOf(label))
                      .arg(label->height())
                      .arg(label->heightForWidth(label->width()))
                      .arg(label->width());
      }
      if (!label->wordWrap() && label->width() < label->minimumSizeHint().width()) {
        faults << QString("%1 is %2 px wide, its text needs %3")
                      .arg(nameOf(label))
                      .arg(label->width())
                      .arg(label->minimumSizeHint().width());
      }
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    for (size_t j = i + 1; j < parts.size(); ++j) {
      if (parts[i]->isAncestorOf(parts[j]) || parts[j]->isAncestorOf(parts[i])) continue;
      QRect a = inPage(parts[i]);
      QRect b = inPage(parts[j]);
      if (a.intersects(b)) {
        faults << QString("%1 at %2 overlaps %3 at %4")
                      .arg(nameOf(parts[i]), describe(a), nameOf(parts[j]), describe(b));
      }
    }
  }
  return faults;
}

// Waits for the page's posted layouts to settle into one without faults; the faults otherwise.
QString settledFaults(const AppPickerView& picker) {
  QStringList faults;
  waitFor(
      [&] {
        faults = layoutFaults(picker);
        return faults.isEmpty();
      },
      10000);
  return faults.join("\n");
}

// What the window shows while capturing before anything arrived, the root not yet trusted.
AppPickerView::Content capturingContent(std::vector<AppCandidate> candidates = {}) {
  AppPickerView::Content content;
  content.title = "What are you debugging?";
  content.subtitle =
      "Capturing. Pick the app you're debugging: Wirelark decrypts everything it sends and "
      "shows only that.";
  content.candidates = std::move(candidates);
  content.rootTrusted = false;
  content.proxyAddress = "127.0.0.1:9191";
  content.localhostHint = true;
  return content;
}

// The same before capture starts: the longer subtitle, the secondary action, no localhost line.
AppPickerView::Content idleContent() {
  AppPickerView::Content content = capturingContent();
  content.subtitle = QString::fromUtf8(
      "Pick an app. Wirelark starts capturing, decrypts everything it sends and shows only that "
      "\u2014 no list of hosts to work out first.");
  content.secondaryTitle = "Capture Everything Instead";
  content.localhostHint = false;
  return content;
}

}  // namespace

class PickerLayoutTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<WirelarkApp> app_;

  RootSplitView& window() { return app_->mainWindow(); }

 private slots:
  // The picker alone, in a window of each width: one where the how-to card is narrower than it
  // likes, the picker's own share of the small window and one wider than everything. Each content
  // is set while shown and again before the picker is first shown, as the window does both.
  void everyTextHasItsRoomAtEveryWidth() {
    std::vector<AppCandidate> apps;
    for (int i = 0; i < 7; ++i) {
      apps.push_back({"org.example.App" + std::to_string(i), "App " + std::to_string(i), i});
    }
    struct Case {
      const char* what;
      std::function<AppPickerView::Content()> content;
    } contents[] = {
        {"capturing, nothing to pick", [] { return capturingContent(); }},
        {"idle, nothing to pick", [] { return idleContent(); }},
        {"capturing, apps to pick", [&] { return capturingContent(apps); }},
    };
    for (int width : {600, 810, 1400}) {
      for (bool setBeforeShown : {true, false}) {
        for (const auto& c : contents) {
          QWidget host;
          auto* column = new QVBoxLayout(&host);
          column->setContentsMargins(0, 0, 0, 0);
          auto* picker = new AppPickerView;
          column->addWidget(picker);
          host.resize(width, 560);
          if (setBeforeShown) picker->setContent(c.content());
          host.show();
          QVERIFY(QTest::qWaitForWindowExposed(&host));
          if (!setBeforeShown) picker->setContent(c.content());
          QString faults = settledFaults(*picker);
          QVERIFY2(faults.isEmpty(), qPrintable(QString("%1 px, %2%3:\n%4")
                                                    .arg(width)
                                                    .arg(c.what)
                                                    .arg(setBeforeShown ? ", set before shown" : "")
                                                    .arg(faults)));
          // And again after the window is resized to another width.
          host.resize(width == 1400 ? 600 : 1400, 700);
          faults = settledFaults(*picker);
          QVERIFY2(
              faults.isEmpty(),
              qPrintable(
                  QString("%1 px resized, %2:\n%3").arg(host.width()).arg(c.what).arg(faults)));
        }
      }
    }
  }

  // The same page when everything captured is hidden, its host list open below the picker.
  void theHiddenHostsListHasItsRoom() {
    std::vector<Transaction> hidden;
    for (int i = 0; i < 4; ++i) {
      std::string host = "service-" + std::to_string(i) + ".example.test";
      Transaction row("id-" + std::to_string(i), "s", i, TimePoint{}, "https", "CONNECT", host,
                      host, "/", "1.1", "127.0.0.1");
      row.state = Transaction::State::tunnelled;
      row.stateDetail = "ssl-not-proxied";
      row.clientAppID = "/usr/bin/curl";
      row.clientApp = "curl";
      hidden.push_back(std::move(row));
    }
    for (int width : {600, 810, 1400}) {
      NothingReadableView view;
      NothingReadableView::Content content;
      for (const auto& row : hidden) content.hiddenRows.push_back(&row);
      content.hiddenSystem = 3;
      content.rootTrusted = false;
      view.setContent(content);
      view.resize(width, 560);
      view.show();
      QVERIFY(QTest::qWaitForWindowExposed(&view));
      view.hostsToggle()->click();
      QVERIFY(view.hostList()->isVisible());
      QString faults = settledFaults(view);
      QVERIFY2(faults.isEmpty(), qPrintable(QString("%1 px:\n%2").arg(width).arg(faults)));
    }
  }

  // The window itself on the small screen, idle and then capturing with nothing sent yet (the
  // first launch's page), then made wider.
  void theWindowsPickerOnASmallScreen() {
    QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry().size(), smallScreen);
    resetProxySettings();
    app_ = launchReturningUser();
    QVERIFY(app_->launched());
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
    QVERIFY(window().showsStartPicker());
    auto& picker = window().startPicker();
    QVERIFY(picker.isVisibleTo(&window()));
    QString faults = settledFaults(picker);
    QVERIFY2(faults.isEmpty(), qPrintable("idle:\n" + faults));

    window().targeting().startCapture();
    QVERIFY(waitUntilIntercepting(app_->controller()));
    QVERIFY(waitFor([&] { return picker.localhostHint()->isVisibleTo(&picker); }));
    faults = settledFaults(picker);
    QVERIFY2(faults.isEmpty(), qPrintable("capturing:\n" + faults));

    window().resize(1500, 940);
    QVERIFY(waitFor([&] { return window().width() == 1500; }));
    faults = settledFaults(picker);
    QVERIFY2(faults.isEmpty(), qPrintable("capturing, wider:\n" + faults));
    QVERIFY(stopAndWait(app_->controller()));
  }

  void cleanupTestCase() { app_.reset(); }
};

WIRELARK_APP_TEST_MAIN_ON_SCREEN(PickerLayoutTest, smallScreen)
#include "picker_layout_test.moc"
