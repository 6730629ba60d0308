// The root certificate screen against the user's NSS database in a private HOME, through the real
// certutil: install and trust, older roots of the same name counted and removed, removal.
#include <QClipboard>
#include <QFileDialog>
#include <QRegularExpression>
#include <QStandardPaths>
#include <fstream>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/local_origin.h"
#include "app/screens/certificate_view.h"
#include "app/screens/own_trust_store_client.h"
#include "app/shell/root_split_view.h"
#include "app/shell/sidebar_view.h"
#include "app/shell/wirelark_app.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

QString nssDatabase() { return "sql:" + QDir::homePath() + "/.pki/nssdb"; }

// A self-signed root that carries the same common name as ours, as an earlier run left behind.
void addOlderRoot(const QString& nickname) {
  auto folder = AppTestEnvironment::root() / "older";
  std::filesystem::create_directories(folder);
  auto pem = QString::fromStdString((folder / (nickname.toStdString() + ".pem")).string());
  auto key = QString::fromStdString((folder / (nickname.toStdString() + ".key")).string());
  QCOMPARE(runTool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                               "-subj", "/CN=Wirelark CA/O=Wirelark", "-keyout", key, "-out", pem}),
           0);
  QCOMPARE(runTool("certutil", {"-A", "-d", nssDatabase(), "-n", nickname, "-t", "C,,", "-i", pem}),
           0);
}

}  // namespace

class CertificateScreenTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<WirelarkApp> app_;

 private slots:
  void initTestCase() {
    QVERIFY(
        QDir::homePath().startsWith(QString::fromStdString(AppTestEnvironment::root().string())));
    QDir().mkpath(QDir::homePath() + "/.pki/nssdb");
    QCOMPARE(runTool("certutil", {"-N", "-d", nssDatabase(), "--empty-password"}), 0);
    app_ = launchReturningUser();
    QVERIFY(app_->launched());
  }

  // A fresh home: the check makes the root, but no store holds it. That reads as a first install,
  // not as a root the stores refuse, and no store is singled out.
  void aRootNoStoreWasEverGivenReadsAsNotInstalledYet() {
    app_->mainWindow().setSidebar(SidebarItem::of(SidebarItem::Case::certificate));
    auto* view = app_->mainWindow().findChild<CertificateView*>();
    QVERIFY(view);
    QVERIFY(waitFor([&] { return view->refreshes() >= 1; }));
    QCOMPARE(view->trust(), TrustCheck::State::untrusted);
    QVERIFY(!view->isInstalled());
    QCOMPARE(view->statusLabel()->text(),
             QString::fromUtf8("Not installed yet — HTTPS will pass through unread"));
    QVERIFY(view->installButton()->isVisibleTo(view));
    QCOMPARE(view->installButton()->text(), QString("Install && Trust"));
    QVERIFY(!view->removeButton()->isVisibleTo(view));
    QVERIFY(!view->untrustedStoresLabel()->isVisibleTo(view));
  }

  void installTrustsTheRootAndClearsOlderOnes() {
    addOlderRoot("old-one");
    addOlderRoot("old-two");
    app_->mainWindow().setSidebar(SidebarItem::of(SidebarItem::Case::certificate));
    auto* view = app_->mainWindow().findChild<CertificateView*>();
    QVERIFY(view);
    // The screen may still be up from the test before: it counts the older roots once asked.
    int read = view->refreshes();
    view->refresh();
    QVERIFY(waitFor([&] { return view->refreshes() > read; }, 60000));
    QCOMPARE(view->trust(), TrustCheck::State::untrusted);
    // Older roots of the name are no install of this one.
    QCOMPARE(view->statusLabel()->text(),
             QString::fromUtf8("Not installed yet — HTTPS will pass through unread"));
    QVERIFY(view->installButton()->isVisibleTo(view));
    QCOMPARE(view->staleRoots(), 2);
    QVERIFY(view->staleNote()->text().startsWith(
        "2 older Wirelark roots are still in your NSS certificate store (listed by certutil -L)"));
    QVERIFY(view->staleNote()->isVisibleTo(view));

    int before = view->refreshes();
    QTest::mouseClick(view->installButton(), Qt::LeftButton);
    // The section is off while certutil runs; a second click cannot start another change.
    QVERIFY(view->isBusy());
    QVERIFY(!view->certificateSection()->isEnabled());
    QVERIFY(waitFor([&] { return !view->isBusy() && view->refreshes() > before; }, 120000));
    QCOMPARE(view->message(), std::optional<QString>());
    QCOMPARE(view->statusLabel()->text(), QString("Trusted"));
    QVERIFY(view->removeButton()->isVisibleTo(view));
    QVERIFY(!view->installButton()->isVisibleTo(view));
    QCOMPARE(view->staleRoots(), 0);
    QVERIFY(!view->staleNote()->isVisibleTo(view));

    std::string listing;
    QCOMPARE(runTool("certutil", {"-L", "-d", nssDatabase()}, &listing), 0);
    bool trustedRoot = false;
    for (const auto& line : QString::fromStdString(listing).split('\n')) {
      if (line.startsWith("Wirelark CA") && line.trimmed().endsWith("C,,")) trustedRoot = true;
      QVERIFY2(!line.startsWith("old-"), qPrintable(line));
    }
    QVERIFY2(trustedRoot, listing.c_str());

    before = view->refreshes();
    QTest::mouseClick(view->removeButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return !view->isBusy() && view->refreshes() > before; }, 120000));
    QCOMPARE(view->trust(), TrustCheck::State::untrusted);
    // Taken out of every store: not installed any more.
    QVERIFY(!view->isInstalled());
    QVERIFY(view->installButton()->isVisibleTo(view));
    QVERIFY(!view->messageLabel()->isVisibleTo(view));
  }

  // The sidebar's Certificate item wears the state the screen shows: a plain seal while the root
  // is not trusted, the green checked seal once it is, and the plain one again after removal.
  void theSidebarsCertificateBadgeFollowsTheTrust() {
    auto& window = app_->mainWindow();
    window.setSidebar(SidebarItem::of(SidebarItem::Case::certificate));
    auto* view = window.findChild<CertificateView*>();
    QVERIFY(view);
    auto certificateRow = [&] {
      return window.sidebarView().indexOf(SidebarItem::of(SidebarItem::Case::certificate));
    };
    auto badge = [&] { return certificateRow().data(SidebarView::symbolRole).toString(); };
    QVERIFY(waitFor([&] { return view->refreshes() >= 1 && window.trust().has_value(); }));
    QCOMPARE(view->trust(), TrustCheck::State::untrusted);
    // The window checks the trust again after an earlier removal; its answer may still be on its
    // way.
    QVERIFY2(waitFor([&] { return badge() == "seal"; }), qPrintable(badge()));
    QVERIFY(!window.sidebarView().rootTrustedShown());

    int before = view->refreshes();
    QTest::mouseClick(view->installButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return !view->isBusy() && view->refreshes() > before; }, 120000));
    QCOMPARE(view->trust(), TrustCheck::State::trusted);
    QVERIFY2(waitFor([&] { return badge() == "checkmark.seal.fill"; }), qPrintable(badge()));
    QVERIFY(certificateRow().data(Qt::ToolTipRole).toString().contains("is trusted"));

    before = view->refreshes();
    QTest::mouseClick(view->removeButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return !view->isBusy() && view->refreshes() > before; }, 120000));
    QCOMPARE(view->trust(), TrustCheck::State::untrusted);
    QVERIFY2(waitFor([&] { return badge() == "seal"; }), qPrintable(badge()));
  }

  // The screen hands the root's PEM file to tools with stores of their own: its path, a copy saved
  // where the user keeps documents, and the portal address; it names no command that isn't there.
  void theScreenOffersTheRootsPEMFile() {
    app_->mainWindow().setSidebar(SidebarItem::of(SidebarItem::Case::certificate));
    auto* view = app_->mainWindow().findChild<CertificateView*>();
    QVERIFY(view);
    QVERIFY(waitFor([&] { return view->refreshes() >= 1; }));
    QString path = view->pemPathField()->text();
    QCOMPARE(path.toStdString(), CertificateExport::pemPath());
    QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
    for (auto* label : view->findChildren<QLabel*>()) {
      QVERIFY2(!label->text().contains("Export Root Certificate"), qPrintable(label->text()));
    }

    QApplication::clipboard()->clear();
    QTest::mouseClick(view->copyPortalButton(), Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), QString("http://wirelark.invalid/wirelark-ca.pem"));

    QTest::mouseClick(view->savePEMButton(), Qt::LeftButton);
    QFileDialog* dialog = nullptr;
    QVERIFY(waitFor([&] {
      dialog = view->findChild<QFileDialog*>();
      return dialog && dialog->isVisible();
    }));
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    QString folder = dialog->directory().absolutePath();
    QVERIFY2(folder == QDir(documents).absolutePath() || folder == QDir::homePath(),
             qPrintable(folder));
    auto saved = AppTestEnvironment::root() / "saved" / "root.pem";
    std::filesystem::create_directories(saved.parent_path());
    dialog->setOption(QFileDialog::DontConfirmOverwrite);
    dialog->selectFile(QString::fromStdString(saved.string()));
    static_cast<QDialog*>(dialog)->accept();
    QVERIFY(waitFor([&] { return std::filesystem::exists(saved); }));
    std::string subject;
    QCOMPARE(runTool("openssl",
                     {"x509", "-in", QString::fromStdString(saved.string()), "-noout", "-subject"},
                     &subject),
             0);
    QVERIFY2(subject.find("Wirelark") != std::string::npos, subject.c_str());
    QCOMPARE(view->message(), std::optional<QString>());
  }

  // A Firefox profile made after the root was installed does not trust it: the root reads as
  // installed but not trusted, and only that profile is named; Install & Trust covers it and the
  // name goes; removal takes the root out of it again.
  void aProfileThatDoesNotTrustTheRootIsNamedAndInstallCoversIt() {
    app_->mainWindow().setSidebar(SidebarItem::of(SidebarItem::Case::certificate));
    auto* view = app_->mainWindow().findChild<CertificateView*>();
    QVERIFY(view);
    QVERIFY(waitFor([&] { return view->refreshes() >= 1; }));
    int before = view->refreshes();
    QTest::mouseClick(view->installButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return !view->isBusy() && view->refreshes() > before; }, 120000));
    QCOMPARE(view->trust(), TrustCheck::State::trusted);

    auto firefox = std::filesystem::path(QDir::homePath().toStdString()) / ".mozilla" / "firefox";
    std::filesystem::create_directories(firefox / "abcd.default-esr");
    {
      std::ofstream ini(firefox / "profiles.ini");
      ini << "[Profile0]\nName=default-esr\nIsRelative=1\nPath=abcd.default-esr\n";
    }
    QString profile = "Firefox profile \"default-esr\" (~/.mozilla/firefox/abcd.default-esr)";
    before = view->refreshes();
    view->refresh();
    QVERIFY(waitFor([&] { return view->refreshes() > before; }, 60000));
    QCOMPARE(view->trust(), TrustCheck::State::untrusted);
    QVERIFY(view->isInstalled());
    QCOMPARE(view->statusLabel()->text(),
             QString::fromUtf8("Installed but not trusted — HTTPS will pass through unread"));
    QCOMPARE(view->untrustedStoresLabel()->text(), "Not trusted in: " + profile + ".");
    QVERIFY(view->untrustedStoresLabel()->isVisibleTo(view));

    before = view->refreshes();
    QTest::mouseClick(view->installButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return !view->isBusy() && view->refreshes() > before; }, 120000));
    QCOMPARE(view->message(), std::optional<QString>());
    QCOMPARE(view->trust(), TrustCheck::State::trusted);
    QVERIFY(!view->untrustedStoresLabel()->isVisibleTo(view));
    std::string listing;
    QString profileDatabase =
        "sql:" + QString::fromStdString((firefox / "abcd.default-esr").string());
    QCOMPARE(runTool("certutil", {"-L", "-d", profileDatabase}, &listing), 0);
    QVERIFY2(QString::fromStdString(listing).contains(QRegularExpression("Wirelark CA.*C,,")),
             listing.c_str());

    before = view->refreshes();
    QTest::mouseClick(view->removeButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return !view->isBusy() && view->refreshes() > before; }, 120000));
    QCOMPARE(runTool("certutil", {"-L", "-d", profileDatabase}, &listing), 0);
    QVERIFY2(!QString::fromStdString(listing).contains("Wirelark CA"), listing.c_str());
    std::filesystem::remove(firefox / "profiles.ini");
  }

  void theStaleNoteCountsInTheSingular() {
    QVERIFY(CertificateView::staleRootsText(1).startsWith(
        "1 older Wirelark root is still in your NSS certificate store"));
    QVERIFY(CertificateView::staleRootsText(3).startsWith("3 older Wirelark roots are still"));
  }
};

WIRELARK_APP_TEST_MAIN(CertificateScreenTest)
#include "certificate_screen_test.moc"
