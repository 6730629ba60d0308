/*
 * Checks the body inspector's parts and the viewer that combines them: hex dumps, numbered code
 * blocks, form-field tables, the lazily built JSON tree, the analysis that picks a body's kind and
 * modes from its bytes, encoding and types, bounded rendering of hostile or huge bodies, and the
 * viewer widget's mode handling. Static calls (HexView::dump, BodyViewer::analyze,
 * BodyViewer::render) are checked on their return values. Widget tests call setBody or setMode,
 * then waitReady before reading contentWidget, because the viewer can finish its work after
 * setBody returns. The helpers in the anonymous namespace build gzip bodies, BodyRefs, PNG bytes
 * and a flat listing of a tree view's open rows.
 */
#include "app/inspector/body_viewer.h"

#include <zlib.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QImageWriter>
#include <QLabel>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/code_fonts.h"
#include "app/kit/code_block.h"
#include "app/kit/form_fields_table.h"
#include "app/kit/hex_view.h"
#include "app/kit/json_tree_view.h"
#include "app/kit/theme.h"
#include "app/onboarding/telemetry.h"
#include "app/shell/mac_storage.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// Compresses `plain` into a complete gzip stream in one deflate call; windowBits 15 + 16 asks zlib
// for a gzip header and trailer instead of the zlib wrapper, which is what a "gzip"
// content-encoding decoder expects.
std::string gzip(const std::string& plain) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  // The buffer starts at deflateBound's worst case plus 32 bytes of slack for the gzip framing, so
  // one Z_FINISH call has room for the whole output.
  std::string out(deflateBound(&stream, plain.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // total_out is the number of bytes actually written, so the string shrinks from its bound to the
  // real compressed length before the stream is released.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// With no arguments the BodyRef records neither an encoding nor a media type. In the analysis
// table the media type carries the full recorded type, e.g. "multipart/form-data; boundary=XB",
// apart from the Content-Type argument.
BodyRef ref(std::optional<std::string> encoding = std::nullopt,
            std::optional<std::string> mediaType = std::nullopt) {
  BodyRef made;
  made.fileName = "body";
  made.contentEncoding = std::move(encoding);
  made.mediaType = std::move(mediaType);
  return made;
}

// A solid red image of the given size, saved as PNG into an in-memory buffer; the viewer must read
// back exactly these dimensions, e.g. 37 x 21.
std::string png(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// Lists the rows a user would see, depth first from the invisible root, each indented two spaces
// per DepthRole level and descended into only when the view has it expanded. An object member "a"
// at depth 1 holding true at depth 2 gives "  a [3]" and then "    0: true". Calling rowCount here
// can make the model build children of open rows.
QStringList visibleRows(QTreeView& view) {
  QStringList rows;
  // Declared as std::function rather than auto because the lambda calls itself through `walk`.
  std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
    for (int row = 0; row < view.model()->rowCount(parent); ++row) {
      QModelIndex index = view.model()->index(row, 0, parent);
      int depth = index.data(JSONTreeModel::DepthRole).toInt();
      rows << QString(depth * 2, ' ') + index.data().toString();
      if (view.isExpanded(index)) walk(index);
    }
  };
  walk({});
  return rows;
}

}  // namespace

class BodyViewerTest : public QObject {
  Q_OBJECT

 private:
  // Polls until the viewer reports ready. A failed QVERIFY here returns only from this helper, so
  // the failure is recorded but the calling test goes on.
  static void waitReady(BodyViewer& viewer) {
    QVERIFY(waitFor([&] { return viewer.isReady(); }));
  }

 private slots:
  // Every test below needs the storage bootstrap to have succeeded first.
  void initTestCase() { QVERIFY(MacStorage::bootstrap().has_value()); }

  // Each line has an 8-digit hex offset, two spaces, up to 16 hex pairs padded to full width, two
  // spaces, and an ASCII column. "Hi!\n" takes 11 of the 47 hex characters a full line uses, so 36
  // spaces of padding follow, and the newline prints as '.'.
  void hexDumpLinesAreOffsetHexAndASCII() {
    QCOMPARE(HexView::dump(""), std::string());
    QCOMPARE(HexView::dump("Hi!\n"), "00000000  48 69 21 0a" + std::string(36, ' ') + "  Hi!.\n");
    std::string sixteen = "0123456789abcdef";
    QCOMPARE(HexView::dump(sixteen),
             "00000000  30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  0123456789abcdef\n");
    // The 17th byte starts a second line at offset 0x10. Its single pair leaves 45 of the 47
    // columns as padding.
    std::string dump17 = HexView::dump(sixteen + "z");
    QCOMPARE(dump17.substr(dump17.find('\n') + 1), "00000010  7a" + std::string(45, ' ') + "  z\n");
    // 0x7f and 0x80 print as dots in the ASCII column, while 0x20 (space) and 0x7e (~) print as
    // themselves.
    QCOMPARE(HexView::dump(std::string("\x7f\x80\x20\x7e", 4)),
             "00000000  7f 80 20 7e" + std::string(36, ' ') + "  .. ~\n");
  }

  // An empty final line after a trailing newline counts, so "a\nb\n" has 3 lines, "" has 1, and
  // "\r\n" is a single break. The constructor's second argument turns the number column on and the
  // third is the maximum height.
  void codeBlockNumbersEveryLineAndNeverWraps() {
    struct Case {
      QString text;
      int lines;
    } cases[] = {{"a\nb\n", 3}, {"", 1}, {"one line", 1}, {"a\r\nb", 2}};
    for (const auto& c : cases) {
      CodeBlock block(c.text, true, 380);
      QCOMPARE(block.lineCount(), c.lines);
    }
    CodeBlock numbered("a\nb\n", true, 380);
    QVERIFY(numbered.numberColumnWidth() > 0);
    CodeBlock plain("a\nb\n", false, 380);
    QCOMPARE(plain.numberColumnWidth(), 0);
    QCOMPARE(plain.editor().lineWrapMode(), QPlainTextEdit::NoWrap);
    QVERIFY(plain.editor().isReadOnly());
    QVERIFY(plain.editor().textInteractionFlags() & Qt::TextSelectableByMouse);

    // Outside the body pane the block stops at its maximum height; inside it fills.
    QString many;
    // 500 lines are far taller than 200 px, so the size hint has to stop at the cap.
    for (int i = 0; i < 500; ++i) many += "line\n";
    CodeBlock tall(many, true, 200);
    QCOMPARE(tall.maximumHeight(), 200);
    QVERIFY(tall.sizeHint().height() <= 200);
    // Filling lifts the cap to QWIDGETSIZE_MAX so the block can take all the height the body pane
    // gives it.
    tall.setFillsHeight(true);
    QCOMPARE(tall.maximumHeight(), QWIDGETSIZE_MAX);
    CodeBlock small("x", true, 200);
    QVERIFY(small.sizeHint().height() < 200);
  }

  // Under its maximum height a block is as tall as its lines, also when a long line brings the
  // sideways scroll bar: no line is hidden behind a scroll bar of its own (a GraphQL query). Lines
  // are as tall as the font lays them out, which differs from family to family.
  void aBlockUnderItsMaximumShowsEveryLine_data() { addCodeFontRows(); }
  // For each font row whose family drawsCodeInRowFamily rejects, the test returns early and checks
  // nothing.
  void aBlockUnderItsMaximumShowsEveryLine() {
    if (!drawsCodeInRowFamily()) return;
    for (bool longLine : {false, true}) {
      QStringList lines;
      for (int i = 0; i < 10; ++i) lines << QString("  field%1 { id name }").arg(i);
      if (longLine) lines[3] += QString(200, 'x');
      QWidget host;
      auto* layout = new QVBoxLayout(&host);
      auto* block = new CodeBlock(lines.join('\n'), true, 380);
      layout->addWidget(block);
      // The stretch lets the block keep its own height inside the 700 px host instead of being
      // pulled to fill it.
      layout->addStretch(1);
      host.resize(400, 700);
      host.show();
      QVERIFY(QTest::qWaitForWindowExposed(&host));
      // The short wait lets layout and scroll ranges settle after the window is exposed.
      QTest::qWait(50);
      auto& editor = block->editor();
      // A vertical maximum of 0 means the editor cannot scroll vertically: all 10 lines fit in the
      // block.
      QVERIFY2(
          editor.verticalScrollBar()->maximum() == 0,
          qPrintable(QString("long line %1: block %2 px high").arg(longLine).arg(block->height())));
      // The last line's cursor rectangle must end inside the viewport, which gets shorter once the
      // horizontal bar is shown.
      QRect lastLine = editor.cursorRect(QTextCursor(editor.document()->lastBlock()));
      QVERIFY2(lastLine.bottom() <= editor.viewport()->height(),
               qPrintable(QString("long line %1: last line ends at %2 px in a %3 px view")
                              .arg(longLine)
                              .arg(lastLine.bottom())
                              .arg(editor.viewport()->height())));
      QCOMPARE(editor.horizontalScrollBar()->maximum() > 0, longLine);
    }
  }

  // An empty list shows only the "noFields" label. In the four fields below, an empty name reads
  // "-", an empty value reads "(empty)", 2048 bytes reads "2 KB", and a binary field shows its
  // byte count and "Binary content" in place of its value.
  void formFieldsShowNamesBadgesSizesAndValues() {
    FormFieldsTable none({});
    QVERIFY(none.findChild<QLabel*>("noFields"));
    QCOMPARE(none.findChild<QLabel*>("noFields")->text(), QString("No fields"));

    std::vector<FormField> fields{
        {"", "x", std::nullopt, std::nullopt, 1, false},
        {"note", "", std::nullopt, std::nullopt, 0, false},
        {"upload", "hello", "a.txt", "text/plain", 2048, false},
        {"blob", "", std::nullopt, std::nullopt, 3, true},
    };
    FormFieldsTable table(fields);
    auto rows = table.findChildren<QWidget*>("formField");
    QCOMPARE(rows.size(), 4);
    auto text = [&](int row, const char* name) -> QString {
      auto* label = rows[row]->findChild<QLabel*>(name);
      return label ? label->text() : QString("<none>");
    };
    QCOMPARE(text(0, "fieldName"), QString("-"));
    QCOMPARE(text(0, "fieldSize"), QString("<none>"));
    QCOMPARE(text(1, "fieldValue"), QString("(empty)"));
    QCOMPARE(text(2, "fieldFilename"), QString("a.txt"));
    QCOMPARE(text(2, "fieldSize"), QString("2 KB"));
    QCOMPARE(text(2, "fieldContentType"), QString("text/plain"));
    QCOMPARE(text(2, "fieldValue"), QString("hello"));
    QCOMPARE(text(3, "fieldSize"), QString("3 bytes"));
    QCOMPARE(text(3, "fieldValue"), QString("Binary content"));
    // Dividers sit only between rows, so four fields give three.
    QCOMPARE(table.findChildren<QFrame*>("fieldDivider").size(), 3);
  }

  // Keys are sorted by character code, so "Zeta" comes before "a". Containers show their member
  // count, array rows are prefixed by their index, and the root row has a null key.
  void jsonTreeSortsMembersColoursScalarsAndOpensFully() {
    auto document = json::parse(R"({"b":1,"a":[true,null,"x"],"Zeta":{},"e":[]})");
    QVERIFY(document);
    JSONTreeView view;
    view.setDocument(std::make_shared<const json::Value>(std::move(*document)));
    QStringList expected{"{4}",         "  Zeta {0}",   "  a [3]", "    0: true",
                         "    1: null", "    2: \"x\"", "  b: 1",  "  e [0]"};
    QCOMPARE(visibleRows(view), expected);
    auto* model = view.jsonModel();
    QModelIndex root = model->index(0, 0);
    QVERIFY(model->data(root, JSONTreeModel::KeyRole).isNull());
    QModelIndex array = model->index(1, 0, root);
    // Each scalar type has its own colour: true uses the boolean colour, null the dim text colour,
    // the string "x" the ok colour, and the number in "b: 1" (row 2 of the root) the redirect
    // colour.
    QCOMPARE(model->data(model->index(0, 0, array), JSONTreeModel::ValueColorRole).value<QColor>(),
             JSONTreeModel::booleanColor());
    QCOMPARE(model->data(model->index(1, 0, array), JSONTreeModel::ValueColorRole).value<QColor>(),
             Palette::textDim());
    QCOMPARE(model->data(model->index(2, 0, array), JSONTreeModel::ValueColorRole).value<QColor>(),
             Palette::ok());
    QCOMPARE(model->data(model->index(2, 0, root), JSONTreeModel::ValueColorRole).value<QColor>(),
             Palette::redirect());
    // Closing a container hides its rows; opening shows them again.
    view.collapse(array);
    // Collapsing "a" hides its three elements, so 8 visible rows drop to 5.
    QCOMPARE(visibleRows(view).size(), 5);
    view.expand(array);
    QCOMPARE(visibleRows(view), expected);

    // A string with a quote is shown unescaped; numbers in their shortest form.
    auto scalars = json::parse("[\"say \\\"hi\\\"\", 0.1, 1e3, -7]");
    // The string keeps its outer quotes, while its inner quotes are shown without backslashes.
    QCOMPARE(JSONTreeModel::scalarText((*scalars)[0]), QString("\"say \"hi\"\""));
    QCOMPARE(JSONTreeModel::scalarText((*scalars)[1]), QString("0.1"));
    QCOMPARE(JSONTreeModel::scalarText((*scalars)[3]), QString("-7"));
  }

  void jsonTreeMakesRowsOnlyForOpenedContainers() {
    std::string big = "[";
    for (int i = 0; i < 10000; ++i)
      big +=
          (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"tags\":[\"a\",\"b\"]}";
    big += "]";
    // The tree has 1 array, 10,000 objects, 20,000 members and 20,000 tag strings, 50,001 nodes in
    // all.
    auto document = std::make_shared<const json::Value>(*json::parse(big));
    // 1 array, 10,000 objects, 20,000 members, of which 10,000 arrays with 20,000 strings.
    constexpr size_t allNodes = 1 + 10000 + 20000 + 20000;

    // The model alone makes nothing below the root until a row is opened, and then only that
    // row's children.
    JSONTreeModel model(document);
    // nodesMade counts the nodes the model has built. index() and hasChildren leave it at the root
    // alone, and only rowCount builds the 10,000 children, for 10,001.
    QCOMPARE(model.nodesMade(), size_t(1));
    QModelIndex top = model.index(0, 0);
    QCOMPARE(model.nodesMade(), size_t(1));
    QVERIFY(model.hasChildren(top));
    QCOMPARE(model.nodesMade(), size_t(1));
    QCOMPARE(model.rowCount(top), 10000);
    QCOMPARE(model.nodesMade(), size_t(10001));
    // The first member of the first object, "id", is a scalar, so the model marks it as a leaf
    // without building anything below it.
    QVERIFY(model.flags(model.index(0, 0, model.index(0, 0, top))) & Qt::ItemNeverHasChildren);

    // The view opens the whole tree, but in steps: when setDocument returns the top levels are
    // open and the rest is still to come, so the window is never held up by a big document.
    JSONTreeView view;
    view.setDocument(document);
    auto* tree = view.jsonModel();
    QModelIndex root = tree->index(0, 0);
    QVERIFY(view.isExpanded(root));
    // Right after setDocument the view is still opening and has built only part of the tree. Once
    // opening ends, every node exists and every container is open, so the visible rows equal
    // allNodes.
    QVERIFY(view.isOpening());
    QVERIFY(tree->nodesMade() < allNodes);
    QVERIFY(waitFor([&] { return !view.isOpening(); }));
    QCOMPARE(tree->nodesMade(), allNodes);
    QModelIndex last = tree->index(9999, 0, root);
    QVERIFY(view.isExpanded(last));
    QCOMPARE(tree->rowCount(last), 2);
    QCOMPARE(tree->index(0, 0, last).data().toString(), QString("id: 9999"));
    QModelIndex tags = tree->index(1, 0, last);
    QVERIFY(view.isExpanded(tags));
    QCOMPARE(visibleRows(view).size(), int(allNodes));

    // Closing a container and opening it again shows it open to its last level, also where a
    // row below it had been closed by hand.
    view.collapse(tags);
    // The inner "tags" row is closed by hand before its parent, so the check below shows that
    // expanding "last" opens "tags" again as well.
    view.collapse(last);
    QVERIFY(!view.isExpanded(last));
    view.expand(last);
    QVERIFY(waitFor([&] { return !view.isOpening(); }));
    QVERIFY(view.isExpanded(tags));
    QCOMPARE(visibleRows(view).size(), int(allNodes));

    // A click on a container's row toggles it, like its chevron.
    view.resize(400, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.scrollToTop();
    QModelIndex first = tree->index(0, 0, root);
    QRect row = view.visualRect(first);
    QVERIFY(row.isValid());
    // The click lands 10 px from the right edge of the row, on the label rather than the chevron.
    // Two clicks close the row and then open it again.
    QPoint onLabel(row.right() - 10, row.center().y());
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, onLabel);
    QVERIFY(!view.isExpanded(first));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, onLabel);
    QVERIFY(view.isExpanded(first));
  }

  // Each row lists the body text, the encoding recorded on the BodyRef, the Content-Type argument,
  // the recorded media type, and the expected kind and modes in order. A declared type decides the
  // kind even when the bytes disagree, as in "not json" under problem+json. With no type, a
  // leading '{' after whitespace sniffs as JSON but a bare number does not.
  void analysisDecidesKindModesAndDecoding_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QString>("mediaType");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QList<int>>("available");
    using K = BodyViewer::Kind;
    using M = BodyViewer::Mode;
    // QTest data columns hold QList<int>, so the Mode values are stored as their integers.
    auto list = [](std::initializer_list<M> m) {
      QList<int> out;
      for (M mode : m) out << static_cast<int>(mode);
      return out;
    };
    // JSON bodies offer pretty, tree, raw and hex; text-like kinds drop tree.
    QList<int> json = list({M::pretty, M::tree, M::raw, M::hex});
    QList<int> text = list({M::pretty, M::raw, M::hex});
    QTest::newRow("gzip json") << R"({"b":1})"
                               << "GZIP"
                               << "application/json"
                               << "" << int(K::json) << json;
    QTest::newRow("sniffed object") << R"( {"a":2})"
                                    << ""
                                    << ""
                                    << "" << int(K::json) << json;
    QTest::newRow("bare number is not json") << "42"
                                             << ""
                                             << ""
                                             << "" << int(K::other) << text;
    QTest::newRow("problem+json by type") << "not json"
                                          << ""
                                          << "application/problem+json"
                                          << "" << int(K::json) << json;
    QTest::newRow("text/x-json by type") << "[]"
                                         << ""
                                         << "text/x-json"
                                         << "" << int(K::json) << json;
    QTest::newRow("xml in text/plain") << "<a><b>1</b></a>"
                                       << ""
                                       << "text/plain"
                                       << "" << int(K::xml) << text;
    QTest::newRow("soap is xml") << "<a/>"
                                 << ""
                                 << "application/soap+xml"
                                 << "" << int(K::xml) << text;
    QTest::newRow("svg is an image") << "<svg/>"
                                     << ""
                                     << "image/svg+xml"
                                     << "" << int(K::image) << list({M::pretty, M::hex});
    QTest::newRow("html") << "<p>x"
                          << ""
                          << "text/html"
                          << "" << int(K::html) << text;
    QTest::newRow("url-encoded") << "a=1&b=2"
                                 << ""
                                 << "application/x-www-form-urlencoded"
                                 << "" << int(K::urlEncodedForm)
                                 << list({M::fields, M::raw, M::hex});
    // Fields mode needs the boundary from the recorded media type. The next row has none and keeps
    // only raw and hex.
    QTest::newRow("multipart, boundary only recorded")
        << "--XB\r\nContent-Disposition: form-data; "
           "name=\"a\"\r\n\r\n1\r\n--XB\r\nContent-Disposition: form-data; "
           "name=\"b\"\r\n\r\n2\r\n--XB--\r\n"
        << ""
        << "multipart/form-data"
        << "multipart/form-data; boundary=XB" << int(K::multipartForm)
        << list({M::fields, M::raw, M::hex});
    QTest::newRow("multipart without boundary")
        << "--XB\r\n"
        << ""
        << "multipart/form-data"
        << "" << int(K::multipartForm) << list({M::raw, M::hex});
    QTest::newRow("plain text") << "hello"
                                << ""
                                << "text/plain"
                                << "" << int(K::other) << text;
    // An encoding the analysis does not decode leaves the bytes as they are, so they still sniff
    // as JSON.
    QTest::newRow("unknown encoding kept") << R"({"a":1})"
                                           << "compress"
                                           << ""
                                           << "" << int(K::json) << json;
  }

  void analysisDecidesKindModesAndDecoding() {
    QFETCH(QString, body);
    QFETCH(QString, encoding);
    QFETCH(QString, contentType);
    QFETCH(QString, mediaType);
    QFETCH(int, kind);
    QFETCH(QList<int>, available);
    std::string bytes = body.toStdString();
    // The match ignores case, so the "GZIP" row is compressed here and must be decoded back to the
    // original text.
    if (encoding.toLower() == "gzip") bytes = gzip(bytes);
    // Empty table cells become std::nullopt, so "not recorded" is passed as absent rather than as
    // an empty string.
    auto analysis = BodyViewer::analyze(
        bytes,
        ref(encoding.isEmpty() ? std::nullopt : std::optional(encoding.toStdString()),
            mediaType.isEmpty() ? std::nullopt : std::optional(mediaType.toStdString())),
        contentType.isEmpty() ? std::nullopt : std::optional(contentType.toStdString()), {});
    QCOMPARE(static_cast<int>(analysis.kind), kind);
    QList<int> got;
    for (auto mode : analysis.available) got << static_cast<int>(mode);
    QCOMPARE(got, available);
    if (encoding.toLower() == "gzip") QCOMPARE(analysis.decoded, body.toStdString());
  }

  // Keys are sorted at every level, indentation is two spaces, and the separator is " : ". "a/b"
  // keeps its slash without a backslash.
  void prettyJSONSortsKeysAndLeavesSlashes() {
    auto analysis = BodyViewer::analyze(std::string(R"({"b":"a/b","a":[1,{"d":null,"c":true}]})"),
                                        ref(), std::string("application/json"), {});
    auto rendered = BodyViewer::render(analysis, BodyViewer::Mode::pretty, {});
    QCOMPARE(*rendered.text,
             QString("{\n  \"a\" : [\n    1,\n    {\n      \"c\" : true,\n      \"d\" : "
                     "null\n    }\n  ],\n  \"b\" : \"a/b\"\n}"));
    QVERIFY(rendered.numbered);
  }

  void hostileOrHugeBodiesStayBounded() {
    // Nested far past the parser's depth limit: not JSON, so shown raw, and nothing overflows.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The Content-Type still makes the kind json, but no document is parsed. Pretty then shows the
    // raw text at its full 200,000 bytes, and tree mode produces no tree.
    auto typed = BodyViewer::analyze(deep, ref(), std::string("application/json"), {});
    QCOMPARE(typed.kind, BodyViewer::Kind::json);
    QVERIFY(!typed.document);
    auto pretty = BodyViewer::render(typed, BodyViewer::Mode::pretty, {});
    QCOMPARE(pretty.text->size(), qsizetype(deep.size()));
    QVERIFY(!BodyViewer::render(typed, BodyViewer::Mode::tree, {}).tree);
    // Without a declared type, sniffing does not call this input JSON.
    auto sniffed = BodyViewer::analyze(deep, ref(), std::nullopt, {});
    QCOMPARE(sniffed.kind, BodyViewer::Kind::other);

    // Nests within the depth limit whose pretty form would pass its bound: the raw text, and
    // the note says why.
    std::string nests = "[";
    for (int i = 0; i < 50; ++i) {
      if (i) nests += ',';
      nests += std::string(300, '[') + std::string(300, ']');
    }
    nests += ']';
    auto nested = BodyViewer::analyze(nests, ref(), std::string("application/json"), {});
    QVERIFY(nested.document);
    auto bounded = BodyViewer::render(nested, BodyViewer::Mode::pretty, {.maxPrettyBytes = 100000});
    QCOMPARE(bounded.text->toStdString(), nests);
    QVERIFY(bounded.note);
    QCOMPARE(*bounded.note, QString(BodyViewer::prettyTooLargeNote));
    // Under the default limits the same input is printed pretty and grows past its raw size.
    auto withinBound = BodyViewer::render(nested, BodyViewer::Mode::pretty, {});
    QVERIFY(!withinBound.note);
    QVERIFY(withinBound.text->size() > qsizetype(nests.size()));

    // Decompression stops at its limit; shown text is cut and says how much there was.
    BodyViewer::Limits limits{.maxDecodedBytes = 1 << 20, .maxShownTextBytes = 1000};
    auto bomb = BodyViewer::analyze(gzip(std::string(50 << 20, 'a')), ref("gzip"),
                                    std::string("text/plain"), limits);
    // The decoded size is exactly the cap, not the 50 MiB the stream holds.
    QCOMPARE(bomb.decoded.size(), size_t(1 << 20));
    auto raw = BodyViewer::render(bomb, BodyViewer::Mode::raw, limits);
    QCOMPARE(raw.text->size(), qsizetype(1000));
    // fullTextBytes keeps the total before the cut, so the cut note can say how much there was.
    QCOMPARE(raw.fullTextBytes, int64_t(1 << 20));
    auto hex = BodyViewer::render(bomb, BodyViewer::Mode::hex, limits);
    // The hex dump comes to 4096 lines, which is 65,536 bytes at 16 per line.
    QCOMPARE(hex.text->count('\n'), qsizetype(4096));
  }

  void viewerOpensInTheFirstModeAndKeepsTheChoiceAcrossBodies() {
    // Telemetry is switched on so that mode changes leave "body_viewer_mode_changed" breadcrumbs
    // for `events` to count. It is switched off again at the end.
    Telemetry::apply(true);
    auto events = [] {
      int count = 0;
      for (const auto& crumb : CrashReporting::breadcrumbs()) {
        if (crumb.message == "body_viewer_mode_changed") ++count;
      }
      return count;
    };
    BodyViewer viewer;
    viewer.setFillsHeight(true);
    viewer.show();
    QVERIFY(viewer.showsNoBody());
    // With no body, the mode selector is hidden.
    QVERIFY(!viewer.modeSelector().isVisible());

    int before = events();
    viewer.setBody(std::string(R"({"a":1})"), ref(), std::string("application/json"));
    waitReady(viewer);
    QCOMPARE(events(), before);  // a JSON body opens in Pretty, already the mode
    QCOMPARE(viewer.modeSelector().count(), 4);
    QVERIFY(qobject_cast<CodeBlock*>(viewer.contentWidget()));

    // An explicit switch to Tree is the first change the user makes, so exactly one breadcrumb is
    // added.
    viewer.setMode(BodyViewer::Mode::tree);
    waitReady(viewer);
    QCOMPARE(events(), before + 1);
    QVERIFY(qobject_cast<JSONTreeView*>(viewer.contentWidget()));

    // Another body in the same viewer: its first mode is drawn, the choice stays Tree.
    viewer.setBody(std::string("a=1&b=2"), ref(), std::string("application/x-www-form-urlencoded"));
    waitReady(viewer);
    // mode() keeps the user's Tree choice, but a form body has no tree, so resolvedMode falls back
    // to its first mode, Fields.
    QCOMPARE(viewer.mode(), BodyViewer::Mode::tree);
    QCOMPARE(viewer.resolvedMode(), std::optional(BodyViewer::Mode::fields));
    QVERIFY(viewer.contentWidget()->findChild<FormFieldsTable*>());

    // After "No body", a form body appears and switches to Fields: one event.
    viewer.setBody(std::nullopt, ref(), std::nullopt);
    waitReady(viewer);
    QVERIFY(viewer.showsNoBody());
    int beforeForm = events();
    viewer.setBody(std::string("a=1"), ref(), std::string("application/x-www-form-urlencoded"));
    waitReady(viewer);
    // Coming from "No body", the form body moves the chosen mode to Fields, and that counts as one
    // change.
    QCOMPARE(viewer.mode(), BodyViewer::Mode::fields);
    QCOMPARE(events(), beforeForm + 1);
    Telemetry::apply(false);
  }

  // A hex dump's lines show whole, ASCII column included, in a pane as narrow as the inspector's
  // usual one, short or long enough for a vertical scroll bar; only a pane too narrow for a
  // readable font scrolls sideways. Glyphs are as wide as each family lays them out at each size.
  void hexLinesShowWholeInAnInspectorWidePane_data() { addCodeFontRows(); }
  // Each byte is 0x20 plus (i × 7) mod 95, so every byte is printable ASCII and the dump begins 20
  // 27 2e 35. Widths step from 260 to 500, then by 20 up to 720: 13 widths for each body size.
  void hexLinesShowWholeInAnInspectorWidePane() {
    if (!drawsCodeInRowFamily()) return;
    constexpr double floorPoints = 7.5;
    for (int bytes : {64, 4096}) {
      std::string body;
      for (int i = 0; i < bytes; ++i) body += char(0x20 + (i * 7) % 95);
      for (int width = 260; width <= 720; width += width < 500 ? 240 : 20) {
        QString where = QString("%1 bytes, %2 px wide").arg(bytes).arg(width);
        BodyViewer viewer;
        viewer.setFillsHeight(true);
        viewer.resize(width, 400);
        viewer.show();
        viewer.setBody(body, ref(), std::string("application/octet-stream"));
        waitReady(viewer);
        viewer.setMode(BodyViewer::Mode::hex);
        waitReady(viewer);
        auto* block = qobject_cast<CodeBlock*>(viewer.contentWidget());
        QVERIFY(block);
        QVERIFY2(block->text().startsWith("00000000  20 27 2e 35"), qPrintable(block->text()));
        QTest::qWait(50);
        auto& editor = block->editor();
        // The widest line as the text view lays it out.
        auto& layout = *editor.document()->documentLayout();
        double widest = 0;
        // blockBoundingRect makes the document lay out the block, so its layout's maximumWidth is
        // the width actually drawn for that line.
        for (auto line = editor.document()->begin(); line.isValid(); line = line.next()) {
          layout.blockBoundingRect(line);
          widest = std::max(widest, line.layout()->maximumWidth());
        }
        // A line shows whole only when the widest laid-out line fits the viewport and no
        // horizontal scrolling is left.
        bool whole =
            widest <= editor.viewport()->width() && editor.horizontalScrollBar()->maximum() == 0;
        double points = editor.font().pointSizeF();
        QString seen = QString("%1: lines %2 px in a %3 px view at %4 pt")
                           .arg(where)
                           .arg(widest)
                           .arg(editor.viewport()->width())
                           .arg(points);
        // Whole unless the font is already as small as it gets; at the inspector's usual width
        // and a little less, whole.
        QVERIFY2(whole || points <= floorPoints, qPrintable(seen));
        // At 560 px and wider every line must show whole. At 260 px even the smallest font cannot
        // fit, so that width must scroll sideways.
        if (width >= 560) QVERIFY2(whole, qPrintable(seen));
        if (width == 260) QVERIFY2(!whole, qPrintable(seen));
      }
    }
  }

  void imagesShowTheirPixelSize() {
    BodyViewer viewer;
    viewer.setBody(png(37, 21), ref(), std::string("image/png"));
    waitReady(viewer);
    // "imageSize" gives the decoded pixel dimensions. Bytes that do not decode as an image, though
    // typed image/png, fall back to a hex dump.
    auto* size = viewer.findChild<QLabel*>("imageSize");
    QVERIFY(size);
    QCOMPARE(size->text(), QString("37 x 21"));
    viewer.setBody(std::string("not a picture"), ref(), std::string("image/png"));
    waitReady(viewer);
    auto* block = qobject_cast<CodeBlock*>(viewer.contentWidget());
    QVERIFY(block);
    QVERIFY(block->text().startsWith("00000000  6e 6f 74"));
  }

  void aLargeBodyNeverBlocksTheWindow() {
    // JSON gzip-compressed, past every limit but decompression's as 50 MB is past the shipped
    // ones: everything heavy happens on a worker. The limits a tenth of the shipped ones, and the
    // body too, so the test does not spend a core's ten seconds making and reading 50 MB.
    BodyViewer::Limits defaults;
    // Every limit is a tenth of its default, so a body a tenth of the shipped test size still
    // passes all of them except decompression's.
    BodyViewer::Limits limits{.maxDecodedBytes = defaults.maxDecodedBytes / 10,
                              .maxMarkupBytes = defaults.maxMarkupBytes / 10,
                              .maxParsedBytes = defaults.maxParsedBytes / 10,
                              .maxShownTextBytes = defaults.maxShownTextBytes / 10,
                              .maxPrettyBytes = defaults.maxPrettyBytes / 10};
    std::string big = "[";
    while (big.size() < 5u << 20) big += R"({"name":"entry","value":12345},)";
    // The final "0]" follows the trailing comma, so the array is valid JSON.
    big += "0]";
    std::string stored = gzip(big);
    // The viewer is built with the reduced limits and no parent.
    BodyViewer viewer(limits, nullptr);
    viewer.setFillsHeight(true);
    viewer.show();
    viewer.setBody(stored, ref("gzip"), std::string("application/json"));
    // Not ready right after setBody: the decompression and rendering have not finished inside that
    // call.
    QVERIFY(!viewer.isReady());
    waitReady(viewer);
    auto* block = qobject_cast<CodeBlock*>(viewer.contentWidget());
    QVERIFY(block);
    // The result was cut to the reduced limits, so the cut note is visible above the code block.
    QVERIFY(viewer.cutNote().isVisible());
  }
};

WIRELARK_APP_TEST_MAIN(BodyViewerTest)
#include "body_viewer_test.moc"
