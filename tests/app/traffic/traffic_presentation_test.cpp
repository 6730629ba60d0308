/*
 * Checks how captured traffic is shown to the user: the status cell and its drawing in the table,
 * content kinds read from media types, protocol labels and failure explanations, host names,
 * context-menu items, numbers that must not follow the process locale, detection of tools with
 * their own trust store, the exported root certificate file, and the app icon cache. Most slots
 * build rows with row(), change only the fields a case needs, and compare the result against a
 * table of expected values. Two kinds of state outlive a slot. The C library and Qt locale are
 * switched to German and then set back to C. The icon cache is process-wide, so its size is only
 * checked relative to a count taken first.
 */
#include <sys/stat.h>

#include <QMenu>
#include <QPainter>
#include <QStyleOptionViewItem>
#include <clocale>
#include <cstdio>
#include <fstream>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/local_origin.h"
#include "app/kit/content_kind.h"
#include "app/kit/display_format.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/screens/own_trust_store_client.h"
#include "app/targeting/app_icon_cache.h"
#include "app/traffic/status_cell.h"
#include "app/traffic/traffic_context_menu.h"
#include "app/traffic/traffic_table.h"
#include "app/traffic/transaction_presentation.h"
#include "ca/root_ca.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

using State = Transaction::State;

// Builds a completed GET to api.example with a query in its path and HTTP version "1.1".
// protocolLabelsAndExplanations relies on that version to expect "h1.1" before changing anything.
Transaction row(std::string id = "t1") {
  Transaction t(std::move(id), "s", 1, TimePoint{}, "https", "GET", "api.example", "api.example",
                "/v1/items?x=1", "1.1", "127.0.0.1");
  // Completed is the baseline, so a row with no status code falls to the spinner case. Cases that
  // need tunnelled, failed or active set the state themselves.
  t.state = State::completed;
  return t;
}

// Separators become "--", so the expected lists show where the menu is split as well as which
// items it offers.
QStringList titles(const std::vector<TrafficContextMenu::Item>& items) {
  QStringList out;
  for (const auto& item : items) out << (item.isSeparator() ? QString("--") : item.title);
  return out;
}

}  // namespace

// What the C library writes for 1.0 under the process locale.
bool printsDecimalComma(double value) {
  // "%.2f" of 1.0 needs five bytes, so sixteen is ample. The check is true only for the exact text
  // "1,00", so it means something only when called with 1.0.
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", value);
  return std::string(text) == "1,00";
}

// A German locale built for this program alone (LOCPATH), so the test needs no system locale.
bool buildDecimalCommaLocale() {
  // The compiled locale goes under the test environment's root, so nothing is written to system
  // locale folders.
  auto folder = AppTestEnvironment::root() / "locale";
  std::filesystem::create_directories(folder);
  // Warnings about the locale source make localedef exit 1 though it wrote the locale: -c, and
  // the proof is whether setlocale takes it.
  runTool("localedef", {"-c", "-i", "de_DE", "-f", "UTF-8",
                        QString::fromStdString((folder / "de_DE.UTF-8").string())});
  // LOCPATH must be set, with overwrite on, before setlocale so the C library looks in this
  // folder. Three checks must all pass: setlocale accepts the name, localeconv reports a comma,
  // and printf really writes one. Otherwise the caller skips.
  setenv("LOCPATH", folder.c_str(), 1);
  return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr &&
         std::string(std::localeconv()->decimal_point) == "," && printsDecimalComma(1.0);
}

// Each private slot is one test case, each independent of the others apart from the locale and the
// icon cache noted above.
class TrafficPresentationTest : public QObject {
  Q_OBJECT

 private slots:
  // The status column draws a row's cell and nothing else: a Failed, Blocked or Pinned row shows
  // its label or pill once, never the plain label text underneath it as well.
  void theStatusColumnDrawsEachCellOnce() {
    // The model takes both row pointers and the shared vector that owns them, so the vector must
    // outlive the table.
    auto rows = std::make_shared<std::vector<Transaction>>();
    auto failed = row("f");
    failed.state = State::failed;
    failed.stateDetail = "connection refused";
    auto blocked = row("b");
    blocked.state = State::failed;
    blocked.stateDetail = "blocked";
    auto pinned = row("p");
    pinned.state = State::tunnelled;
    pinned.stateDetail = "pinned \u2014 app rejected our certificate";
    // A completed row with a 404 takes the code shape, giving the loop a plain numeric cell beside
    // the three labelled ones.
    auto answered = row("a");
    answered.statusCode = 404;
    *rows = {failed, blocked, pinned, answered};
    TransactionRefs refs;
    // The pointers are taken only after the vector is filled; assigning to *rows later would leave
    // them dangling.
    for (const auto& r : *rows) refs.push_back(&r);
    TrafficTable table;
    table.rowsModel().setRows(refs, rows);
    table.resize(900, 300);
    table.show();
    // The table is shown and exposed so the delegate paints with a realized viewport and style, as
    // it does on screen.
    QVERIFY(QTest::qWaitForWindowExposed(&table));
    int column = int(TrafficColumn::status);
    for (int i = 0; i < int(rows->size()); ++i) {
      // The option is built by hand so both paintings get the same rect, palette and state.
      // Clearing focus keeps a focus frame out of the delegate's drawing, which would otherwise
      // make the images differ.
      QStyleOptionViewItem option;
      option.initFrom(table.viewport());
      option.rect = QRect(0, 0, 110, 24);
      option.widget = &table;
      option.state &= ~QStyle::State_HasFocus;
      // Both images start as the same transparent copy. Any extra text the delegate drew under a
      // pill would make drawn differ from expected.
      QImage drawn(option.rect.size(), QImage::Format_ARGB32_Premultiplied);
      drawn.fill(Qt::transparent);
      QImage expected = drawn;
      {
        QPainter painter(&drawn);
        table.itemDelegate()->paint(&painter, option, table.rowsModel().index(i, column));
      }
      {
        QPainter painter(&expected);
        // The expected drawing uses the cell rect inset by 4 pixels on each side (x 4, width 102
        // of 110). The delegate must paint the StatusCell in exactly that inset.
        StatusCell::of((*rows)[size_t(i)], table.rowsModel().rootTrusted())
            .paint(painter, option.rect.adjusted(4, 0, -4, 0), 0);
      }
      // The row id is the failure message, so a mismatch names which of the four rows drew
      // differently.
      QVERIFY2(drawn == expected, (*rows)[size_t(i)].id.c_str());
    }
  }

  // Each case gives optional request, response and body media types, a path, and the expected
  // kind; nullopt means no kind at all.
  void contentKindsFollowMediaTypes() {
    struct Case {
      std::optional<std::string> requestType;
      std::optional<std::string> responseType;
      std::optional<std::string> responseBodyType;
      std::string path;
      std::optional<ContentKind> kind;
    };
    // Taken together: types match case-insensitively, parameters after ';' are dropped, a +json
    // suffix counts as JSON, and "text/plainish" matches nothing, so the whole type is compared. A
    // request type decides only the form kind. GraphQL is read from the path, not the query. A
    // body's type overrides the header unless it is empty.
    const Case cases[] = {
        {{}, "application/problem+json", {}, "/", ContentKind::json},
        {{}, "Text/HTML; charset=utf-8", {}, "/", ContentKind::document},
        {{}, "image/svg+xml", {}, "/", ContentKind::image},
        {{}, "text/plain", {}, "/", ContentKind::document},
        {{}, "text/plainish", {}, "/", std::nullopt},
        {{}, "application/javascript", {}, "/", ContentKind::js},
        {{}, "text/css", {}, "/", ContentKind::css},
        {"multipart/form-data; boundary=x", {}, {}, "/upload", ContentKind::form},
        {"application/json", {}, {}, "/", std::nullopt},
        {{}, "application/json", {}, "/api/graphql?x", ContentKind::graphql},
        {{}, "application/json", {}, "/api?q=graphql", ContentKind::json},
        {{}, "text/html", "application/json", "/", ContentKind::json},
        {{}, "text/html", "", "/", ContentKind::document},
        {{}, ";;  TEXT/CSS ; x", {}, "/", ContentKind::css},
        // A piece of blanks is not empty: it is the type, and it names nothing.
        {{}, " ;TEXT/CSS", {}, "/", std::nullopt},
    };
    int index = 0;
    for (const auto& c : cases) {
      auto t = row();
      t.path = c.path;
      // The header name is written in mixed case, so the lookup has to ignore case.
      if (c.requestType) t.requestHeaders.push_back({"content-TYPE", *c.requestType});
      // An unrelated header whose value is "json" comes first, so the kind has to come from the
      // Content-Type header by name, not from any header's value.
      t.responseHeaders.push_back({"X-Other", "json"});
      if (c.responseType) t.responseHeaders.push_back({"Content-Type", *c.responseType});
      // The body's media type is the last field, and the case with "" shows an empty one falls
      // back to the header.
      if (c.responseBodyType) t.responseBody = BodyRef{"b", 1, {}, false, c.responseBodyType};
      QVERIFY2(TransactionContentType::kind(t) == c.kind, qPrintable(QString::number(index)));
      ++index;
    }
    // Raw names are case-sensitive: only "Decrypted" maps to a kind.
    QCOMPARE(contentKindFromRaw("Decrypted"), std::optional(ContentKind::decrypted));
    QCOMPARE(contentKindFromRaw("decrypted"), std::nullopt);
    // Tints are fixed RGB values, so these compare exactly.
    QCOMPARE(tint(ContentKind::graphql), QColor(229, 53, 171));
    QCOMPARE(tint(ContentKind::js), QColor(234, 179, 8));
  }

  // The changes to t build on each other. "1.1" gives "h1.1", "2" gives "h2", and a websocket note
  // wins over the version. A tunnelled row has no label even with that note.
  void protocolLabelsAndExplanations() {
    auto t = row();
    QCOMPARE(TransactionPresentation::protocolLabel(t), std::optional<std::string>("h1.1"));
    t.httpVersion = "2";
    QCOMPARE(TransactionPresentation::protocolLabel(t), std::optional<std::string>("h2"));
    t.note = "websocket";
    QCOMPARE(TransactionPresentation::protocolLabel(t), std::optional<std::string>("ws"));
    t.state = State::tunnelled;
    QCOMPARE(TransactionPresentation::protocolLabel(t), std::nullopt);

    // Each case gives the state detail, whether the root is trusted here, the client app name, and
    // the expected explanation (nullopt when there is no detail).
    struct Case {
      std::optional<std::string> detail;
      bool trusted;
      std::optional<std::string> app;
      std::optional<std::string> text;
    };
    // The host named in a text comes from the row. An untrusted root turns any pinning detail into
    // the trust message, whatever the app. "blocked: " with a space introduces a rule, while
    // "blocked:ads" and any unknown detail are returned verbatim. Details with a trailing ":
    // reason" carry that reason into the text.
    const Case cases[] = {
        {std::nullopt, true, {}, std::nullopt},
        {"ssl-not-proxied",
         true,
         {},
         "Encrypted: api.example isn't on the SSL Proxying list, so "
         "it was passed through unread."},
        {"pinned \u2014 app rejected our certificate",
         true,
         {},
         "The app refused Wirelark's certificate \u2014 it pins its own."},
        {"pinned", true, "Slack", "Slack refused Wirelark's certificate \u2014 it pins its own."},
        {"pinned", false, "Slack",
         "Refused because this computer doesn't trust the Wirelark root certificate yet."},
        // A tool with a store of its own lacks the root; that is no pinning.
        {"pinned \u2014 app rejected our certificate", true, "curl",
         "curl refused Wirelark's certificate \u2014 it has its own certificate store, without "
         "the Wirelark root."},
        {"pinned", false, "curl",
         "Refused because this computer doesn't trust the Wirelark root certificate yet."},
        {"not TLS (first byte 0x47)", true, {}, "Not HTTP \u2014 passed through as-is."},
        {"non-http", true, {}, "Not HTTP \u2014 passed through as-is."},
        {"h1/h2 mismatch", true, {}, "Not HTTP \u2014 passed through as-is."},
        {"blocked: *.ads.example", true, {}, "Blocked by the Block List rule *.ads.example."},
        {"blocked", true, {}, "Blocked by the Block List."},
        {"blocked:ads", true, {}, "blocked:ads"},
        {"origin tls: bad certificate",
         true,
         {},
         "Couldn't open a secure connection to api.example: bad certificate"},
        {"origin unreachable: refused", true, {}, "Couldn't reach api.example: refused"},
        {"no response from origin", true, {}, "The server never answered."},
        {"closed before request completed",
         true,
         {},
         "The connection closed before the request finished."},
        {"response unparsed: junk", true, {}, "The server's reply couldn't be read as HTTP."},
        {"upstream: no HTTP status parsed",
         true,
         {},
         "The server's reply couldn't be read as HTTP."},
        {"tls handshake with app failed", true, {}, "The TLS handshake with the app failed."},
        {"tls handshake with app failed: unsupported protocol",
         true,
         {},
         "The TLS handshake with the app failed: unsupported protocol"},
        {"something new", true, {}, "something new"},
    };
    for (const auto& c : cases) {
      auto t2 = row();
      t2.stateDetail = c.detail;
      t2.clientApp = c.app;
      QCOMPARE(TransactionPresentation::explanation(t2, c.trusted), c.text);
    }
  }

  // Each case sets status, state, detail and note, then checks the cell's shape, text, colour and
  // tooltip.
  void statusCellsAndTints() {
    struct Case {
      std::optional<int64_t> status;
      State state;
      std::optional<std::string> detail;
      std::optional<std::string> note;
      bool trusted;
      StatusCell::Shape shape;
      QString text;
      QColor tint;
      QString toolTip;
    };
    // Colours are compared by value, so the palette's secondary text colour is read once and
    // reused as the expected tint.
    const QColor secondary = Palette::textSub();
    // A status code wins over everything else: 503 with a pinning detail and a pause note is still
    // a red code with no tooltip. Without a code, a failure shows its detail as the tooltip, or
    // "Failed" when there is none. A paused breakpoint shows a pill. A resumed one, or a completed
    // row with no code, shows a spinner.
    const Case cases[] = {
        {503, State::tunnelled, "pinned", "breakpoint-paused", true, StatusCell::Shape::code, "503",
         SystemColors::red(), ""},
        {std::nullopt,
         State::tunnelled,
         "pinned",
         {},
         true,
         StatusCell::Shape::pill,
         "Pinned",
         SystemColors::orange(),
         "The app refused Wirelark's certificate \u2014 it pins its own."},
        {std::nullopt,
         State::tunnelled,
         "pinned",
         {},
         false,
         StatusCell::Shape::pill,
         "Untrusted",
         SystemColors::red(),
         "Refused because this computer doesn't trust the Wirelark root certificate yet."},
        {std::nullopt,
         State::tunnelled,
         std::nullopt,
         {},
         true,
         StatusCell::Shape::label,
         "Encrypted",
         secondary,
         "Passed through without being read."},
        {std::nullopt,
         State::failed,
         "blocked",
         {},
         true,
         StatusCell::Shape::pill,
         "Blocked",
         SystemColors::orange(),
         "Blocked by the Block List."},
        {std::nullopt,
         State::failed,
         "boom",
         {},
         true,
         StatusCell::Shape::label,
         "Failed",
         SystemColors::red(),
         "boom"},
        {std::nullopt,
         State::failed,
         std::nullopt,
         {},
         true,
         StatusCell::Shape::label,
         "Failed",
         SystemColors::red(),
         "Failed"},
        {std::nullopt, State::active, std::nullopt, "breakpoint-paused", true,
         StatusCell::Shape::pill, "Paused", SystemColors::orange(), ""},
        {std::nullopt, State::active, std::nullopt, "breakpoint-resumed", true,
         StatusCell::Shape::spinner, "", secondary, ""},
        {std::nullopt,
         State::completed,
         std::nullopt,
         {},
         true,
         StatusCell::Shape::spinner,
         "",
         secondary,
         ""},
    };
    for (const auto& c : cases) {
      auto t = row();
      t.statusCode = c.status;
      t.state = c.state;
      t.stateDetail = c.detail;
      t.note = c.note;
      auto cell = StatusCell::of(t, c.trusted);
      QCOMPARE(int(cell.shape), int(c.shape));
      QCOMPARE(cell.text, c.text);
      QCOMPARE(cell.colour, c.tint);
      QCOMPARE(cell.toolTip, c.toolTip);
      // Every shape draws without a symbol going missing.
      QImage image(120, 24, QImage::Format_ARGB32);
      QPainter painter(&image);
      cell.paint(painter, image.rect());
      QVERIFY(cell.symbol.empty() || !symbolIcon(cell.symbol).isNull());
    }
    // A refusal by a tool with a certificate store of its own: the pill says "Untrusted", never
    // "Pinned", in the notice's colour while the root is trusted here.
    struct AppCase {
      std::optional<std::string> app;
      bool trusted;
      QString text;
      QColor tint;
    };
    // A tool with its own certificate store gets "Untrusted", in orange while the root is trusted
    // and red when it is not. Another app name, or none, keeps "Pinned".
    const AppCase apps[] = {{"curl", true, "Untrusted", SystemColors::orange()},
                            {"python3.12", true, "Untrusted", SystemColors::orange()},
                            {"curl", false, "Untrusted", SystemColors::red()},
                            {"Slack", true, "Pinned", SystemColors::orange()},
                            {std::nullopt, true, "Pinned", SystemColors::orange()}};
    for (const auto& c : apps) {
      auto t = row();
      t.statusCode.reset();
      t.state = State::tunnelled;
      t.stateDetail = "pinned \u2014 app rejected our certificate";
      t.clientApp = c.app;
      auto cell = StatusCell::of(t, c.trusted);
      QCOMPARE(cell.text, c.text);
      QCOMPARE(cell.colour, c.tint);
      // Only a "Pinned" tooltip speaks of pinning; an "Untrusted" one must not.
      QCOMPARE(cell.toolTip.contains("pins its own"), c.text == "Pinned");
    }
    // These are the bands at their edges: 200 to 299 green, 300 to 399 blue, 400 to 499 orange,
    // and 500 and up red (999 too). Below 200, including -1, stays secondary.
    const std::pair<int64_t, QColor> tints[] = {{199, secondary},
                                                {200, SystemColors::green()},
                                                {299, SystemColors::green()},
                                                {300, SystemColors::blue()},
                                                {399, SystemColors::blue()},
                                                {400, SystemColors::orange()},
                                                {499, SystemColors::orange()},
                                                {500, SystemColors::red()},
                                                {999, SystemColors::red()},
                                                {-1, secondary}};
    for (const auto& [code, colour] : tints) QCOMPARE(StatusCell::tint(code), colour);
  }

  void aHostNameDropsOnlyThePort() {
    // Only a trailing numeric port is dropped, and case is kept. A bracketed IPv6 address keeps
    // its brackets, and a bare one with colons is left whole. A non-numeric or empty port is kept
    // as written.
    const std::pair<std::string, std::string> cases[] = {
        {"localhost:8443", "localhost"},
        {"API.Example.Test:80", "API.Example.Test"},
        {"api.example.test", "api.example.test"},
        {"[::1]:8443", "[::1]"},
        {"[::1]", "[::1]"},
        {"fe80::1", "fe80::1"},
        {"host:http", "host:http"},
        {"host:", "host:"}};
    for (const auto& [host, name] : cases) {
      QCOMPARE(TransactionPresentation::hostName(host), name);
    }
  }

  // The rows cover a decrypted 200, a tunnel, a pinned tunnel, a tunnel with no app name, a
  // decrypted row with no app id, and a failed connection.
  void contextMenuOffersTheItemsOfItsRows() {
    auto decrypted = row("d");
    decrypted.statusCode = 200;
    decrypted.clientApp = "Browser";
    decrypted.clientAppID = "org.example.Browser";
    auto tunnel = row("t");
    tunnel.state = State::tunnelled;
    tunnel.clientApp = "Browser";
    tunnel.clientAppID = "org.example.Browser";
    // The pinned row copies the tunnel, so the two differ only in id and detail.
    auto pinned = tunnel;
    pinned.id = "p";
    pinned.stateDetail = "pinned";
    auto nameless = decrypted;
    nameless.id = "n";
    nameless.clientApp.reset();
    nameless.state = State::tunnelled;
    auto noApp = decrypted;
    noApp.id = "x";
    // Without an app id the menu has no "Show Only" item for the app, even though the name is
    // still set.
    noApp.clientAppID.reset();
    // A TLS connection that failed before its request, on another port than 443.
    auto failed = row("f");
    failed.method = "-";
    failed.path = "-";
    failed.host = "api.example:8443";
    failed.state = State::failed;
    // The menu reads these rows through pointers to the locals above, which live until the slot
    // ends.
    TransactionRefs rows{&decrypted, &tunnel, &pinned, &nameless, &noApp, &failed};
    const QString exportOne = QString::fromUtf8("Export as HAR\u2026");
    struct Case {
      std::set<std::string> ids;
      QStringList titles;
    };
    // Only decrypted rows can be copied or repeated. Tunnelled rows offer decryption choices, and
    // pinned ones offer a retry or stop. A row with no app name gets "This App" and no app-wide
    // decrypt. The failed row's filter keeps the port while the block item uses the bare host.
    // Several ids, or an id with no row, leave only a separator and the export item. An empty set
    // gives no items.
    const Case cases[] = {
        {{"d"},
         {"Copy URL", "Copy as cURL", "--", "Repeat Request", "--", "Show Only Browser",
          "Show Only api.example", "--", "Block api.example", "--", exportOne}},
        {{"t"},
         {"Show Only Browser", "Show Only api.example", "--", "Decrypt Everything from Browser",
          "Decrypt Only api.example", "Block api.example", "--", exportOne}},
        {{"p"},
         {"Show Only Browser", "Show Only api.example", "--", "Try Decrypting api.example Again",
          "Stop Decrypting api.example", "Block api.example", "--", exportOne}},
        {{"n"},
         {"Show Only This App", "Show Only api.example", "--", "Decrypt Only api.example",
          "Block api.example", "--", exportOne}},
        {{"x"},
         {"Copy URL", "Copy as cURL", "--", "Repeat Request", "--", "Show Only api.example", "--",
          "Block api.example", "--", exportOne}},
        {{"f"}, {"Show Only api.example:8443", "--", "Block api.example", "--", exportOne}},
        {{"d", "t", "p"}, {"--", QString::fromUtf8("Export 3 as HAR\u2026")}},
        {{"gone"}, {"--", exportOne}},
        {{}, {}},
    };
    for (const auto& c : cases) {
      QCOMPARE(titles(TrafficContextMenu::items(c.ids, rows)), c.titles);
    }
    // Every single-row item carries the row's id; the export item the whole set.
    for (const auto& item : TrafficContextMenu::items({"p"}, rows)) {
      if (item.isSeparator()) continue;
      if (item.action->kind == TrafficAction::Kind::exportHAR) {
        QCOMPARE(item.action->ids, std::set<std::string>{"p"});
      } else {
        QCOMPARE(item.action->id, std::string("p"));
      }
    }
    // An empty selection builds no menu, so the handler and null parent are never used.
    QCOMPARE(TrafficContextMenu::build(
                 {}, [](const TrafficAction&) {}, nullptr),
             nullptr);
  }

  // The locale switch happens first, so every formatter below runs under a decimal comma.
  void numbersIgnoreTheProcessLocale() {
    // Qt puts the C library under the user's locale; a decimal comma must not reach our texts.
    if (!buildDecimalCommaLocale()) QSKIP("localedef could not build de_DE.UTF-8 (locales)");
    struct Duration {
      double seconds;
      const char* text;
    };
    // Under a second the label is whole milliseconds, and 0.9996 s shows 999 ms rather than
    // rounding up to a second. From a second up it has two decimals: 2.999 rounds to "3.00 s".
    const Duration durations[] = {{0.25, "250 ms"}, {0.9996, "999 ms"},   {0.0, "0 ms"},
                                  {1.0, "1.00 s"},  {1.5, "1.50 s"},      {2.999, "3.00 s"},
                                  {3.0, "3.00 s"},  {125.456, "125.46 s"}};
    for (const auto& d : durations) QCOMPARE(DisplayFormat::durationLabel(d.seconds), d.text);
    struct Size {
      int64_t bytes;
      const char* text;
    };
    // Units step by 1024. One byte is singular, and KB is whole (1536 bytes gives "2 KB"). MB and
    // GB keep up to two decimals without trailing zeros: 1572864 is "1.5 MB".
    const Size sizes[] = {{1, "1 byte"},       {512, "512 bytes"},   {1023, "1023 bytes"},
                          {1024, "1 KB"},      {1536, "2 KB"},       {1048576, "1 MB"},
                          {1572864, "1.5 MB"}, {1073741824, "1 GB"}, {1342177280, "1.25 GB"}};
    for (const auto& s : sizes) QCOMPARE(DisplayFormat::byteCount(s.bytes), s.text);
    QCOMPARE(DisplayFormat::decimal(-42), "-42");
    // What the table's "Time" and "Size" cells show under that locale.
    auto timed = std::make_shared<std::vector<Transaction>>(1, row());
    // Exactly 1000 ms between start and end should show as "1.00 s", and 1536 × 1024 bytes as "1.5
    // MB", with dots.
    timed->front().endedAt = timed->front().startedAt + std::chrono::milliseconds(1000);
    timed->front().responseBodySize = 1536 * 1024;
    TrafficTableModel model;
    model.setRows(refsOf(*timed), timed);
    QCOMPARE(model.index(0, int(TrafficColumn::time)).data().toString(), QString("1.00 s"));
    QCOMPARE(model.index(0, int(TrafficColumn::size)).data().toString(), QString("1.5 MB"));
    // An unknown code falls back to its class phrase: 599 gives "server error".
    QCOMPARE(DisplayFormat::reasonPhrase(404), "not found");
    QCOMPARE(DisplayFormat::reasonPhrase(599), "server error");
    // The C library and Qt's default locale are both set back to C, so later slots format under
    // the usual locale.
    std::setlocale(LC_ALL, "C");
    QLocale::setDefault(QLocale::c());
  }

  void ownTrustStoreClientsAndTheirInstructions() {
    struct Case {
      std::optional<std::string> id;
      std::optional<std::string> name;
      std::optional<OwnTrustStoreClient> client;
    };
    // Detection uses the app id or the executable path's last part. A bundle-style id, a versioned
    // interpreter with a capitalised name, and a runtime grouped under node are all recognised. A
    // java path is detected despite an odd name, and neither id nor name gives no client.
    const Case cases[] = {
        {"org.mozilla.firefox", "Firefox", OwnTrustStoreClient::firefox},
        {"firefox-esr", "Firefox ESR", OwnTrustStoreClient::firefox},
        {"firefox", {}, OwnTrustStoreClient::firefox},
        {"/usr/bin/node", "node", OwnTrustStoreClient::node},
        {"/usr/local/bin/deno", "deno", OwnTrustStoreClient::node},
        {"/usr/bin/python3.11", "Python3.11", OwnTrustStoreClient::python},
        {"/usr/bin/curl", "curl", OwnTrustStoreClient::curl},
        {"/opt/curl/bin/curl", "curl", OwnTrustStoreClient::curl},
        {"/usr/lib/jvm/java-17/bin/java", "weird", OwnTrustStoreClient::java},
        {"/usr/bin/ruby", "ruby", OwnTrustStoreClient::ruby},
        {"org.chromium.Chromium", "Chromium", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
      // The failure message is the case's id, or "none" for the empty case.
      QVERIFY2(OwnTrustStoreClients::of(c.id, c.name) == c.client, c.id ? c.id->c_str() : "none");
    }
    // The path given is quoted inside the instructions as it stands.
    QCOMPARE(OwnTrustStoreClients::instructions(OwnTrustStoreClient::curl, "/x/root.pem"),
             "curl reads OpenSSL's CA bundle, not the system's certificate database. Pass "
             "--cacert \"/x/root.pem\".");
    QCOMPARE(OwnTrustStoreClients::instructions(OwnTrustStoreClient::ruby, "/x/root.pem"),
             "Ruby uses OpenSSL's bundle. Set SSL_CERT_FILE=\"/x/root.pem\".");
    QVERIFY(OwnTrustStoreClients::instructions(OwnTrustStoreClient::firefox, "/x/root.pem")
                .find("import \"/x/root.pem\" and trust it") != std::string::npos);
  }

  void theCertificateFileNamedToToolsIsTheRootsOwnPrivateFile() {
    // pemFile returns an optional path, so the test stops here if the file could not be written.
    auto written = CertificateExport::pemFile();
    QVERIFY(written);
    QCOMPARE(*written, CertificateExport::pemPath());
    QVERIFY2(written->ends_with("/wirelark-ca.pem"), written->c_str());
    struct stat info {};
    QCOMPARE(::stat(written->c_str(), &info), 0);
    // Only the permission bits are compared: owner read and write, nothing for group or others.
    QCOMPARE(int(info.st_mode & 0777), 0600);
    std::ifstream in(*written);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The file holds the root's PEM followed by one newline.
    QCOMPARE(text, RootCA::load().certificatePEM() + "\n");
    // openssl reads it as the root certificate.
    std::string subject;
    // runTool returns the tool's exit code and fills subject with its output, so a zero plus
    // "Wirelark" in the subject shows openssl parsed the file as that root.
    QCOMPARE(
        runTool("openssl", {"x509", "-in", QString::fromStdString(*written), "-noout", "-subject"},
                &subject),
        0);
    QVERIFY2(subject.find("Wirelark") != std::string::npos, subject.c_str());
  }

  void appIconsAreFoundOnceAndFallBackToThePlaceholder() {
    // A desktop entry under the test data home points its Icon key at an absolute path to a solid
    // red PNG, so a found icon can be recognised by colour.
    auto applications = AppTestEnvironment::dataHome() / "applications";
    std::filesystem::create_directories(applications);
    auto iconFile = AppTestEnvironment::root() / "tool.png";
    QImage square(32, 32, QImage::Format_ARGB32);
    square.fill(Qt::red);
    QVERIFY(square.save(QString::fromStdString(iconFile.string())));
    std::ofstream(applications / "org.example.Tool.desktop")
        << "[Desktop Entry]\nType=Application\nName=Tool\nExec=/opt/tool\nIcon="
        << iconFile.string() << "\n";

    // The cache is process-wide, so growth is counted from here rather than from zero.
    int before = AppIconCache::cachedCount();
    QIcon unknown = AppIconCache::unknown();
    QVERIFY(!unknown.isNull());
    QCOMPARE(AppIconCache::icon(std::nullopt).cacheKey(), unknown.cacheKey());
    QCOMPARE(AppIconCache::icon(std::string()).cacheKey(), unknown.cacheKey());
    // A null or empty id returns the placeholder without adding a cache entry.
    QCOMPARE(AppIconCache::cachedCount(), before);

    QIcon tool = AppIconCache::icon(std::string("org.example.Tool"));
    // The middle pixel of a 16-pixel rendering being red shows the entry's own image was loaded.
    QCOMPARE(tool.pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::red));
    QIcon missing = AppIconCache::icon(std::string("org.example.Missing"));
    QCOMPARE(missing.cacheKey(), unknown.cacheKey());
    // Installed later: the placeholder stays for the life of the process.
    std::ofstream(applications / "org.example.Missing.desktop")
        << "[Desktop Entry]\nType=Application\nName=M\nExec=/opt/m\nIcon=" << iconFile.string()
        << "\n";
    // A failed lookup is cached as the placeholder, so an entry installed afterwards is not picked
    // up.
    QCOMPARE(AppIconCache::icon(std::string("org.example.Missing")).cacheKey(), unknown.cacheKey());

    QIcon program = AppIconCache::icon(std::string("/usr/bin/curl"));
    QVERIFY(!program.isNull());
    // Three entries were added: the tool, the missing id, and the program path.
    QCOMPARE(AppIconCache::cachedCount(), before + 3);
    // Repeated menu icons keep one cache key, and their first size is 16×16.
    QCOMPARE(AppIconCache::menuIcon("org.example.Tool").cacheKey(),
             AppIconCache::menuIcon("org.example.Tool").cacheKey());
    QCOMPARE(AppIconCache::menuIcon("org.example.Tool").availableSizes().value(0), QSize(16, 16));
  }
};

WIRELARK_APP_TEST_MAIN(TrafficPresentationTest)
#include "traffic_presentation_test.moc"
