/*
 * Checks that every symbol name the app's sources ask for has an icon-table entry with a theme
 * name and a bundled image. It also checks that the table itself holds unique, drawable entries,
 * and that a filled symbol tinted in one colour keeps its inner mark. symbolsInUse scans the
 * source tree with a regular expression and adds each sidebar destination's symbol; the first test
 * checks those names against SymbolIcons. A flood fill from the image border finds clear pixels
 * that the ink encloses. The last test sets a theme that does not exist so that the bundled images
 * must be used.
 */
#include "app/kit/symbol_icons.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <set>
#include <vector>

#include "app/fixtures/app_test_main.h"
#include "app/kit/tinted_icon.h"
#include "app/shell/sidebar_item.h"
#include "support/build_paths.h"

using namespace wirelark;
using namespace wirelark::testing;

class SymbolIconsTest : public QObject {
  Q_OBJECT

 private:
  // Every symbol name the window's code asks for: symbolIcon("…"), tinted glyphs, banners' and
  // step buttons' symbols, and the sidebar's destinations.
  static std::set<std::string> symbolsInUse() {
    // The set drops names that are used in several places.
    std::set<std::string> symbols;
    // Group 1 takes the first string literal passed to symbolIcon, tintedSymbol or any call whose
    // name ends in "Banner". Group 2 takes StepButton's second argument, after a first argument
    // without commas or parentheses. Names built at run time are not found.
    QRegularExpression use(
        QStringLiteral("(?:symbolIcon|tintedSymbol|Banner)\\(\\s*\"([^\"]+)\"|StepButton\\([^,()]+,"
                       "\\s*\"([^\"]+)\""));
    QDirIterator files(QString(wirelark::testing::sourceDirectory()) + "/app", {"*.cpp", "*.h"},
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
      QFile file(files.next());
      // An unreadable file is skipped without failing the test.
      if (!file.open(QIODevice::ReadOnly)) continue;
      QString text = QString::fromUtf8(file.readAll());
      auto matches = use.globalMatch(text);
      while (matches.hasNext()) {
        auto match = matches.next();
        // Only one of the two groups matches on a hit, so the empty one is skipped.
        auto symbol = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
        symbols.insert(symbol.toStdString());
      }
    }
    // This covers every sidebar kind whose value lies from 0 through certificate.
    for (int kind = 0; kind <= static_cast<int>(SidebarItem::Case::certificate); ++kind) {
      symbols.insert(std::string(SidebarItem::of(static_cast<SidebarItem::Case>(kind)).symbol()));
    }
    return symbols;
  }

 private slots:
  void everySymbolInUseHasAThemeNameAndABundledImage() {
    auto symbols = symbolsInUse();
    // The lower bounds guard the scan itself: if the pattern or the source path stopped matching,
    // the set would shrink and the loop below would pass on nothing.
    QVERIFY(symbols.size() >= 15);
    QVERIFY(symbols.count("play.fill") && symbols.count("lock.trianglebadge.exclamationmark"));
    for (const auto& symbol : symbols) {
      const auto* entry = SymbolIcons::find(symbol);
      QVERIFY2(entry != nullptr, ("no icon table entry for " + symbol).c_str());
      QVERIFY2(!entry->themeName.empty(), symbol.c_str());
      QVERIFY2(QFile::exists(SymbolIcons::resourcePath(symbol)),
               ("no bundled image for " + symbol).c_str());
    }
  }

  void everyTableEntryIsCompleteAndDrawable() {
    std::set<std::string_view> seen;
    for (const auto& entry : SymbolIcons::table()) {
      // insert reports false for a repeated symbol, which fails the test with that name.
      QVERIFY2(seen.insert(entry.symbol).second, std::string(entry.symbol).c_str());
      QVERIFY(!entry.themeName.empty());
      QIcon bundled(SymbolIcons::resourcePath(entry.symbol));
      // A null 20x20 pixmap means the bundled image could not be drawn.
      QVERIFY2(!bundled.pixmap(20, 20).isNull(), std::string(entry.symbol).c_str());
    }
    QVERIFY(SymbolIcons::table().size() >= 60);
  }

  // A filled symbol drawn in one colour (a step button's white, a notice's tint, the sidebar's
  // green) keeps its inner mark only when the mark is cut out of the shape: a mark painted in a
  // second colour is flattened with the rest into a plain blot. A cut-out mark is clear space
  // that ink encloses on every side, out of reach from the image's edge.
  void aFilledSymbolInOneColourKeepsItsMarkCutOut() {
    for (const char* symbol :
         {"checkmark.seal.fill", "checkmark.circle.fill", "xmark.circle.fill", "xmark.octagon.fill",
          "info.circle.fill", "exclamationmark.triangle.fill", "arrow.down.circle.fill"}) {
      constexpr int side = 40;
      QImage drawn = tintedSymbol(symbol, side, Qt::white, 1.0).toImage();
      QVERIFY2(drawn.size() == QSize(side, side), symbol);
      // Alpha below 64 of 255 counts as clear, so anti-aliased edge pixels count as ink.
      auto clear = [&](int x, int y) { return qAlpha(drawn.pixel(x, y)) < 64; };
      std::vector<bool> reached(side * side, false);
      std::vector<QPoint> pending;
      for (int i = 0; i < side; ++i) {
        // Every border pixel is seeded. Corners are pushed twice, which is harmless because
        // reached stops a second visit.
        for (QPoint edge : {QPoint(i, 0), QPoint(i, side - 1), QPoint(0, i), QPoint(side - 1, i)}) {
          pending.push_back(edge);
        }
      }
      while (!pending.empty()) {
        QPoint at = pending.back();
        pending.pop_back();
        // The fill uses a stack and four-neighbour steps. Points stepped off the image are dropped
        // here.
        if (at.x() < 0 || at.y() < 0 || at.x() >= side || at.y() >= side) continue;
        if (reached[at.y() * side + at.x()] || !clear(at.x(), at.y())) continue;
        reached[at.y() * side + at.x()] = true;
        for (QPoint step : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
          pending.push_back(at + step);
        }
      }
      int enclosed = 0;
      for (int y = 0; y < side; ++y) {
        // Clear pixels that the fill never reached are holes inside the ink. A mark painted in a
        // second colour would turn into ink when tinted, and the count would be 0.
        for (int x = 0; x < side; ++x) enclosed += clear(x, y) && !reached[y * side + x];
      }
      QVERIFY2(enclosed >= 20,
               qPrintable(QString("%1: %2 enclosed clear pixels").arg(symbol).arg(enclosed)));
    }
  }

  void anUnknownThemeNameFallsBackToTheBundledImage() {
    // Setting an unknown theme forces symbolIcon to use the bundled image. An unknown symbol gives
    // a null icon.
    QIcon::setThemeName("no-such-theme");
    QVERIFY(!symbolIcon("play.fill").pixmap(20, 20).isNull());
    QVERIFY(symbolIcon("no.such.symbol").isNull());
  }
};

WIRELARK_APP_TEST_MAIN(SymbolIconsTest)
#include "symbol_icons_test.moc"
