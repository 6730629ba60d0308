/*
 * Builds the three settings panes and the fixed-size tabbed dialog that holds them.
 * GeneralSettings keeps the launch-capture choice in user defaults and shows the installed and
 * offered versions from UpdateChecker. ProxySettings edits the stored port, the HTTP/2 switch and
 * the unverified hosts held by RulesDocument, and shows the controller's listening address and
 * system proxy state. PrivacySettings mirrors TelemetryConsent. Changes are written as the user
 * makes them, and signals from the controller, rules, update checker and consent redraw the
 * affected widgets.
 */
#include "app/screens/settings_window.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLocale>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/editors/rules_document.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/onboarding/telemetry_consent.h"
#include "app/onboarding/update_checker.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/url_opener.h"
#include "app/shell/user_defaults.h"
#include "system/release_version.h"

namespace wirelark {

namespace {

constexpr const char* startAtLaunchKey = "mac.startCapturingAtLaunch";
// Both reads below use 9191 as the default, so the two values must stay equal.
constexpr const char* proxyPortKey = "mac.proxyPort";

// A wrapping, caption-sized note in the secondary text color, placed under a setting.
QLabel* footer(const QString& text) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setFont(Fonts::caption());
  label->setStyleSheet(QString("color: %1;").arg(Palette::textSub().name()));
  return label;
}

// Adds the box to the page and returns it for the caller to give it a layout; an empty header
// gives an untitled box.
QGroupBox* section(const QString& header, QVBoxLayout* page) {
  auto* box = new QGroupBox(header);
  page->addWidget(box);
  return box;
}

}  // namespace

// The child widgets are created in the initializer list and placed by the body; Qt parents them as
// they enter layouts.
GeneralSettings::GeneralSettings(UpdateChecker& updates, QWidget* parent)
    : QWidget(parent),
      updates_(updates),
      startAtLaunch_(new QCheckBox("Start capturing when Wirelark opens")),
      installed_(new QLabel),
      availableRow_(new QWidget),
      available_(new QLabel),
      download_(new QPushButton("Download")),
      notes_(new QPushButton("What's New")),
      note_(footer({})) {
  auto* page = new QVBoxLayout(this);
  auto* first = new QVBoxLayout(section({}, page));
  // Set before the toggled connection below, so loading the stored value does not write it back.
  startAtLaunch_->setChecked(userDefaults()->value(startAtLaunchKey, false).toBool());
  first->addWidget(startAtLaunch_);
  first->addWidget(
      footer("Changing the system proxy at launch is a big thing to do without being "
             "asked, so this is off by default."));
  auto* version = new QFormLayout(section("Version", page));
  installed_->setText(QString::fromStdString(UpdateChecker::installedVersionWithBuild()));
  version->addRow("Installed", installed_);
  auto* availableLayout = new QVBoxLayout(availableRow_);
  availableLayout->setContentsMargins(0, 0, 0, 0);
  auto* availableLine = new QFormLayout;
  availableLine->addRow("Available", available_);
  availableLayout->addLayout(availableLine);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(download_);
  buttons->addWidget(notes_);
  buttons->addStretch(1);
  availableLayout->addLayout(buttons);
  version->addRow(availableRow_);
  version->addRow(note_);
  page->addStretch(1);

  connect(startAtLaunch_, &QCheckBox::toggled, this,
          [](bool on) { userDefaults()->setValue(startAtLaunchKey, on); });
  // Both links act only while an update is offered, and their row is hidden otherwise.
  connect(download_, &QPushButton::clicked, this, [this] {
    if (updates_.available()) openPage(updates_.available()->downloadURL);
  });
  connect(notes_, &QPushButton::clicked, this, [this] {
    if (updates_.available()) openPage(updates_.available()->notesURL);
  });
  // Either signal can change the offered version or whether a check has finished, and refresh()
  // reads both.
  connect(&updates_, &UpdateChecker::availableChanged, this, &GeneralSettings::refresh);
  connect(&updates_, &UpdateChecker::hasCheckedChanged, this, &GeneralSettings::refresh);
  refresh();
}

bool GeneralSettings::openPage(const QUrl& url) {
  // What an update server names is opened only as a web page, never as a file or a program.
  if (url.scheme() != QLatin1String("https") || url.host().isEmpty()) return false;
  return UrlOpener::open(url);
}

void GeneralSettings::refresh() {
  const auto& offered = updates_.available();
  // The Available row, with its Download and What's New buttons, shows only while an update is
  // offered.
  availableRow_->setVisible(offered.has_value());
  if (offered) available_->setText(offered->version);
  auto installed = ReleaseVersion::parse(UpdateChecker::installedVersion());
  QString note;
  // While an update is offered the note is empty. Otherwise an unparseable or development
  // installed version gives the development note, and a finished check gives "Up to date.". Before
  // any check the note stays empty and hidden.
  if (!offered) {
    if (!installed || installed->isDevelopment()) {
      note = QString::fromUtf8("Development build — update checks are off.");
    } else if (updates_.hasChecked()) {
      note = "Up to date.";
    }
  }
  note_->setText(note);
  note_->setVisible(!note.isEmpty());
}

ProxySettings::ProxySettings(ProxyController& controller, RulesDocument& rules, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      rules_(rules),
      http2_(new QCheckBox("HTTP/2")),
      port_(new QLineEdit),
      listening_(new QLabel),
      systemProxy_(new QLabel),
      notConfiguredRow_(new QWidget),
      notConfigured_(new QLabel),
      reset_(new QPushButton(QString::fromUtf8("Reset System Proxy…"))) {
  auto* page = new QVBoxLayout(this);
  auto* protocol = new QVBoxLayout(section("Protocol", page));
  protocol->addWidget(http2_);
  protocol->addWidget(footer(
      "Decrypted connections keep HTTP/2 when the app and the server both speak it, so what you "
      "see is what the app really sent. Hosts with a Map Local, Rewrite, script or breakpoint rule "
      "use HTTP/1.1 so the rule can apply. Turn off to force HTTP/1.1 everywhere."));
  auto* local = new QFormLayout(section("Local Proxy", page));
  // Only a hint to input methods; any text typed anyway is checked by portFromText.
  port_->setInputMethodHints(Qt::ImhDigitsOnly);
  port_->setAccessibleName("Port");
  local->addRow("Port", port_);
  listening_->setFont(Fonts::mono());
  local->addRow("Listening on", listening_);
  local->addRow(
      footer("Other debugging proxies commonly take 9090, 8866 and 8888, so the default "
             "avoids all three. If the port is busy Wirelark steps to the next free one."));
  auto* system = new QFormLayout(section("System", page));
  system->addRow("System proxy", systemProxy_);
  auto* notConfiguredLine = new QFormLayout(notConfiguredRow_);
  notConfiguredLine->setContentsMargins(0, 0, 0, 0);
  notConfigured_->setWordWrap(true);
  notConfiguredLine->addRow("Not configured", notConfigured_);
  system->addRow(notConfiguredRow_);
  system->addRow(reset_);
  system->addRow(
      footer("Wirelark records each network service's previous proxy before changing it "
             "and puts it back on quit — or at the next launch if it is killed."));
  auto* origins = new QVBoxLayout(section("Unverified Certificates", page));
  // The editor is handed rules_ and a function that selects the unverifiedOriginHosts list out of
  // CaptureRules.
  unverifiedHosts_ = new PatternListEditor(
      "dev.example.test", Palette::textSub(), rules_,
      [](CaptureRules& rules) -> std::vector<std::string>& { return rules.unverifiedOriginHosts; });
  unverifiedHosts_->setObjectName("unverifiedHosts");
  origins->addWidget(unverifiedHosts_);
  origins->addWidget(
      footer("Wirelark checks every server's certificate before decrypting. A host listed here "
             "(a development server with a self-signed certificate) is reached whatever "
             "certificate it presents."));
  page->addStretch(1);

  port_->setText(portText(userDefaults()->value(proxyPortKey, 9191).toInt()));
  // clicked fires only on user action, not on refresh()'s setChecked, so redrawing from the rules
  // never writes them back.
  connect(http2_, &QCheckBox::clicked, this, [this](bool on) {
    rules_.update([on](CaptureRules& rules) { rules.http2Enabled = on; });
  });
  // The port is committed when editing finishes (Enter or focus leaving), not on every keystroke.
  connect(port_, &QLineEdit::editingFinished, this, &ProxySettings::commitPort);
  connect(reset_, &QPushButton::clicked, this, [this] { controller_.resetSystemProxy(); });
  connect(&rules_, &RulesDocument::rulesChanged, this, &ProxySettings::refresh);
  connect(&controller_, &ProxyController::stateChanged, this, &ProxySettings::refresh);
  connect(&controller_, &ProxyController::systemProxyEnabledChanged, this, &ProxySettings::refresh);
  connect(&controller_, &ProxyController::unconfiguredServicesChanged, this,
          &ProxySettings::refresh);
  refresh();
}

std::optional<int> ProxySettings::portFromText(const QString& text) {
  bool ok = false;
  // The user's locale is tried first, so grouped input such as "9,191" parses in an English
  // locale; plain digits are the fallback.
  int value = QLocale().toInt(text.trimmed(), &ok);
  if (!ok) value = text.trimmed().toInt(&ok);
  // The launch repair reads the key as a port: keep it one.
  if (!ok || value < 0 || value > 65535) return std::nullopt;
  return value;
}

QString ProxySettings::portText(int port) {
  QLocale locale;
  // No group separators, so 9191 shows as "9191" rather than "9,191".
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  return locale.toString(port);
}

void ProxySettings::commitPort() {
  auto port = portFromText(port_->text());
  if (port) userDefaults()->setValue(proxyPortKey, *port);
  // Text that is not a port leaves the stored one, shown again.
  port_->setText(portText(userDefaults()->value(proxyPortKey, 9191).toInt()));
}

void ProxySettings::refresh() {
  http2_->setChecked(rules_.rules().http2Enabled);
  const auto& state = controller_.state();
  // The port field is editable only while the proxy is stopped. While it runs, the listening
  // address shows the port from the controller's state, not from the field.
  port_->setEnabled(!state.isRunning());
  listening_->setText(state.isRunning() ? QString("127.0.0.1:%1").arg(state.port)
                                        : QString::fromUtf8("—"));
  systemProxy_->setText(controller_.systemProxyEnabled() ? "Pointed at Wirelark" : "Untouched");
  // The Not configured row appears only when unconfiguredServices() is non-empty, listing them
  // separated by commas.
  notConfiguredRow_->setVisible(!controller_.unconfiguredServices().isEmpty());
  notConfigured_->setText(controller_.unconfiguredServices().join(", "));
}

PrivacySettings::PrivacySettings(TelemetryConsent& consent, QWidget* parent)
    : QWidget(parent),
      consent_(consent),
      diagnostics_(new QCheckBox("Share anonymous diagnostics")) {
  auto* page = new QVBoxLayout(this);
  auto* first = new QVBoxLayout(section({}, page));
  diagnostics_->setChecked(consent_.isGranted());
  first->addWidget(diagnostics_);
  first->addWidget(
      footer("Crash reports only, and never anything from captured traffic. Revocable "
             "at any time."));
  page->addStretch(1);
  // clicked rather than toggled, so setting the box from isGrantedChanged does not record consent
  // again.
  connect(diagnostics_, &QCheckBox::clicked, this, [this](bool on) { consent_.record(on); });
  connect(&consent_, &TelemetryConsent::isGrantedChanged, this,
          [this] { diagnostics_->setChecked(consent_.isGranted()); });
}

// Each pane is created unparented and taken over by the tab widget or the scroll area it is added
// to.
SettingsWindow::SettingsWindow(UpdateChecker& updates, ProxyController& controller,
                               RulesDocument& rules, TelemetryConsent& consent, QWidget* parent)
    : QDialog(parent),
      tabs_(new QTabWidget),
      general_(new GeneralSettings(updates)),
      proxy_(new ProxySettings(controller, rules)),
      privacy_(new PrivacySettings(consent)) {
  setWindowTitle("Settings");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tabs_->addTab(general_, symbolIcon("gearshape"), "General");
  // The Proxy tab holds more than the fixed window shows (the unverified hosts grow with the
  // user's list): it scrolls rather than squeezing its texts.
  auto* proxyPane = new QScrollArea;
  // A resizable widget with the horizontal bar off makes the pane follow the window's width, so
  // texts wrap and only vertical scrolling remains.
  proxyPane->setWidgetResizable(true);
  proxyPane->setFrameShape(QFrame::NoFrame);
  proxyPane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  proxyPane->setWidget(proxy_);
  tabs_->addTab(proxyPane, symbolIcon("network"), "Proxy");
  tabs_->addTab(privacy_, symbolIcon("hand.raised"), "Privacy");
  layout->addWidget(tabs_);
  // One fixed size for every tab; only the Proxy tab scrolls when its content is taller.
  setFixedSize(540, 460);
}

}  // namespace wirelark
