/*
 * Checks the shared view-kit widgets' geometry, colours and input handling, and the Platform and
 * HARShare helpers that save, share and copy data. Widgets are built alone, shown and read back
 * through their positions and through render(). render() paints a widget and its children into a
 * transparent ARGB image so that near() can compare pixels with Palette colours. Each save helper
 * returns a non-native file dialog; the tests drive it with confirm() or reject(), wait for the
 * outcome callback, and then read the file's text and permission bits with readAll and modeOf.
 * exchange and connection build the Transaction rows used by the HAR export tests.
 */
#include <sys/stat.h>

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrl>
#include <filesystem>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/local_origin.h"
#include "app/kit/card.h"
#include "app/kit/group_caption.h"
#include "app/kit/h_divider.h"
#include "app/kit/icon_hit_button.h"
#include "app/kit/kv_row.h"
#include "app/kit/primary_button.h"
#include "app/kit/screen.h"
#include "app/kit/segmented_tabs.h"
#include "app/kit/theme.h"
#include "app/shell/platform.h"
#include "app/traffic/har_share.h"
#include "shared/base/uuid.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// Polishing and activating the layout give a widget that was never shown its style and its
// children's geometry before painting.
QImage render(QWidget& widget) {
  widget.ensurePolished();
  if (widget.layout()) widget.layout()->activate();
  QImage image(widget.size(), QImage::Format_ARGB32);
  // The image is filled transparent so unpainted areas read alpha 0, which the card's
  // rounded-corner check relies on.
  image.fill(Qt::transparent);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// Only red, green and blue are compared, each within the tolerance; alpha is ignored.
bool near(const QColor& a, const QColor& b, int tolerance = 12) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// A completed POST whose request body is a stored reference named "req-<seq>" of 5 bytes. The HAR
// test's body loader keys on these names.
Transaction exchange(int64_t seq, const std::string& host) {
  Transaction row(makeUUID(), "session", seq, TimePoint{}, "https", "POST", host, host,
                  "/items/" + std::to_string(seq) + "?q=1", "1.1", "127.0.0.1");
  row.requestHeaders = {{"Host", host}, {"Content-Type", "text/plain"}};
  row.responseHeaders = {{"Content-Type", "text/plain"}};
  row.statusCode = 200;
  row.state = Transaction::State::completed;
  row.requestBodySize = 5;
  BodyRef ref;
  ref.fileName = "req-" + std::to_string(seq);
  ref.storedSize = 5;
  row.requestBody = ref;
  return row;
}

// A connection recorded without a request, as the engine stores it: "-" for method and target.
Transaction connection(int64_t seq, const std::string& authority, Transaction::State state,
                       const std::string& detail) {
  Transaction row(makeUUID(), "session", seq, TimePoint{}, "https", "-", authority, authority, "-",
                  "1.1", "127.0.0.1");
  row.state = state;
  row.stateDetail = detail;
  return row;
}

QString readAll(const QString& path) {
  QFile file(path);
  // A file that cannot be opened reads as an empty string.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

mode_t modeOf(const QString& path) {
  struct stat info {};
  // A failed stat gives mode 0. Only the permission bits are kept, so the result compares directly
  // with 0600.
  if (::stat(path.toLocal8Bit().constData(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// Confirms a save dialog at `path`; overwriting needs no extra question in a test.
void confirm(QFileDialog* dialog, const QString& path) {
  dialog->setOption(QFileDialog::DontConfirmOverwrite);
  dialog->selectFile(path);
  // QFileDialog::accept is protected, so it is called through QDialog's public accept, which
  // dispatches to the file dialog's override.
  static_cast<QDialog*>(dialog)->accept();
}

}  // namespace

class ViewKitTest : public QObject {
  Q_OBJECT

 private slots:
  void screenStacksTitleBlockAndContent() {
    struct Case {
      std::optional<QString> subtitle;
      bool trailing;
    } cases[] = {{std::nullopt, false}, {QString("Answer from a file"), true}};
    for (const auto& c : cases) {
      auto* content = new QLabel("body");
      content->setFixedHeight(40);
      auto* trailing = c.trailing ? new QPushButton("Add") : nullptr;
      Screen screen("Map Local", c.subtitle, trailing, content);
      screen.resize(600, 400);
      screen.show();
      QVERIFY(QTest::qWaitForWindowExposed(&screen));
      QCOMPARE(screen.titleLabel()->text(), QString("Map Local"));
      QCOMPARE(screen.subtitleLabel() != nullptr, c.subtitle.has_value());
      QCOMPARE(screen.trailing(), trailing);
      // 8 above the title, 18 on the sides, 18 between the title block and the content.
      auto* block = screen.titleBlock();
      // Offsets are measured in screen.widget()'s coordinates, inside the screen's frame.
      QCOMPARE(block->mapTo(screen.widget(), QPoint()).x(), 18);
      QCOMPARE(block->mapTo(screen.widget(), QPoint()).y(), 0);
      QCOMPARE(screen.titleLabel()->mapTo(block, QPoint()).y(), 8);
      // QRect::bottom() is inclusive, hence the +1 before the 18-point gap.
      QCOMPARE(content->mapTo(screen.widget(), QPoint()).y(), block->geometry().bottom() + 1 + 18);
      if (trailing) {
        QVERIFY(trailing->mapTo(screen.widget(), QPoint()).x() + trailing->width() <=
                screen.widget()->width() - 18);
        // On a 600-wide screen, an x beyond 300 puts the trailing widget in the right half.
        QVERIFY(trailing->mapTo(screen.widget(), QPoint()).x() > 300);
      }
      // The bottom keeps 28 points of padding plus the 16-point clear strip.
      QCOMPARE(screen.contentLayout()->contentsMargins().bottom(), 44);
      QImage image = render(screen);
      // A pixel near the bottom-right corner of the 600x400 screen must be the background, within
      // 2 per channel.
      QVERIFY(near(image.pixelColor(590, 390), Palette::bg(), 2));
    }
  }

  void cardPadsItsContentAndDrawsABorderedSurface() {
    // Both a padding of 0 and a padding of 16 are tried with a spacing of 8, so the first label's
    // position equals the padding.
    for (int padding : {0, 16}) {
      Card card(8, padding);
      auto* first = new QLabel("first");
      auto* second = new QLabel("second");
      card.addWidget(first);
      card.addWidget(second);
      card.resize(300, 120);
      card.show();
      QVERIFY(QTest::qWaitForWindowExposed(&card));
      QCOMPARE(first->pos(), QPoint(padding, padding));
      QCOMPARE(second->y(), first->geometry().bottom() + 1 + 8);
    }
    Card card(8, 16);
    card.resize(300, 120);
    QImage image = render(card);
    QVERIFY(near(image.pixelColor(150, 60), Palette::surface(), 2));
    // The top edge is allowed 20 per channel because the rounded border is anti-aliased.
    QVERIFY(near(image.pixelColor(150, 0), Palette::border(), 20));
    // The corner is rounded (radius 16): outside the curve nothing is painted.
    QCOMPARE(image.pixelColor(1, 1).alpha(), 0);
    QCOMPARE(card.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
  }

  void captionDividerAndKeyValueRow() {
    GroupCaption caption("Request Headers de Straße");
    // Uppercasing uses full case mapping, so "ß" becomes "SS" and the text grows by one character.
    QCOMPARE(caption.text(), QString("REQUEST HEADERS DE STRASSE"));
    QCOMPARE(caption.font().pointSizeF(), 11.0);
    QCOMPARE(caption.contentsMargins(), QMargins(4, 0, 4, 0));
    QCOMPARE(caption.palette().color(QPalette::WindowText), Palette::textDim());

    HDivider divider;
    divider.resize(200, 1);
    QCOMPARE(divider.height(), 1);
    QVERIFY(near(render(divider).pixelColor(100, 0), Palette::borderSoft(), 0));

    QString longValue;
    for (int i = 0; i < 40; ++i) longValue += "value ";
    KVRow row("Authority", longValue.trimmed(), true, Palette::warn());
    // heightForWidth returns a non-positive value when the row has no height-for-width, and 200 is
    // used instead.
    row.resize(320, row.heightForWidth(320) > 0 ? row.heightForWidth(320) : 200);
    row.show();
    QVERIFY(QTest::qWaitForWindowExposed(&row));
    row.layout()->activate();
    QCOMPARE(row.keyLabel()->pos().y(), 6);
    QCOMPARE(row.keyLabel()->pos().x(), 0);
    QFontMetrics mono(Fonts::monoSmall());
    // Forty repetitions of "value " cannot fit in one 320 px line, so the value label must span
    // more than two lines.
    QVERIFY2(row.valueLabel()->height() > 2 * mono.height(), "a long value wraps");
    QVERIFY(row.valueLabel()->alignment() & Qt::AlignRight);
    QVERIFY(row.valueLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    QVERIFY(!(row.keyLabel()->textInteractionFlags() & Qt::TextSelectableByMouse));
    QCOMPARE(row.valueLabel()->font().family(), Fonts::monoSmall().family());
    QCOMPARE(row.valueLabel()->palette().color(QPalette::WindowText), Palette::warn());
    // Key and value keep at least 36 points apart (12 + a 12-point spacer + 12).
    QVERIFY(row.valueLabel()->x() - row.keyLabel()->geometry().right() - 1 >= 36);
  }

  void segmentedTabsWriteThroughTheCallersBinding() {
    enum class Tab { headers, body, raw, unknown };
    Tab current = Tab::unknown;
    int writes = 0;
    // The tabs read through the getter and write through the setter. writes counts the setter's
    // calls.
    Binding<Tab> binding{[&] { return current; },
                         [&](Tab value) {
                           current = value;
                           ++writes;
                         }};
    SegmentedTabs<Tab> tabs({{"Headers", Tab::headers}, {"Body", Tab::body}, {"Raw", Tab::raw}},
                            binding);
    tabs.resize(420, 60);
    tabs.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tabs));
    // A value no item has selects no segment.
    QVERIFY(!tabs.selectedIndex());
    QCOMPARE(tabs.count(), 3);
    // Each segment is at least 44 points tall, and segments share the width equally.
    QVERIFY(tabs.segment(0)->height() >= 44);
    QCOMPARE(tabs.segment(0)->width(), tabs.segment(2)->width());

    QTest::mouseClick(tabs.segment(1), Qt::LeftButton);
    QCOMPARE(current, Tab::body);
    QCOMPARE(tabs.selectedIndex(), std::optional<int>(1));
    QCOMPARE(tabs.selectionAnimation().duration(), 150);
    QCOMPARE(tabs.selectionAnimation().easingCurve().type(), QEasingCurve::OutQuad);
    // Right after the click the 150 ms selection animation is still running.
    QCOMPARE(tabs.selectionAnimation().state(), QAbstractAnimation::Running);
    // Pressing the selected segment writes again.
    QTest::mouseClick(tabs.segment(1), Qt::LeftButton);
    // The setter runs on every press, even when the segment is already selected.
    QCOMPARE(writes, 2);
    // The owner changes the value: the bar follows once asked to read it.
    current = Tab::raw;
    // Changing current alone does not move the bar. refresh() makes it read the getter again.
    tabs.refresh();
    QCOMPARE(tabs.selectedIndex(), std::optional<int>(2));
    // Rendering waits for the animation to stop so the highlight is at its final place.
    QVERIFY(
        waitFor([&] { return tabs.selectionAnimation().state() == QAbstractAnimation::Stopped; }));
    QImage image = render(tabs);
    auto centre = tabs.segment(2)->geometry().center();
    // Off the label's glyphs: the highlight's fill near the segment's left edge.
    QVERIFY(near(image.pixelColor(tabs.segment(2)->x() + 10, centre.y()), Palette::surfaceHi(), 2));
    QVERIFY(near(image.pixelColor(tabs.segment(0)->x() + 10, centre.y()), Palette::surface(), 2));
  }

  void primaryButtonPaintsItsRoleGradientAndActs() {
    struct Case {
      PrimaryButton::Role role;
      std::optional<QString> image;
      QColor top;
      QColor bottom;
    } cases[] = {
        {PrimaryButton::Role::go, QString("play.fill"), Palette::green(), Palette::greenDeep()},
        {PrimaryButton::Role::stop, std::nullopt, Palette::error(), QColor(185, 28, 28)}};
    for (const auto& c : cases) {
      int pressed = 0;
      PrimaryButton button("Start Capturing", c.image, c.role, [&] { ++pressed; });
      button.resize(400, button.sizeHint().height());
      // The height must leave at least 30 points around one line of text.
      QVERIFY(button.sizeHint().height() >= QFontMetrics(button.font()).height() + 30);
      QCOMPARE(button.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
      button.show();
      QVERIFY(QTest::qWaitForWindowExposed(&button));
      QImage image = render(button);
      // Rows 1 and height-2 sample the gradient's top and bottom while skipping the outermost
      // pixel rows.
      QVERIFY(near(image.pixelColor(30, 1), c.top, 16));
      QVERIFY(near(image.pixelColor(30, button.height() - 2), c.bottom, 16));
      // The click at x 4 lands near the left edge, so the whole button takes the press, not just
      // its label.
      QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(4, button.height() / 2));
      QCOMPARE(pressed, 1);
      button.setEnabled(false);
      QTest::mouseClick(&button, Qt::LeftButton);
      // A disabled button ignores the click, and the count stays at 1.
      QCOMPARE(pressed, 1);
    }
  }

  void iconHitButtonTakesClicksOnItsWholeSquare() {
    int pressed = 0;
    IconHitButton button("trash", "Delete rule", Palette::error(), 12, [&] { ++pressed; });
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));
    // The button is 44x44 whatever its glyph size, here 12.
    QCOMPARE(button.size(), QSize(44, 44));
    for (QPoint at : {QPoint(1, 1), QPoint(43, 43), QPoint(22, 22), QPoint(43, 0)}) {
      QTest::mouseClick(&button, Qt::LeftButton, {}, at);
    }
    // Corners and the centre each count as a press, so all four clicks arrive.
    QCOMPARE(pressed, 4);
    QCOMPARE(button.accessibleName(), QString("Delete rule"));
    // The description is given as an accessible name, not as a tooltip.
    QVERIFY(button.toolTip().isEmpty());
    // The glyph is drawn in the tint.
    QImage image = render(button);
    bool tinted = false;
    for (int y = 0; y < 44 && !tinted; ++y) {
      for (int x = 0; x < 44 && !tinted; ++x) {
        auto pixel = image.pixelColor(x, y);
        // The glyph is found by the first nearly opaque pixel within 8 per channel of the error
        // colour.
        tinted = pixel.alpha() > 200 && near(pixel, Palette::error(), 8);
      }
    }
    QVERIFY(tinted);
  }

  void saveDataReplacesTheChosenFileInOneStepAndPrivately() {
    QTemporaryDir folder;
    QString path = folder.filePath("export.txt");
    struct Case {
      const char* name;
      std::optional<QByteArray> bytes;
      bool accept;
      SaveOutcome::Result result;
      QString contentAfter;
    } cases[] = {
        {"first save", QByteArray("one"), true, SaveOutcome::Result::saved, "one"},
        {"over an existing file", QByteArray("two"), true, SaveOutcome::Result::saved, "two"},
        {"nothing to write keeps it", std::nullopt, true, SaveOutcome::Result::nothingToWrite,
         "two"},
        {"cancel keeps it", QByteArray("three"), false, SaveOutcome::Result::cancelled, "two"},
    };
    for (const auto& c : cases) {
      std::optional<SaveOutcome> outcome;
      // The data callback returns optional bytes. nullopt is reported as nothingToWrite and leaves
      // the file as it was.
      auto* dialog = Platform::saveData(
          nullptr, "export.txt", [bytes = c.bytes] { return bytes; },
          [&](const SaveOutcome& result) { outcome = result; });
      QVERIFY(dialog->isVisible());
      // The dialog is non-modal and non-native, so the test can drive it from code while the event
      // loop runs.
      QCOMPARE(dialog->windowModality(), Qt::NonModal);
      QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
      if (c.accept) {
        confirm(dialog, path);
      } else {
        dialog->reject();
      }
      // The outcome arrives through the callback, so it is polled rather than read right away.
      QVERIFY2(waitFor([&] { return outcome.has_value(); }), c.name);
      QCOMPARE(outcome->result, c.result);
      QCOMPARE(readAll(path), c.contentAfter);
      // The mode is checked after every case, including those that wrote nothing to the file left
      // by an earlier case.
      QCOMPARE(modeOf(path), mode_t(0600));
    }
    // A folder that cannot take the file: the failure is reported with the system's words.
    std::optional<SaveOutcome> outcome;
    auto* dialog = Platform::saveData(
        nullptr, "x", [] { return std::optional<QByteArray>("x"); },
        [&](const SaveOutcome& result) { outcome = result; });
    // Intermediate folders that do not exist make the write fail, and the outcome carries a
    // non-empty error text.
    confirm(dialog, folder.filePath("missing/folder/x.txt"));
    QVERIFY(waitFor([&] { return outcome.has_value(); }));
    QCOMPARE(outcome->result, SaveOutcome::Result::writeFailed);
    QVERIFY(!outcome->error.isEmpty());
  }

  void shareFileSavesACopyUnderTheSameName() {
    QTemporaryDir folder;
    QString source = folder.filePath("capture.har");
    {
      QFile file(source);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write("{\"log\":{}}");
    }
    QString destination = folder.filePath("copy.har");
    {
      QFile file(destination);
      QVERIFY(file.open(QIODevice::WriteOnly));
      // The destination starts with longer content. The exact comparison below would catch a tail
      // left over if the new content did not replace the whole file.
      file.write("stale and longer than the new content");
    }
    std::optional<SaveOutcome> outcome;
    auto* dialog =
        Platform::shareFile(source, nullptr, [&](const SaveOutcome& result) { outcome = result; });
    // The dialog proposes the source's own file name.
    QCOMPARE(dialog->selectedFiles().value(0).section('/', -1), QString("capture.har"));
    confirm(dialog, destination);
    QVERIFY(waitFor([&] { return outcome.has_value(); }));
    QVERIFY(outcome->saved());
    QCOMPARE(readAll(destination), QString("{\"log\":{}}"));
    // The source is left as it was.
    QCOMPARE(readAll(source), QString("{\"log\":{}}"));
  }

  void copyPutsExactlyOnePlainString() {
    Platform::copy("https://example.test/a b");
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    QVERIFY(data);
    QCOMPARE(data->text(), QString("https://example.test/a b"));
    // Exactly one format, plain text, is placed on the clipboard, and a URL with a space stays as
    // given.
    QCOMPARE(data->formats(), QStringList{"text/plain"});
  }

  void pixelSizeCountsPixelsNotPoints() {
    QImage image(64, 32, QImage::Format_ARGB32);
    image.setDevicePixelRatio(2);
    // At a device pixel ratio of 2 the size is 64x32 pixels, not 32x16 points.
    QCOMPARE(Platform::pixelSize(image), QSizeF(64, 32));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    QCOMPARE(Platform::pixelSize(png), std::optional<QSizeF>(QSizeF(64, 32)));
    // Bytes that decode as no image give nullopt.
    QCOMPARE(Platform::pixelSize(QByteArray("not an image")), std::optional<QSizeF>());
  }

  void harShareWritesTheChosenPathOnlyAndPrivately() {
    QTemporaryDir folder;
    QString path = folder.filePath("three.har");
    {
      QFile old(path);
      QVERIFY(old.open(QIODevice::WriteOnly));
      old.write("old");
    }
    // Any capture.har already in the temporary folder is removed first, so the check at the end
    // sees only what this export did.
    QFile::remove(QDir::temp().filePath("capture.har"));
    // Rows are given out of sequence order, and the entries follow the given order. Entry 0 is
    // c.test with seq 3, and entry 1 is seq 1, whose body "hello" the loader supplies.
    std::vector<Transaction> rows = {exchange(3, "c.test"), exchange(1, "a.test"),
                                     exchange(2, "b.test")};
    std::optional<SaveOutcome> outcome;
    auto* dialog = HARShare::present(
        rows,
        [](const BodyRef& ref) -> std::optional<std::string> {
          // Only "req-1" has a body. Every other reference loads as nullopt.
          if (ref.fileName == "req-1") return std::string("hello");
          return std::nullopt;
        },
        nullptr, [&](const SaveOutcome& result) { outcome = result; });
    QCOMPARE(dialog->selectedFiles().value(0).section('/', -1), QString("capture.har"));
    confirm(dialog, path);
    QVERIFY(waitFor([&] { return outcome.has_value(); }));
    QVERIFY(outcome->saved());
    QCOMPARE(modeOf(path), mode_t(0600));
    auto document = QJsonDocument::fromJson(readAll(path).toUtf8());
    auto log = document.object()["log"].toObject();
    QCOMPARE(log["creator"].toObject()["name"].toString(), QString("Wirelark"));
    QCOMPARE(log["creator"].toObject()["version"].toString(),
             QString::fromStdString(HARShare::creatorVersion()));
    auto entries = log["entries"].toArray();
    QCOMPARE(entries.size(), 3);
    QCOMPARE(entries[0].toObject()["request"].toObject()["url"].toString(),
             QString("https://c.test/items/3?q=1"));
    QCOMPARE(entries[1].toObject()["request"].toObject()["postData"].toObject()["text"].toString(),
             QString("hello"));
    // No capture.har appears in the temporary folder: only the chosen path is written.
    QVERIFY(!QFile::exists(QDir::temp().filePath("capture.har")));

    // No rows still makes a document, without entries.
    outcome.reset();
    // No rows and an empty loader still produce a saved document, with an empty entries array.
    dialog = HARShare::present({}, {}, nullptr, [&](const SaveOutcome& r) { outcome = r; });
    confirm(dialog, path);
    QVERIFY(waitFor([&] { return outcome.has_value(); }));
    QVERIFY(outcome->saved());
    QVERIFY(QJsonDocument::fromJson(readAll(path).toUtf8())
                .object()["log"]
                .toObject()["entries"]
                .toArray()
                .isEmpty());
    // An empty version gives "1.0"; any other version is passed through.
    QCOMPARE(HARShare::creatorVersion(""), std::string("1.0"));
    QCOMPARE(HARShare::creatorVersion("2.3"), std::string("2.3"));
  }

  // A tunnelled row and a failed handshake have no request; the file still names each by a URL a
  // reader parses, with CONNECT for its method.
  void harShareNamesConnectionsWithoutARequestByAValidURL() {
    std::vector<Transaction> rows = {exchange(1, "a.test"),
                                     connection(2, "shop.test:8443", Transaction::State::tunnelled,
                                                "pinned \u2014 app rejected our certificate"),
                                     connection(3, "shop.test:8443", Transaction::State::failed,
                                                "tls handshake with app failed: unknown ca")};
    // build returns the document's bytes directly, with no dialog, so the rows can be checked
    // before they are written.
    auto bytes = HARShare::build(rows, {}, "1.0");
    QVERIFY(bytes);
    auto entries = QJsonDocument::fromJson(*bytes).object()["log"].toObject()["entries"].toArray();
    QCOMPARE(entries.size(), 3);
    for (int i = 1; i < 3; ++i) {
      auto request = entries[i].toObject()["request"].toObject();
      QCOMPARE(request["method"].toString(), QString("CONNECT"));
      QUrl url(request["url"].toString(), QUrl::StrictMode);
      QVERIFY2(url.isValid(), qPrintable(request["url"].toString()));
      QCOMPARE(url.scheme(), QString("https"));
      QCOMPARE(url.host(), QString("shop.test"));
      QCOMPARE(url.port(), 8443);
      QCOMPARE(url.path(), QString("/"));
      QCOMPARE(url.toString(), QString("https://shop.test:8443/"));
    }
    QCOMPARE(entries[0].toObject()["request"].toObject()["method"].toString(), QString("POST"));

    QTemporaryDir folder;
    auto path = std::filesystem::path(folder.filePath("connections.har").toStdString());
    QFile file(QString::fromStdString(path.string()));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(*bytes);
    file.close();
    std::string output;
    int status = validateHar(path, &output);
    // Status 77 means the validator is missing, so the check is skipped; any other nonzero status
    // fails with the validator's output.
    if (status == 77) QSKIP("har-validator is not installed (an optional test tool)");
    QVERIFY2(status == 0, output.c_str());
  }
};

WIRELARK_APP_TEST_MAIN(ViewKitTest)
#include "view_kit_test.moc"
